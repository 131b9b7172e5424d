// "kQuorvin": the crash agent's entry in the business-model table. It only
// tells a caller that it exists (methods 1 and 2); the agent itself is set up
// at library start and receives custom errors through kPerformance.
#pragma once

#include "quenmark/models/biz_model_family.h"

namespace tv {

class QuorvinBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
};

}  // namespace tv
