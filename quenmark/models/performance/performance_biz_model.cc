#include "quenmark/models/performance/performance_biz_model.h"

#include <memory>
#include <string>

#include "base/log/log_writer.h"
#include "kevda/services/performance/performance_biz_service.h"
#include "quenmark/platform/desktop/crash_agent.h"
#include "quorvext/quorvin_agent.h"

namespace tv {

using kevda::Variant;

void PerformanceBizModel::Init() {
  KLOG(6) << "init";
  BaseModel::Init();
  // The process has one loader of the agent; its folder never comes from a
  // text a page could set.
  bool missing = false;
  crash_agent_ = GetQuorvinAgent(&missing);
  if (crash_agent_ == nullptr) {
    KLOG(1) << "CreateQuorvinAgent failed, result is " << (missing ? 1 : 0);
  }
  kevda::PerformanceBizService* service = kevda::QueryPerformanceBizService();
  if (service == nullptr)
    return;
  // The service keeps the function past UnInit and calls it from its
  // monitors' threads: it holds the model weakly and does nothing once the
  // model is gone.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->SetReportCustomErrorFunc(
      [weak](const char* leading, const char* message, const char* name,
             const char* call_stack, const char* thread_name) {
        std::shared_ptr<kevda::Model> strong = weak.lock();
        if (!strong)
          return;
        QuorvinAgent* agent =
            static_cast<PerformanceBizModel*>(strong.get())->crash_agent_;
        if (agent != nullptr)
          agent->ReportCustomError(leading, message, name, call_stack,
                                   thread_name);
      });
}

void PerformanceBizModel::UnInit() {
  KLOG(6) << "unInit";
  BaseModel::UnInit();
}

bool PerformanceBizModel::OnReportCustomError(Service* service,
                                              const ReportCustomErrorArgs& args,
                                              Variant* /*result*/) {
  // Without an agent the report function drops every report: a caller must
  // not be told it was made.
  if (crash_agent_ == nullptr)
    return false;
  return service->ReportCustomErrorToQuorvin(
      "", args.message.c_str(), args.name.c_str(), args.call_stack.c_str(),
      args.thread_name.c_str());
}

// The shell's open web views, after each change: {"webview_name": their
// "; "-joined labels, "count": how many}.
bool PerformanceBizModel::OnUpdateWebviewProcessList(
    Service* service,
    const UpdateWebviewProcessListArgs& args,
    Variant* /*result*/) {
  if (service != nullptr) {
    service->NeedUpdateWebviewProcessList(args.webview_name.c_str(),
                                          args.count);
  }
  return true;
}

// A page's lag messages: {"msg_type": "longtask" with "value" the
// milliseconds its frames ran late, or "visibility" with "show" or
// "hidden"; "window_label"}.
bool PerformanceBizModel::OnReportPagePerformance(
    Service* service,
    const ReportPagePerformanceArgs& args,
    Variant* /*result*/) {
  if (service != nullptr) {
    service->ReportPagePerformance(args.msg_type.c_str(), args.value.c_str(),
                                   args.window_label.c_str());
  }
  return true;
}

}  // namespace tv
