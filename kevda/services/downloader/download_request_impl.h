// The download service's request: its configuration, its retry budget and
// the downloader of its current attempt. The downloader's callbacks arrive on
// the file looper and go on as messages to the service's handler, tagged with
// the attempt they belong to so that a late message of an attempt that was
// cancelled or replaced is never taken for the current one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/download/http_downloader.h"
#include "kevda/services/downloader/download_service.h"

namespace base::threading {
class MessageHandler;
}

namespace kevda {

class DownloadServiceImpl;

// `url` without its query and fragment, for reports and log lines: a query
// may carry a signed token.
std::string UrlWithoutQuery(const std::string& url);

// Message types the request sends to the service's handler.
enum DownloadMessageType : int {
  kDownloadMessageStarted = 1,
  kDownloadMessageProgress = 2,
  kDownloadMessageFinished = 3,
  kDownloadMessageBadConnection = 4,
};

struct DownloadStartedMessage {
  DownloadRequest* request = nullptr;
  uint64_t attempt = 0;
};

struct DownloadProgressMessage {
  int64_t total = 0;
  int64_t downloaded = 0;
  DownloadRequest* request = nullptr;
  uint64_t attempt = 0;
};

struct DownloadFinishedMessage {
  std::string message;
  int32_t http_status = 0;
  int32_t detail_error_code = 0;
  int32_t connect_error_code = 0;
  int32_t result = 0;
  DownloadRequest* request = nullptr;
  uint64_t attempt = 0;
};

struct DownloadBadConnectionMessage {
  int32_t code = 0;
  std::string ip;
  std::string host;
  DownloadRequest* request = nullptr;
  uint64_t attempt = 0;
};

class DownloadRequestImpl : public DownloadRequest,
                            public base::net::HttpDownloader::Delegate {
 public:
  DownloadRequestImpl(std::weak_ptr<base::threading::MessageHandler> handler,
                      std::weak_ptr<DownloadServiceImpl> service);
  ~DownloadRequestImpl() override;
  DownloadRequestImpl(const DownloadRequestImpl&) = delete;
  DownloadRequestImpl& operator=(const DownloadRequestImpl&) = delete;

  // DownloadRequest.
  void SetUrl(const char* url) override;
  void SetFilePath(const char* path) override;
  void SetMode(int32_t mode) override;
  void SetCheckHandler(DownloadCheckHandler* handler) override;
  void SetFileSize(uint64_t size) override;
  void SetMaxSize(uint64_t size) override;
  void SetUserData(uint64_t data) override;
  void SetMd5(const char* md5) override;
  void SetRetryNum(int32_t n) override;
  void SetStartImmediately(bool start_immediately) override;
  bool IsStartImmediately() override;
  void AddHeader(const char* name, const char* value) override;
  const base::net::HttpDownloader::Request& GetRequest() override;
  std::string GetFilePath() override;
  uint64_t GetUserData() override;
  bool IsRetrying() override;

  // base::net::HttpDownloader::Delegate, on the file looper.
  void OnDownloadStart(base::net::HttpDownloader* downloader) override;
  void OnDownloadProcess(base::net::HttpDownloader* downloader,
                         int64_t total,
                         int64_t downloaded) override;
  void OnDownloadComplete(
      base::net::HttpDownloader* downloader,
      const base::net::HttpDownloader::Result& result) override;
  void OnBadConnectionHint(base::net::HttpDownloader* downloader,
                           const std::string& host,
                           const std::string& ip,
                           int32_t code) override;

 private:
  friend class DownloadServiceImpl;

  // The check handler behind a lock, shared with the downloader's check
  // callback so that the callback never outlives what it reads.
  struct CheckState {
    std::mutex mutex;
    DownloadCheckHandler* handler = nullptr;
    DownloadRequest* request = nullptr;
  };

  // A new attempt: a fresh downloader on the file looper.
  void Start();
  // Stops the current attempt's downloader, if any.
  void CancelDownloader(bool flag);
  // Progress gives the download its whole retry budget back.
  void ResetRetryNum();

  static uint64_t AttemptOf(base::net::HttpDownloader* downloader);

  DownloadResponseDelegate* response_delegate_ = nullptr;
  int32_t left_retry_num_ = -1;
  int32_t max_retry_num_ = 3;
  int32_t cur_retry_num_ = 0;
  bool start_immediately_ = false;
  const std::shared_ptr<CheckState> check_;
  std::unique_ptr<base::net::HttpDownloader::Request> request_;
  std::shared_ptr<base::net::HttpDownloader> downloader_;
  // The tag of the current attempt (unique in the process); 0 before the
  // first.
  uint64_t attempt_ = 0;
  const std::weak_ptr<base::threading::MessageHandler> handler_;
  const std::weak_ptr<DownloadServiceImpl> service_;
};

}  // namespace kevda
