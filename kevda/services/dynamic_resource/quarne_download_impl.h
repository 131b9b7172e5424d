// The desktop's package downloads for the resource hub: each transfer runs
// with the base downloader on the file looper, resuming a broken part, over
// HTTPS only with the server's certificate verified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/net/download/http_downloader.h"
#include "pallox/core/pallox_protocols.h"

namespace kevda::dynamic_resource {

class QuarneDownloadTaskImpl;

class QuarneDownloadImpl
    : public MORVDownloadProtocol,
      public std::enable_shared_from_this<QuarneDownloadImpl> {
 public:
  static std::shared_ptr<QuarneDownloadImpl> GetInstance();

  int32_t downloadLimit() override;
  // Starts at once; the callbacks come on the file looper. Null when no
  // transfer can be made (no file looper, or a request the downloader
  // refuses), so the hub fails it rather than waiting for ever.
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string& file_path,
      int32_t order,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion) override;
  // The transfer fails as soon as its body passes `expected_size` (when not
  // 0), and removes what it wrote.
  std::shared_ptr<MORVDownloadTaskProtocol> downloadWithSize(
      const std::string& url,
      const std::string& file_path,
      int32_t order,
      uint64_t expected_size,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion) override;

  void SingleTaskDownloadComplete(std::weak_ptr<MORVDownloadTaskProtocol> task);

 private:
  friend class QuarneDownloadTestPeer;

  // `download` runs on the hub's threads, the finish notice on the file
  // looper.
  std::mutex download_task_list_mutex_;
  std::unordered_map<const void*, std::weak_ptr<MORVDownloadTaskProtocol>>
      download_task_list_;
};

class QuarneDownloadTaskImpl
    : public MORVDownloadTaskProtocol,
      public base::net::HttpDownloader::Delegate,
      public std::enable_shared_from_this<QuarneDownloadTaskImpl> {
 public:
  using FinishNotice =
      std::function<void(std::weak_ptr<MORVDownloadTaskProtocol>)>;

  QuarneDownloadTaskImpl(PalloxDownloadProgress progress,
                         PalloxDownloadCompletion completion,
                         FinishNotice finish,
                         const std::string& url,
                         const std::string& file_path,
                         uint64_t expected_size = 0);
  ~QuarneDownloadTaskImpl() override;

  // False when there is no downloader to start.
  bool Start();
  bool cancel() override;

  void OnDownloadStart(base::net::HttpDownloader* downloader) override;
  void OnDownloadProcess(base::net::HttpDownloader* downloader,
                         int64_t total,
                         int64_t downloaded) override;
  void OnDownloadComplete(
      base::net::HttpDownloader* downloader,
      const base::net::HttpDownloader::Result& result) override;

  // The code the hub is told: 200 only for a complete transfer with a 2xx
  // status; else the HTTP status, or the downloader's own failure code.
  static int32_t HubCodeOf(const base::net::HttpDownloader::Result& result);

 private:
  PalloxDownloadProgress progress_block_;
  PalloxDownloadCompletion completion_;
  FinishNotice finish_;
  // Last, so that it goes first: no delegate call outlives the callbacks.
  std::unique_ptr<base::net::HttpDownloader> downloader_;
};

}  // namespace kevda::dynamic_resource
