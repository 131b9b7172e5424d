// "kDataCollector": no methods; starts the data collector of the
// data-collection service when it is made (at module-runtime start) and stops
// it in UnInit.
#pragma once

#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

class DataCollectorBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kRefused> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
};

}  // namespace tv
