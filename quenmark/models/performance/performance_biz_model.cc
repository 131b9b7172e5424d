#include "quenmark/models/performance/performance_biz_model.h"

#include <memory>
#include <string>

#include "base/log/log_writer.h"
#include "kevda/services/performance/performance_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/platform/desktop/crash_agent.h"
#include "quorvext/quorvin_agent.h"

namespace tv {

using kevda::Variant;
using Methods = biz_methods::Performance;

namespace {

// The text of `key`, empty when the arguments lack it.
const char* TextOf(const Variant* args, const char* key) {
  return args != nullptr ? args->GetCStr(key) : "";
}

}  // namespace

void PerformanceBizModel::Init() {
  KLOG(6) << "init";
  BaseModel::Init();
  // The process has one loader of the agent; its folder never comes from a
  // text a page could set.
  crash_agent_ = GetQuorvinAgent();
  if (crash_agent_ == nullptr) {
    KLOG(1) << "CreateQuorvinAgent failed, result is " << 1;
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

bool PerformanceBizModel::OnCall(int method,
                                 const Variant* args,
                                 Variant* /*result*/) {
  kevda::PerformanceBizService* service = kevda::QueryPerformanceBizService();
  switch (method) {
    case Methods::Sync::kReportCustomError:
      if (service == nullptr)
        return false;
      return service->ReportCustomErrorToQuorvin(
          "", TextOf(args, "message"), TextOf(args, "name"),
          TextOf(args, "call_stack"), TextOf(args, "thread_name"));
    // The shell's open web views, after each change: {"webview_name": their
    // "; "-joined labels, "count": how many}.
    case Methods::Sync::kUpdateWebviewProcessList:
      if (service != nullptr) {
        service->NeedUpdateWebviewProcessList(
            TextOf(args, "webview_name"),
            args != nullptr ? args->GetUint32("count") : 0);
      }
      return true;
    // A page's lag messages: {"msg_type": "longtask" with "value" the
    // milliseconds its frames ran late, or "visibility" with "show" or
    // "hidden"; "window_label"}.
    case Methods::Sync::kReportPagePerformance:
      if (service != nullptr) {
        service->ReportPagePerformance(TextOf(args, "msg_type"),
                                       TextOf(args, "value"),
                                       TextOf(args, "window_label"));
      }
      return true;
    default:
      return false;
  }
}

}  // namespace tv
