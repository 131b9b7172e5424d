#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "pallox/core/load_manager/pallox_batch_coordinator.h"
#include "pallox/core/load_manager/pallox_file_downloader.h"
#include "pallox/core/load_manager/pallox_res_load_task.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/processor/pallox_download_processors.h"
#include "pallox/core/processor/pallox_package_values.h"
#include "pallox/core/util/pallox_util.h"

namespace pallox_res_download_processor_internal {
namespace {

constexpr char kSource[] =
    "pallox/core/processor/pallox_res_download_processor";
constexpr int32_t kStepDownloading = 5;
constexpr int32_t kStepDownloadProgress = 6;
constexpr int32_t kStepDownloaded = 7;

bool isHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  return url.size() > sizeof(kScheme) - 1 &&
         PalloxUtil::toLower(url.substr(0, sizeof(kScheme) - 1)) == kScheme;
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

// The token of one transfer and whether its result came, so that a result
// reported before `download` has returned leaves no token behind.
struct TransferState {
  std::mutex mutex;
  bool finished = false;
};

}  // namespace
}  // namespace pallox_res_download_processor_internal

void PalloxResDownloadProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues, progress,
                                        completion);
  if (!param || !param->configItem) {
    if (completion) {
      completion(false, nullptr, param);
    }
    return;
  }
  const std::string target = param->downloadPath.empty()
                                 ? pallox::packageDownloadPath(*param)
                                 : param->downloadPath;
  auto lock = pallox::makePackageLock(*param, target);
  if (!lock->lockFileOperate()) {
    PALLOX_LOG(pallox::kLogError,
               pallox_res_download_processor_internal::kSource,
               "PalloxResDownloadProcessor::processWithParam",
               "package locked: " + target);
    if (completion) {
      completion(false, pallox::packageLockedError(), param);
    }
    return;
  }
  if (!target.empty() &&
      pallox_res_download_processor_internal::pathExists(target) &&
      PalloxUtil::checkMD5ForFile(
          target, pallox::packageExpectedMD5(*param->configItem))) {
    param->downloadPath = target;
    if (completion) {
      completion(true, nullptr, param);
    }
    lock->unlockFileOperate();
    return;
  }
  lock->unlockFileOperate();
  reportProgress(pallox_res_download_processor_internal::kStepDownloading,
                 PalloxErrorPtr());

  if (param->batchCoordinator) {
    std::weak_ptr<PalloxResDownloadProcessor> weak = weak_from_this();
    param->batchCoordinator->requestStart(
        param->resId, pallox::packageDownloadOrder(*param), [weak, completion] {
          if (auto self = weak.lock()) {
            self->downloadWithParam(self->param_, completion);
          }
        });
    return;
  }
  downloadWithParam(param, completion);
}

void PalloxResDownloadProcessor::downloadWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    PalloxProcessorCompletion completion) {
  static constexpr char kFunction[] =
      "PalloxResDownloadProcessor::downloadWithParam";
  const std::string path = pallox::packageDownloadPath(*param);
  const std::string url = param->configItem->downloadUrl;
  auto fail = [&](PalloxErrorPtr error) {
    reportProgress(pallox_res_download_processor_internal::kStepDownloaded,
                   error);
    if (completion) {
      completion(false, std::move(error), param);
    }
  };
  // The package's digest comes with its description; fetching it in the
  // clear would let anyone on the way choose the bytes behind that check.
  if (!pallox_res_download_processor_internal::isHttpsUrl(url) ||
      path.empty()) {
    const std::string detail =
        path.empty() ? "no download path" : "not an https url";
    PALLOX_LOG(pallox::kLogError,
               pallox_res_download_processor_internal::kSource, kFunction,
               std::string(kPalloxDownloadOtherError) + detail);
    fail(MakePalloxError(kPalloxErrorDownloadOther,
                         std::string(kPalloxDownloadOtherError) + detail));
    return;
  }
  std::shared_ptr<MultiProcessFileOperateSynchronizer> lock =
      pallox::makePackageLock(*param, path);
  if (!lock->lockFileOperate()) {
    PALLOX_LOG(pallox::kLogError,
               pallox_res_download_processor_internal::kSource, kFunction,
               "package locked: " + path);
    fail(pallox::packageLockedError());
    return;
  }
  std::weak_ptr<PalloxResDownloadProcessor> weak = weak_from_this();
  auto state =
      std::make_shared<pallox_res_download_processor_internal::TransferState>();
  auto task = param->loadTask;
  auto token = PalloxFileDownloader::shared()->download(
      url, path, pallox::packageDownloadOrder(*param),
      [weak](int32_t done, int32_t total) {
        if (auto self = weak.lock()) {
          self->reportProgress(
              pallox_res_download_processor_internal::kStepDownloadProgress,
              done, total);
        }
      },
      [weak, param, completion, path, lock, state, task](
          int32_t status, std::shared_ptr<PalloxError> error) {
        {
          std::lock_guard<std::mutex> guard(state->mutex);
          state->finished = true;
          if (task) {
            task->setDownloadToken(nullptr);
          }
        }
        lock->unlockFileOperate();
        if (!error && status == 200) {
          param->downloadPath = path;
          if (completion) {
            completion(true, nullptr, param);
          }
          return;
        }
        PalloxErrorPtr passed;
        if (error && status == 200) {
          passed = MakePalloxError(
              kPalloxErrorDownloadOther,
              std::string(kPalloxDownloadOtherError) + error->message);
        } else {
          const std::string text =
              kPalloxDownloadHttpError + std::to_string(status);
          PALLOX_LOG(pallox::kLogError,
                     pallox_res_download_processor_internal::kSource,
                     "PalloxResDownloadProcessor::downloadWithParam", text);
          // A status other than 200 is a failure even when the downloader
          // sent no error record: ending without an error would install
          // nothing and report success.
          passed = MakePalloxError(kPalloxErrorDownloadHttp,
                                   error ? text + ", " + error->message : text);
        }
        auto self = weak.lock();
        if (!self) {
          return;
        }
        self->reportProgress(
            pallox_res_download_processor_internal::kStepDownloaded, passed);
        if (completion) {
          completion(false, std::move(passed), param);
        }
      },
      pallox::packageExpectedSize(*param->configItem));
  if (task) {
    std::lock_guard<std::mutex> guard(state->mutex);
    if (!state->finished) {
      task->setDownloadToken(std::move(token));
    }
  }
}
