// "kPerformance": joins the performance service with the crash agent and the
// pages. Its creation hands the service a custom-error report function that
// forwards to the process's crash agent (which also starts the service's
// monitors); methods 1 to 3 (idl/models/biz_model_methods/kPerformance.json)
// report a page's custom error, the shell's open web views (the shell's
// alone: pages are refused it) and a page's lag messages.
#pragma once

#include <memory>

#include "quenmark/generated/biz_models/performance_biz_model_base.h"

class QuorvinAgent;

namespace tv {

class PerformanceBizModel : public biz_dispatch::PerformanceBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnReportCustomError(Service* service,
                           const ReportCustomErrorArgs& args,
                           Variant* result) override;
  // Both answer true also without the service (null here).
  bool OnUpdateWebviewProcessList(Service* service,
                                  const UpdateWebviewProcessListArgs& args,
                                  Variant* result) override;
  bool OnReportPagePerformance(Service* service,
                               const ReportPagePerformanceArgs& args,
                               Variant* result) override;

 private:
  // Written once in Init, before the report function that reads it is
  // handed over; never released (the agent lives until the process ends).
  QuorvinAgent* crash_agent_ = nullptr;
};

}  // namespace tv
