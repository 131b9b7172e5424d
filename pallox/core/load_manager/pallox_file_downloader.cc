#include "pallox/core/load_manager/pallox_file_downloader.h"

#include <algorithm>
#include <utility>

#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_log.h"

namespace pallox_file_downloader_internal {
namespace {

constexpr char kSource[] = "pallox/core/load_manager/pallox_file_downloader";

// Set while this thread runs the start loop: a result reported from inside
// a start (a downloader that fails at once) lets the outer loop take the
// next token instead of nesting one level deeper per waiting token.
thread_local bool t_scheduling = false;

}  // namespace
}  // namespace pallox_file_downloader_internal

PalloxFileDownloadToken::PalloxFileDownloadToken(
    std::string url,
    std::string save_path,
    int32_t order,
    PalloxDownloadProgress progress,
    PalloxDownloadCompletion completion,
    uint64_t expected_size)
    : url(std::move(url)),
      savePath(std::move(save_path)),
      order(order),
      progress(std::move(progress)),
      completion(std::move(completion)),
      expectedSize(expected_size) {}

bool PalloxFileDownloadToken::cancel() {
  auto current = task();
  return current ? current->cancel() : false;
}

std::shared_ptr<MORVDownloadTaskProtocol> PalloxFileDownloadToken::task()
    const {
  std::lock_guard<std::mutex> lock(taskMutex_);
  return task_;
}

void PalloxFileDownloadToken::setTask(
    std::shared_ptr<MORVDownloadTaskProtocol> task) {
  std::lock_guard<std::mutex> lock(taskMutex_);
  task_ = std::move(task);
}

std::shared_ptr<PalloxFileDownloader> PalloxFileDownloader::shared() {
  static const auto instance = std::make_shared<PalloxFileDownloader>();
  return instance;
}

void PalloxFileDownloader::setParam(std::shared_ptr<PalloxParam> param) {
  std::lock_guard<std::mutex> lock(mutex_);
  param_ = std::move(param);
}

std::shared_ptr<PalloxFileDownloadToken> PalloxFileDownloader::download(
    std::string url,
    std::string save_path,
    int32_t order,
    PalloxDownloadProgress progress,
    PalloxDownloadCompletion completion,
    uint64_t expected_size) {
  auto token = std::make_shared<PalloxFileDownloadToken>(
      std::move(url), std::move(save_path), order, std::move(progress),
      std::move(completion), expected_size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(token);
  }
  scheduleNext();
  return token;
}

size_t PalloxFileDownloader::runningCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.size();
}

size_t PalloxFileDownloader::waitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

void PalloxFileDownloader::scheduleNext() {
  if (pallox_file_downloader_internal::t_scheduling) {
    return;
  }
  pallox_file_downloader_internal::t_scheduling = true;
  for (;;) {
    std::shared_ptr<PalloxFileDownloadToken> token;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_.size() >= kMaxRunning || waiting_.empty()) {
        break;
      }
      token = std::move(waiting_.front());
      waiting_.pop_front();
      running_.push_back(token);
    }
    start(token);
  }
  pallox_file_downloader_internal::t_scheduling = false;
}

bool PalloxFileDownloader::finish(
    const std::shared_ptr<PalloxFileDownloadToken>& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(running_.begin(), running_.end(), token);
  if (it == running_.end()) {
    return false;
  }
  running_.erase(it);
  return true;
}

void PalloxFileDownloader::start(
    const std::shared_ptr<PalloxFileDownloadToken>& token) {
  std::shared_ptr<PalloxParam> param;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    param = param_;
  }
  std::shared_ptr<PalloxDownloadMediator> mediator;
  if (param && param->mediatorCenter) {
    mediator = param->mediatorCenter->downloadMediator;
  }
  std::shared_ptr<MORVDownloadTaskProtocol> task;
  if (mediator) {
    std::weak_ptr<PalloxFileDownloader> weak = weak_from_this();
    task = mediator->download(
        token->url, token->savePath, token->order, token->progress,
        [weak, token](int32_t code, std::shared_ptr<PalloxError> error) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          self->finish(token);
          if (token->completion) {
            token->completion(code, std::move(error));
          }
          self->scheduleNext();
        },
        token->expectedSize);
  }
  if (task) {
    token->setTask(std::move(task));
    return;
  }
  // Nothing will ever report on this token. Unless its result already
  // came (a downloader that failed inside the call), end it now so that it
  // does not hold one of the places for good.
  if (!finish(token)) {
    return;
  }
  const std::string detail = "no downloader";
  PALLOX_LOG(pallox::kLogError, pallox_file_downloader_internal::kSource,
             "PalloxFileDownloader::start",
             std::string(kPalloxDownloadOtherError) + detail +
                 ", filePath: " + token->savePath);
  if (token->completion) {
    token->completion(
        kPalloxErrorDownloadOther,
        MakePalloxError(kPalloxErrorDownloadOther,
                        std::string(kPalloxDownloadOtherError) + detail));
  }
}
