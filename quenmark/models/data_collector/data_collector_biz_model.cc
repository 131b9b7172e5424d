#include "quenmark/models/data_collector/data_collector_biz_model.h"

#include "base/log/log_writer.h"
#include "kevda/services/data_collection/data_collection_biz_service.h"

namespace tv {

void DataCollectorBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
  if (kevda::DataCollectionBizService* service =
          kevda::QueryDataCollectionBizService())
    service->InitDataCollector();
}

void DataCollectorBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
  if (kevda::DataCollectionBizService* service =
          kevda::QueryDataCollectionBizService())
    service->UnInitDataCollector();
}

}  // namespace tv
