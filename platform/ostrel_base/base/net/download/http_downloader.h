// Downloads one file over HTTP into a local path.
//
//   auto request = std::make_unique<HttpDownloader::Request>(url, path,
//                                                HttpDownloader::kModeResume);
//   request->md5 = expected_md5;
//   downloader_ = base::net::CreateHttpDownloader(std::move(request),
//                                                 LooperThread::FileLooper(),
//                                                 this);
//   downloader_->Start();
//
// The bytes go to "<path>.part" and are renamed to the path only once the
// transfer is complete and every check has passed, so the path never holds a
// half or unchecked file. In resume mode a partial file is kept when a
// transfer breaks or is cancelled ("<path>.part.info" beside it records a
// digest of its URL and the server's version tag), and the next transfer of
// the same URL to the same path asks the server only for the missing bytes;
// a server that ignores the range, or whose file changed, sends everything
// again and the partial file is replaced.
//
// No download writes without bound: one with an expected size fails
// (kSizeMismatch) as soon as the body would pass that size, one without
// when it would pass the request's ceiling (max_size); either way the
// partial file is removed, also in resume mode, and nothing is retried.
// Redirects are followed to any origin, with every header of the request
// removed on leaving the first one.
//
// Every delegate call and all file work run on the downloader's looper: the
// start, progress reports, bad-connection hints, and exactly one completion
// (none after Cancel(false) or destruction).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base::threading {
class Looper;
}

namespace base::net {

class HttpDownloader {
 public:
  // Modes of a request.
  static constexpr int32_t kModeNormal = 0;  // every transfer starts afresh
  static constexpr int32_t kModeResume = 1;  // partial files are resumed

  // The ceiling of a download whose size nobody gave: larger than any
  // package this application fetches, small enough that a server whose
  // body never ends cannot fill the disk.
  static constexpr uint64_t kDefaultMaxSize = 2ull << 30;
  // The wait before the first retry; the n-th waits n times as long.
  static constexpr uint64_t kDefaultRetryDelayMs = 500;

  // Result codes of the completion.
  enum ResultCode : int32_t {
    kSuccess = 0,
    // The path already held a file with the expected MD5: nothing fetched.
    kAlreadyDownloaded = 1,
    // No URL or path, or the URL was refused (scheme, HTTPS-only).
    kInvalidRequest = 2,
    // The partial file could not be written, or the result not renamed.
    kFileError = 3,
    // The server answered with a status other than success.
    kHttpError = 4,
    kMd5Mismatch = 5,
    // The body is not of the expected size, or passed the ceiling.
    kSizeMismatch = 6,
    // The request's check callback refused the file.
    kCheckRefused = 7,
    // The connection failed, broke or timed out, after the retries. Worth
    // trying again later: a resume-mode transfer continues where it broke.
    kNetworkError = 8,
    // Cancel(true) stopped the transfer.
    kCancelled = 9,
  };

  struct Result {
    int32_t code = kSuccess;  // a ResultCode
    // The last HTTP status, or the HTTP client's failure code; 0 when no
    // request was made.
    int32_t http_status = 0;
    int32_t connect_error_code = 0;
    int32_t detail_error_code = 0;
    // A short reason for logs; never holds the URL.
    std::string message;
  };

  struct Request {
    Request() = default;
    Request(std::string url, std::string file_path, int32_t mode = kModeNormal)
        : url(std::move(url)), file_path(std::move(file_path)), mode(mode) {}

    std::string url;
    std::string file_path;
    int32_t mode = kModeNormal;
    // Expected MD5 as hex (either case); empty: not checked.
    std::string md5;
    // Expected size in bytes; 0: not known. A body longer than this fails
    // the download at its first byte too many, a shorter one at its end.
    uint64_t file_size = 0;
    // The most bytes a download without an expected size may write; 0 means
    // the default.
    uint64_t max_size = kDefaultMaxSize;
    // Kept for the caller; the downloader does not read them.
    uint64_t user_data = 0;
    int64_t start_time = 0;
    // Sent with every request, in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Further attempts after a network failure within one Start; each
    // resumes in resume mode.
    int32_t retry_count = 0;
    uint64_t retry_delay_ms = kDefaultRetryDelayMs;
    // Refuse plain HTTP (also on redirects).
    bool https_only = true;
    // Asked last, with the path of the complete partial file and whether its
    // MD5 was checked; false refuses the file (kCheckRefused). Runs on the
    // downloader's looper.
    std::function<bool(const std::string& file_path, bool md5_checked)>
        check_callback;
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The download begins (once per Start, not for retries).
    virtual void OnDownloadStart(HttpDownloader* downloader) {
      (void)downloader;
    }
    // Bytes so far of the file (a resumed transfer counts the kept part);
    // `total` is 0 while unknown.
    virtual void OnDownloadProcess(HttpDownloader* downloader,
                                   int64_t total,
                                   int64_t downloaded) {
      (void)downloader, (void)total, (void)downloaded;
    }
    virtual void OnDownloadComplete(HttpDownloader* downloader,
                                    const Result& result) {
      (void)downloader, (void)result;
    }
    // An address of the server could not be connected (a ConnectionErrCode);
    // the next one is tried.
    virtual void OnBadConnectionHint(HttpDownloader* downloader,
                                     const std::string& host,
                                     const std::string& ip,
                                     int32_t code) {
      (void)downloader, (void)host, (void)ip, (void)code;
    }
  };

  // Stops the transfer; no delegate call starts after the destructor
  // returns (one running on another thread is waited for).
  virtual ~HttpDownloader() = default;

  // Starts the download; false when it was started before. Any thread.
  virtual bool Start() = 0;

  // Stops the transfer. With `notify` the completion follows with
  // kCancelled (unless the download had completed); without, nothing more
  // is said. No other delegate call starts after Cancel returns. In resume
  // mode the partial file stays for a later transfer. Any thread.
  virtual void Cancel(bool notify) = 0;

  virtual const Request& GetRequest() const = 0;
};

// A downloader that works and calls `delegate` on `looper`. `delegate` must
// outlive the downloader or its Cancel. Null without a request, a looper or a
// delegate.
std::unique_ptr<HttpDownloader> CreateHttpDownloader(
    std::unique_ptr<HttpDownloader::Request> request,
    std::shared_ptr<threading::Looper> looper,
    HttpDownloader::Delegate* delegate);

}  // namespace base::net
