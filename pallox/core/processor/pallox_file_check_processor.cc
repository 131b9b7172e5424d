#include "pallox/core/pallox_log.h"
#include "pallox/core/processor/pallox_package_check_processors.h"
#include "pallox/core/processor/pallox_package_values.h"
#include "pallox/core/util/pallox_util.h"

namespace pallox_file_check_processor_internal {
namespace {
constexpr char kSource[] = "pallox/core/processor/pallox_file_check_processor";
constexpr int32_t kStepChecked = 7;
}  // namespace
}  // namespace pallox_file_check_processor_internal

void PalloxFileCheckProcessor::processWithParam(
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
  if (!param || param->downloadPath.empty() || !param->configItem) {
    complete(false, nullptr);
    return;
  }
  // Another process may be replacing the file: a digest taken now could
  // judge (and delete) its half-written copy.
  auto lock = pallox::makePackageLock(*param, param->downloadPath);
  if (!lock->lockFileOperate()) {
    PALLOX_LOG(pallox::kLogError, pallox_file_check_processor_internal::kSource,
               "PalloxFileCheckProcessor::processWithParam",
               "package locked: " + param->downloadPath);
    complete(false, pallox::packageLockedError());
    return;
  }
  const std::string expected = pallox::packageExpectedMD5(*param->configItem);
  PalloxErrorPtr error;
  if (!PalloxUtil::checkMD5ForFile(param->downloadPath, expected)) {
    const std::string message = "全量文件MD5校验失败，预期MD5:" + expected +
                                ", filePath: " + param->downloadPath;
    PALLOX_LOG(pallox::kLogError, pallox_file_check_processor_internal::kSource,
               "PalloxFileCheckProcessor::processWithParam", message);
    error = MakePalloxError(kPalloxErrorFileMD5, message);
    pallox::removeHubPath(*param, param->downloadPath);
  }
  lock->unlockFileOperate();
  reportProgress(pallox_file_check_processor_internal::kStepChecked, error);
  complete(!error, error);
}
