// "kQuorvin": the crash agent's entry in the business-model table. It only
// tells a caller that it exists (methods 1 and 2); the agent itself is set up
// at library start and receives custom errors through kPerformance.
#pragma once

#include "quenmark/generated/biz_models/quorvin_biz_model_base.h"

namespace tv {

class QuorvinBizModel : public biz_dispatch::QuorvinBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnProbeOne(Variant* result) override;
  bool OnProbeTwo(Variant* result) override;
};

}  // namespace tv
