#include <filesystem>
#include <system_error>

#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/processor/pallox_package_check_processors.h"
#include "pallox/core/processor/pallox_package_values.h"
#include "pallox/core/util/pallox_file_helper.h"
#include "pallox/core/util/pallox_util.h"

namespace pallox_unzip_processor_internal {
namespace {

constexpr char kSource[] = "pallox/core/processor/pallox_unzip_processor";
constexpr char kFunction[] = "PalloxUnzipProcessor::processWithParam";
constexpr int32_t kStepUnzipping = 10;
constexpr int32_t kStepUnzipped = 11;

bool hasEntries(const std::string& folder) {
  bool is_folder = false;
  if (!PalloxUtil::fileExistsAtPath(folder, &is_folder) || !is_folder) {
    return false;
  }
  try {
    return !PalloxFileHelper::contentsOfDirectory(folder).empty();
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

}  // namespace
}  // namespace pallox_unzip_processor_internal

void PalloxUnzipProcessor::processWithParam(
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
  if (!param || !param->hubParam || !param->hubParam->mediatorCenter ||
      !param->localResManager) {
    complete(false, nullptr);
    return;
  }
  auto mediators = param->hubParam->mediatorCenter;
  if (!mediators->autoUnzipMediator->shouldAutoUnzip(param->appInfo,
                                                     param->configItem)) {
    complete(true, nullptr);
    return;
  }
  auto lock = pallox::makePackageLock(*param, param->downloadPath);
  if (!lock->lockFileOperate()) {
    PALLOX_LOG(pallox::kLogError, pallox_unzip_processor_internal::kSource,
               pallox_unzip_processor_internal::kFunction,
               "package locked: " + param->downloadPath);
    complete(false, pallox::packageLockedError());
    return;
  }
  reportProgress(pallox_unzip_processor_internal::kStepUnzipping,
                 PalloxErrorPtr());
  const std::string folder =
      param->localResManager->unzipFolderPath(param->configItem);
  const auto& inner = param->configItem->innerMd5;

  auto fail = [&](int32_t code, const std::string& message) {
    auto error = MakePalloxError(code, message);
    reportProgress(pallox_unzip_processor_internal::kStepUnzipped, error);
    complete(false, error);
  };

  // Only a folder that passes the check counts as unpacked: a broken one
  // would otherwise fail every later load.
  if (!folder.empty() && pallox_unzip_processor_internal::hasEntries(folder) &&
      PalloxUtil::checkMD5ForFiles(folder, inner)) {
    param->unzipPath = folder;
    complete(true, nullptr);
    lock->unlockFileOperate();
    return;
  }
  if (folder.empty()) {
    lock->unlockFileOperate();
    PALLOX_LOG(pallox::kLogError, pallox_unzip_processor_internal::kSource,
               pallox_unzip_processor_internal::kFunction,
               "解压失败: no unpack folder");
    fail(kPalloxErrorUnzip, "解压失败, no unpack folder");
    return;
  }

  const std::string staging = folder + ".unpacking";
  pallox::removeHubPath(*param, staging);
  auto error = mediators->fileMediator->unzip(param->downloadPath, staging);
  if (error) {
    pallox::removeHubPath(*param, param->downloadPath);
    pallox::removeHubPath(*param, staging);
    pallox::removeHubPath(*param, folder);
    lock->unlockFileOperate();
    PALLOX_LOG(pallox::kLogError, pallox_unzip_processor_internal::kSource,
               pallox_unzip_processor_internal::kFunction,
               "解压失败: " + error->message);
    fail(kPalloxErrorUnzip, "解压失败, " + error->message);
    return;
  }
  if (!PalloxUtil::checkMD5ForFiles(staging, inner)) {
    // The folder failed the same check above: nothing of it is worth
    // keeping either.
    pallox::removeHubPath(*param, staging);
    pallox::removeHubPath(*param, folder);
    lock->unlockFileOperate();
    const std::string message = "解压后文件校验失败: " + folder;
    PALLOX_LOG(pallox::kLogError, pallox_unzip_processor_internal::kSource,
               pallox_unzip_processor_internal::kFunction, message);
    fail(kPalloxErrorInnerMD5, message);
    return;
  }
  // The folder failed its check (or was empty): the checked unpack takes
  // its place.
  pallox::removeHubPath(*param, folder);
  std::error_code ec;
  std::filesystem::rename(staging, folder, ec);
  lock->unlockFileOperate();
  if (ec) {
    pallox::removeHubPath(*param, staging);
    PALLOX_LOG(pallox::kLogError, pallox_unzip_processor_internal::kSource,
               pallox_unzip_processor_internal::kFunction,
               "解压失败: " + ec.message());
    fail(kPalloxErrorUnzip, "解压失败, " + ec.message());
    return;
  }
  param->unzipPath = folder;
  complete(true, nullptr);
}
