// The process's one package downloader: it queues the transfers of every
// hub, hands at most four at a time to the injected downloader and starts
// the others oldest first as places free up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pallox/core/pallox_param.h"
#include "pallox/core/pallox_protocols.h"

class PalloxFileDownloadToken : public MORVDownloadTaskProtocol {
 public:
  PalloxFileDownloadToken(std::string url,
                          std::string save_path,
                          int32_t order,
                          PalloxDownloadProgress progress,
                          PalloxDownloadCompletion completion,
                          uint64_t expected_size = 0);

  // Forwards to the injected task; false while the transfer has not started.
  bool cancel() override;

  const std::string url;
  const std::string savePath;
  const int32_t order;
  const PalloxDownloadProgress progress;
  const PalloxDownloadCompletion completion;
  // The package's size from its description; 0 when it gives none.
  const uint64_t expectedSize;

  std::shared_ptr<MORVDownloadTaskProtocol> task() const;
  void setTask(std::shared_ptr<MORVDownloadTaskProtocol> task);

 private:
  // The task is stored by the starting thread and read by any holder.
  mutable std::mutex taskMutex_;
  std::shared_ptr<MORVDownloadTaskProtocol> task_;
};

class PalloxFileDownloader
    : public std::enable_shared_from_this<PalloxFileDownloader> {
 public:
  static constexpr size_t kMaxRunning = 4;

  // The process's downloader, made on first use.
  static std::shared_ptr<PalloxFileDownloader> shared();

  // The record whose mediator center's download mediator runs transfers;
  // a later call replaces it.
  void setParam(std::shared_ptr<PalloxParam> param);

  // Queues the transfer and returns at once. Without a downloader to hand
  // it to (no record, no mediator center, or no task returned) the token
  // fails at its start with 2002 rather than holding a place for good.
  // `expected_size`: the package's size, 0 when not known; a body past it
  // fails the transfer.
  std::shared_ptr<PalloxFileDownloadToken> download(
      std::string url,
      std::string save_path,
      int32_t order,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion,
      uint64_t expected_size = 0);

  size_t runningCount() const;
  size_t waitingCount() const;

 private:
  // Starts waiting tokens while places are free.
  void scheduleNext();
  void start(const std::shared_ptr<PalloxFileDownloadToken>& token);
  // Drops `token` from the running list; true when it was there.
  bool finish(const std::shared_ptr<PalloxFileDownloadToken>& token);

  // One mutex for both lists: taking a place and leaving the waiting list
  // must be one step, or two results ending at once could both see three
  // running and start a fifth.
  mutable std::mutex mutex_;
  std::shared_ptr<PalloxParam> param_;
  std::vector<std::shared_ptr<PalloxFileDownloadToken>> running_;
  std::deque<std::shared_ptr<PalloxFileDownloadToken>> waiting_;
};
