#include "pallox/core/pallox_log.h"
#include "pallox/core/processor/pallox_package_check_processors.h"
#include "pallox/core/processor/pallox_package_values.h"
#include "pallox/core/util/pallox_util.h"

namespace pallox_inner_file_check_processor_internal {
namespace {
constexpr char kSource[] =
    "pallox/core/processor/pallox_inner_file_check_processor";
constexpr int32_t kStepInnerChecked = 11;
}  // namespace
}  // namespace pallox_inner_file_check_processor_internal

void PalloxInnerFileCheckProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues, progress,
                                        completion);
  auto complete = [&](bool ok, PalloxErrorPtr error) {
    if (completion) {
      completion(ok, std::move(error), param);
    }
  };
  if (!param) {
    complete(false, nullptr);
    return;
  }
  const std::string folder =
      param->unzipPath.empty() ? param->downloadPath : param->unzipPath;
  bool is_folder = false;
  // A package that was not unpacked: its download path names a file.
  if (!PalloxUtil::fileExistsAtPath(folder, &is_folder) || !is_folder) {
    complete(true, nullptr);
    return;
  }
  PalloxErrorPtr error;
  const auto expected = param->configItem
                            ? param->configItem->innerMd5
                            : std::map<std::string, std::string>();
  if (!PalloxUtil::checkMD5ForFiles(folder, expected)) {
    const std::string message = "解压后文件校验失败: " + folder;
    PALLOX_LOG(pallox::kLogError,
               pallox_inner_file_check_processor_internal::kSource,
               "PalloxInnerFileCheckProcessor::processWithParam", message);
    error = MakePalloxError(kPalloxErrorInnerMD5, message);
    auto lock = pallox::makePackageLock(*param, param->downloadPath);
    if (lock->lockFileOperate()) {
      pallox::removeHubPath(*param, folder);
      lock->unlockFileOperate();
    }
  }
  reportProgress(pallox_inner_file_check_processor_internal::kStepInnerChecked,
                 error);
  complete(!error, error);
}
