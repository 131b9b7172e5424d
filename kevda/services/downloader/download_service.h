// The download service (core service 2): fetches files over HTTPS into local
// files through the base library's downloader, at most a few at a time, with
// the rest waiting first in first out, and retries a download whose
// connection failed when its request allows it.
//
//   std::unique_ptr<DownloadServiceRequest> request(
//       DownloadServiceRequestImpl::Create());
//   request->SetUrl(url.c_str());
//   request->SetFilePath(path.c_str());
//   request->SetRetryNum(3);
//   request->Download(this);  // `this` is a DownloadResponseDelegate
//
// The service has no lock: its queues live on the main looper, every public
// operation is called there, and every delegate call comes there. Requests
// belong to their callers; destroying one takes it out of every queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/net/download/http_downloader.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class DownloadRequest;

// Results given to DownloadResponseDelegate::OnDownloadFinish.
enum DownloadResult : int32_t {
  kDownloadResultSuccess = 0,
  kDownloadResultMd5Mismatch = 1,
  kDownloadResultInvalidRequest = 2,
  kDownloadResultFileError = 3,
  kDownloadResultHttpError = 4,
  kDownloadResultCheckFailed = 5,
  kDownloadResultNetworkError = 6,
  kDownloadResultCancelled = 7,
  kDownloadResultUnknown = 999,
};

// Answers the downloader's last check of a complete file.
class DownloadCheckHandler {
 public:
  // On the file looper: `file_path` holds the whole file, `md5_checked`
  // tells whether its MD5 was compared; false refuses the file.
  virtual bool CheckDownloadedFile(DownloadRequest* request,
                                   const char* file_path,
                                   bool md5_checked) = 0;

 protected:
  ~DownloadCheckHandler() = default;
};

// What a caller hears about its download, on the service's looper.
class DownloadResponseDelegate {
 public:
  // A download begins; a retry is not announced.
  virtual void OnDownloadStart(DownloadRequest* request) = 0;
  virtual void OnDownloadProgress(DownloadRequest* request,
                                  int64_t downloaded,
                                  int64_t total) = 0;
  // The download ended for good with a DownloadResult; `message` is a short
  // reason, valid during the call.
  virtual void OnDownloadFinish(DownloadRequest* request,
                                int32_t result,
                                const char* message) = 0;
  // An address of the server could not be connected, once the request has no
  // retries left (host, address, the connection's error code).
  virtual void OnBadConnectionHint(DownloadRequest* request,
                                   const char* first,
                                   const char* second,
                                   int32_t code) {
    (void)request, (void)first, (void)second, (void)code;
  }
  virtual ~DownloadResponseDelegate() = default;
};

// One download's configuration and state, made by DownloadService.
class DownloadRequest {
 public:
  virtual void SetUrl(const char* url) = 0;
  virtual void SetFilePath(const char* path) = 0;
  // The downloader's mode (HttpDownloader::kModeResume keeps partial files).
  virtual void SetMode(int32_t mode) = 0;
  // Not owned; must outlive the request or be replaced by null first.
  virtual void SetCheckHandler(DownloadCheckHandler* handler) = 0;
  virtual void SetFileSize(uint64_t size) = 0;
  // The most bytes a download without an expected size may write: what the
  // caller knows of the files it fetches (the downloader's own ceiling
  // when never set).
  virtual void SetMaxSize(uint64_t size) = 0;
  // Kept for the caller, never sent.
  virtual void SetUserData(uint64_t data) = 0;
  virtual void SetMd5(const char* md5) = 0;
  // Retries after a connection failure: at most `n`; n <= 0 turns them off.
  virtual void SetRetryNum(int32_t n) = 0;
  // Start at once even when the running downloads are at the limit.
  virtual void SetStartImmediately(bool start_immediately) = 0;
  virtual bool IsStartImmediately() = 0;
  virtual void AddHeader(const char* name, const char* value) = 0;
  virtual const base::net::HttpDownloader::Request& GetRequest() = 0;
  virtual std::string GetFilePath() = 0;
  virtual uint64_t GetUserData() = 0;
  // True once the request has been retried.
  virtual bool IsRetrying() = 0;
  virtual ~DownloadRequest() = default;
};

class DownloadService : public CoreService {
 public:
  // The most downloads started from the queues at once (3 at first); a
  // negative count sets no limit.
  virtual void SetMaxConcurrentCount(int32_t count) = 0;
  virtual std::unique_ptr<DownloadRequest> CreateRequest() = 0;
  // Starts `request` or queues it; false when it is running, waiting or
  // waiting for a retry already, or was not made by this service.
  virtual bool Download(DownloadRequest* request,
                        DownloadResponseDelegate* delegate) = 0;
  // Moves a waiting request to the front of the queue.
  virtual bool Prioritize(DownloadRequest* request) = 0;
  // Takes `request` out of every queue without a delegate call; `flag` goes
  // to the downloader's Cancel.
  virtual bool Cancel(DownloadRequest* request, bool flag) = 0;
  virtual void CancelAll() = 0;
};

// The download service; null before the runtime starts and after it stops.
// Not owned.
DownloadService* QueryDownloadService();

// The owning handle callers use: it makes its request through the service
// and forwards every call; without the service it does nothing.
class DownloadServiceRequest {
 public:
  virtual ~DownloadServiceRequest() = default;
  virtual void SetUrl(const char* url) = 0;
  virtual void SetFilePath(const char* path) = 0;
  virtual void SetMd5(const char* md5) = 0;
  virtual void SetMode(int32_t mode) = 0;
  virtual void SetCheckHandler(DownloadCheckHandler* handler) = 0;
  virtual void SetRetryNum(int32_t n) = 0;
  virtual void SetFileSize(uint64_t size) = 0;
  virtual void SetMaxSize(uint64_t size) = 0;
  virtual void SetUserData(uint64_t data) = 0;
  virtual void SetStartImmediately(bool start_immediately) = 0;
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  virtual const base::net::HttpDownloader::Request& GetRequest() = 0;
  virtual bool Cancel(bool flag) = 0;
  virtual bool Download(DownloadResponseDelegate* delegate) = 0;
  virtual bool IsSameRequest(const DownloadRequest* request) = 0;
  virtual bool Prioritize() = 0;
};

class DownloadServiceRequestImpl : public DownloadServiceRequest {
 public:
  // A new handle, owned by the caller.
  static DownloadServiceRequestImpl* Create();

  DownloadServiceRequestImpl();
  ~DownloadServiceRequestImpl() override;
  DownloadServiceRequestImpl(const DownloadServiceRequestImpl&) = delete;
  DownloadServiceRequestImpl& operator=(const DownloadServiceRequestImpl&) =
      delete;

  void SetUrl(const char* url) override;
  void SetFilePath(const char* path) override;
  void SetMd5(const char* md5) override;
  void SetMode(int32_t mode) override;
  void SetCheckHandler(DownloadCheckHandler* handler) override;
  void SetRetryNum(int32_t n) override;
  void SetFileSize(uint64_t size) override;
  void SetMaxSize(uint64_t size) override;
  void SetUserData(uint64_t data) override;
  void SetStartImmediately(bool start_immediately) override;
  void AddHeader(const std::string& name, const std::string& value) override;
  const base::net::HttpDownloader::Request& GetRequest() override;
  bool Cancel(bool flag) override;
  bool Download(DownloadResponseDelegate* delegate) override;
  bool IsSameRequest(const DownloadRequest* request) override;
  bool Prioritize() override;

 private:
  DownloadRequest* request_ = nullptr;
};

// Puts the download service into the registry's factory table.
void RegisterDownloadServices();

}  // namespace kevda
