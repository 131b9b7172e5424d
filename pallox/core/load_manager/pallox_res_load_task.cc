/*
 * Fans one load's progress and result out to the callbacks gathered by addBlocks. Each list has
 * its own mutex, held only to append or to copy, so callbacks run on the reporting thread with no
 * lock held. An atomic flag lets a single completion through.
 */
#include "pallox/core/load_manager/pallox_res_load_task.h"

#include "pallox/core/pallox_log.h"

namespace pallox_res_load_task_internal {
namespace {
constexpr char kSource[] = "pallox/core/load_manager/pallox_res_load_task";
}  // namespace
}  // namespace pallox_res_load_task_internal

PalloxResLoadTask::PalloxResLoadTask(std::shared_ptr<PalloxAppInfo> app_info,
                                     std::string res_id)
    : resId_(std::move(res_id)), appInfo_(std::move(app_info)) {}

void PalloxResLoadTask::addBlocks(std::function<void(float)> progress,
                                  PalloxLoadCompletion completion) {
  if (progress) {
    std::lock_guard<std::mutex> lock(progressMutex_);
    progressBlocks_.push_back(std::move(progress));
  }
  if (completion) {
    std::lock_guard<std::mutex> lock(completedMutex_);
    completedBlocks_.push_back(std::move(completion));
  }
}

void PalloxResLoadTask::setProgress(float value) {
  progress_.store(value);
  // Calling from a copy lets a callback join through addBlocks; with the mutex still held, that
  // would deadlock.
  std::vector<std::function<void(float)>> blocks;
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    blocks = progressBlocks_;
  }
  for (const auto& block : blocks) {
    block(value);
  }
}

void PalloxResLoadTask::callCompletedBlocksWithConfig(
    std::shared_ptr<PalloxConfigItem> item,
    PalloxErrorPtr error) {
  // exchange returns the old value: of two racing calls, one reads false and goes on, the other
  // reads true and stops here.
  if (completed_.exchange(true)) {
    PALLOX_LOG(pallox::kLogInfo, pallox_res_load_task_internal::kSource,
               "PalloxResLoadTask::callCompletedBlocksWithConfig",
               resId_ + "callCompletedBlocksWithConfig finished!!!");
    return;
  }
  std::vector<PalloxLoadCompletion> blocks;
  {
    std::lock_guard<std::mutex> lock(completedMutex_);
    blocks = completedBlocks_;
  }
  for (const auto& block : blocks) {
    // Passed by copy, not moved, so the second callback gets the same item and error as the first.
    block(item, error);
  }
}

std::shared_ptr<PalloxFileDownloadToken> PalloxResLoadTask::downloadToken()
    const {
  // The returned pointer shares ownership, so a token stays alive for its reader even if it is
  // cleared right after.
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return downloadToken_;
}

void PalloxResLoadTask::setDownloadToken(
    std::shared_ptr<PalloxFileDownloadToken> token) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  downloadToken_ = std::move(token);
}
