// "kPerformance": joins the performance service with the crash agent and the
// pages. Its creation hands the service a custom-error report function that
// forwards to the process's crash agent (which also starts the service's
// monitors); methods 1 to 3 (idl/models/biz_model_methods/kPerformance.json)
// report a page's custom error, the shell's open web views (the shell's
// alone: pages are refused it) and a page's lag messages.
#pragma once

#include "quenmark/models/biz_model_family.h"

class QuorvinAgent;

namespace tv {

class PerformanceBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

 private:
  // Written once in Init, before the report function that reads it is
  // handed over; never released (the agent lives until the process ends).
  QuorvinAgent* crash_agent_ = nullptr;
};

}  // namespace tv
