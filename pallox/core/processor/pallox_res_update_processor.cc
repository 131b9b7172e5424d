#include "pallox/core/processor/pallox_res_update_processor.h"

#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/util/pallox_file_helper.h"

namespace pallox_res_update_processor_internal {
namespace {
constexpr char kSource[] = "pallox/core/processor/pallox_res_update_processor";
}  // namespace
}  // namespace pallox_res_update_processor_internal

void PalloxResUpdateProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues, progress,
                                        completion);
  auto item = param ? param->configItem : nullptr;
  if (item) {
    item->sourceRelativeLocalPath = param->downloadPath;
    item->relativeLocalPath = param->unzipPath.empty()
                                  ? item->sourceRelativeLocalPath
                                  : param->unzipPath;
    item->timestamp = static_cast<int32_t>(
        PalloxFileHelper::fileModificationTime(item->localPath()));
    if (param->localResManager) {
      param->localResManager->saveConfig(item, param->taskId, param->scene);
    }
    PALLOX_LOG(
        pallox::kLogInfo, pallox_res_update_processor_internal::kSource,
        "PalloxResUpdateProcessor::processWithParam",
        "res update success : " +
            (param->appInfo ? param->appInfo->description() : std::string()) +
            ", configItem:" + item->briefDescription());
  }
  if (completion) {
    completion(true, nullptr, param);
  }
}
