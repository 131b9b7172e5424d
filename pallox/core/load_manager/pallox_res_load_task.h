// One running load and every caller waiting on it: their progress and
// completion callbacks, called all together, the completion once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_error.h"
#include "pallox/core/pallox_param.h"

class PalloxFileDownloadToken;

using PalloxLoadCompletion =
    std::function<void(std::shared_ptr<PalloxConfigItem>, PalloxErrorPtr)>;

class PalloxResLoadTask
    : public std::enable_shared_from_this<PalloxResLoadTask> {
 public:
  PalloxResLoadTask(std::shared_ptr<PalloxAppInfo> app_info,
                    std::string res_id);

  // Empty callbacks are skipped.
  void addBlocks(std::function<void(float)> progress,
                 PalloxLoadCompletion completion);
  void setProgress(float value);
  // The first call tells every caller, in the order they joined; later
  // calls only log.
  void callCompletedBlocksWithConfig(std::shared_ptr<PalloxConfigItem> item,
                                     PalloxErrorPtr error);
  // A hint for callers that join a running load.
  float progress() const { return progress_.load(); }
  bool completed() const { return completed_.load(); }

  // The transfer under way, kept reachable while the load runs. Set by the
  // download step's thread and cleared from the downloader's.
  std::shared_ptr<PalloxFileDownloadToken> downloadToken() const;
  void setDownloadToken(std::shared_ptr<PalloxFileDownloadToken> token);

 private:
  std::string resId_;
  // Written by the load, read by joining callers on other threads.
  std::atomic<float> progress_{0.0f};
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::vector<std::function<void(float)>> progressBlocks_;
  std::vector<PalloxLoadCompletion> completedBlocks_;
  std::mutex progressMutex_;
  std::mutex completedMutex_;
  std::atomic<bool> completed_{false};
  mutable std::mutex tokenMutex_;
  std::shared_ptr<PalloxFileDownloadToken> downloadToken_;
};
