// "kDataCollector": no methods; starts the data collector of the
// data-collection service when it is made (at module-runtime start) and stops
// it in UnInit. Asynchronous calls are refused (the base's answer).
#pragma once

#include "quenmark/generated/biz_models/data_collector_biz_model_base.h"

namespace tv {

class DataCollectorBizModel : public biz_dispatch::DataCollectorBase {
 public:
  void Init() override;
  void UnInit() override;
};

}  // namespace tv
