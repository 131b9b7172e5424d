#include "base/net/download/http_downloader.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/analytics/analyser.h"
#include "base/file/file_checksum.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/http_client.h"
#include "base/net/net_types.h"
#include "base/threading/looper.h"
#include "util/crypto/digest.h"
#include "util/file/file_util.h"

namespace base::net {
namespace {

constexpr uint64_t kProgressIntervalMs = 100;
// How much of a part is written before its writeback is started.
constexpr uint64_t kWritebackStretch = 8u << 20;

// A decimal number of at most int64's range, all of `text`; nullopt for
// anything else (signs, spaces, too large).
std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end)
    return std::nullopt;
  return value;
}

// What a Content-Range field says.
struct ContentRange {
  int64_t first = -1;  // -1 for "bytes */total"
  int64_t total = -1;  // -1 for an unknown total ("*")
};

// "bytes first-last/total" or "bytes */total" (total may be "*" in the
// first form). Nullopt when the text is neither form, when a number does not
// fit, or when the range does not lie inside the total.
std::optional<ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit))
    return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  const std::string_view range = text.substr(0, slash);
  const std::string_view total_text = text.substr(slash + 1);
  ContentRange out;
  if (range == "*") {
    const std::optional<int64_t> total = ParseDecimal(total_text);
    if (!total)
      return std::nullopt;
    out.total = *total;
    return out;
  }
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const std::optional<int64_t> first = ParseDecimal(range.substr(0, dash));
  const std::optional<int64_t> last = ParseDecimal(range.substr(dash + 1));
  if (!first || !last || *last < *first)
    return std::nullopt;
  out.first = *first;
  if (total_text != "*") {
    const std::optional<int64_t> total = ParseDecimal(total_text);
    if (!total || *last >= *total)
      return std::nullopt;
    out.total = *total;
  }
  return out;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One download: the HTTP client's delegate and all file work, on the looper.
// Shared, so that looper work can outlive the HttpDownloader that made it.
class DownloadJob final : public HttpClient::Delegate,
                          public std::enable_shared_from_this<DownloadJob> {
 public:
  using Result = HttpDownloader::Result;

  DownloadJob(std::unique_ptr<HttpDownloader::Request> request,
              std::shared_ptr<threading::Looper> looper,
              HttpDownloader::Delegate* delegate,
              HttpDownloader* owner)
      : request_(std::move(request)),
        looper_(std::move(looper)),
        delegate_(delegate),
        owner_(owner),
        part_path_(request_->file_path + ".part"),
        info_path_(request_->file_path + ".part.info") {}

  ~DownloadJob() override {
    if (fd_ >= 0)
      ::close(fd_);
  }

  const HttpDownloader::Request& request() const { return *request_; }

  bool Start() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_ || cancelled_ || detached_)
        return false;
      started_ = true;
    }
    looper_->PostTask(FROM_HERE, [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->Begin();
    });
    return true;
  }

  void Cancel(bool notify) {
    HttpClient* http = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cancelled_ || detached_)
        return;
      cancelled_ = true;
      stop_flag_ = true;
      if (!notify || !started_)
        finished_ = true;  // nothing more is to be said
      WaitForDelivery(lock);
      http = http_.get();
    }
    if (http)
      http->Cancel();
    looper_->PostTask(FROM_HERE, [weak = weak_from_this(), notify] {
      if (auto self = weak.lock()) {
        self->CloseAndCleanUp();
        if (notify)
          self->Complete(HttpDownloader::kCancelled, "cancelled");
      }
    });
  }

  // The HttpDownloader is going away: no delegate call may start any more.
  void Detach() {
    std::unique_ptr<HttpClient> http;
    {
      std::unique_lock<std::mutex> lock(mu_);
      detached_ = true;
      cancelled_ = true;
      stop_flag_ = true;
      WaitForDelivery(lock);
      http = std::move(http_);
    }
    if (http)
      http->Cancel();
    // The client may be inside one of its own callbacks on the looper; it
    // goes once that has returned, and the files are tidied there too.
    looper_->PostTask(FROM_HERE, [self = shared_from_this(),
                                  http = std::move(http)]() mutable {
      http.reset();
      self->CloseAndCleanUp();
    });
  }

  // HttpClient::Delegate, on the looper.
  void OnResponseHeaders(HttpClient* client, HttpResponse* response) override {
    (void)client;
    auto self = weak_from_this().lock();
    if (!self || IsStopped())
      return;
    NoteResponse(*response);
    const int32_t status = response->GetStatusCode();
    total_ = 0;
    const std::string range_field = response->GetHeader("Content-Range");
    const std::optional<ContentRange> range = ParseContentRange(range_field);
    if (status == 206 && offset_ > 0) {
      if (!range) {
        FailFraming("unreadable Content-Range");
        return;
      }
      if (range->first != static_cast<int64_t>(offset_)) {
        // Not the part that was asked for: the kept bytes cannot be trusted
        // to fit, so fetch everything.
        KLOG(4) << "download: unexpected range, starting over";
        RestartFromZero();
        return;
      }
      total_ = range->total > 0 ? static_cast<uint64_t>(range->total) : 0;
    } else if (status == 200) {
      if (offset_ > 0) {
        // The server ignored the range (or the file changed): everything
        // comes again, so the kept part goes.
        KLOG(5) << "download: range not honoured, starting over";
        offset_ = 0;
      }
      // The client has checked the length's framing; absent means unknown.
      const std::optional<int64_t> length =
          ParseDecimal(response->GetHeader("Content-Length"));
      total_ = length && *length > 0 ? static_cast<uint64_t>(*length) : 0;
    } else if (status == 416 && offset_ > 0) {
      if (!range_field.empty() && !range) {
        FailFraming("unreadable Content-Range");
        return;
      }
      if (range && range->total == static_cast<int64_t>(offset_)) {
        part_complete_ = true;  // the kept part is the whole file
        total_ = offset_;
      } else {
        RestartFromZero();
      }
      return;
    } else {
      return;  // a failure status; OnComplete reports it
    }

    if (request_->file_size > 0 && total_ > 0 &&
        total_ != request_->file_size) {
      DropPart();
      Fail(HttpDownloader::kSizeMismatch,
           "size differs from the expected size");
      return;
    }
    if (total_ > SizeLimit()) {
      FailTooLarge();  // before a byte of it is written
      return;
    }
    if (!OpenPart()) {
      Fail(HttpDownloader::kFileError, "cannot write the partial file");
      return;
    }
    accepting_ = true;
    Progress(true);
  }

  void OnResponse(HttpClient* client, HttpResponse* response) override {
    (void)client;
    auto self = weak_from_this().lock();
    if (!self)
      return;
    ByteBuffer body = response->TakeBody();
    if (!accepting_ || IsStopped() || !body)
      return;
    if (!Write(*body))
      return;
    Progress(false);
  }

  void OnComplete(HttpClient* client, HttpResponse* response) override {
    (void)client;
    auto self = weak_from_this().lock();
    if (!self || IsStopped())
      return;
    NoteResponse(*response);
    ByteBuffer body = response->TakeBody();
    const bool had_body = accepting_;
    if (had_body && body && !Write(*body))
      return;
    accepting_ = false;
    const int32_t status = response->GetStatusCode();
    if (had_body && !ClosePart()) {
      Fail(HttpDownloader::kFileError, "cannot write the partial file");
      return;
    }
    const bool whole = status > 0 && (total_ == 0 || offset_ == total_);
    if (part_complete_ || (had_body && whole)) {
      Finish();
      return;
    }
    if (status == kHttpBadResponse &&
        response->GetDetailErrorCode() == kDetailHttpsOnly) {
      // The request itself forbids where the server sent it.
      EndWithoutRetry();
      Fail(HttpDownloader::kInvalidRequest, "redirect to plain http refused");
      return;
    }
    if (status == kHttpNetworkError &&
        response->GetConnectErrorCode() == kConnectionSslVerifyFailed) {
      // The same certificate comes back on every attempt.
      EndWithoutRetry();
      Fail(HttpDownloader::kNetworkError, "certificate not trusted");
      return;
    }
    if (status < 0 || had_body) {
      // Failed or cut short: try again, continuing where it broke.
      RetryOrFail();
      return;
    }
    ClosePart();
    if (status >= 400 && status < 500)
      DropPart();  // the file is not there; what was kept is of no use
    base::analytics::RaiseEvent(
        "download_error_status_code",
        {{"download_error_status_code", std::to_string(status)}});
    Fail(HttpDownloader::kHttpError, "unexpected http status");
  }

  void OnBadConnectionHint(const std::string& host,
                           const std::string& ip,
                           int32_t code,
                           int32_t detail_err) override {
    (void)detail_err;
    auto self = weak_from_this().lock();
    if (!self)
      return;
    Deliver([&] { delegate_->OnBadConnectionHint(owner_, host, ip, code); });
  }

 private:
  // --- Steps, on the looper ---------------------------------------------

  void Begin() {
    if (IsStopped())
      return;
    const HttpDownloader::Request& r = *request_;
    if (r.url.empty() || r.file_path.empty()) {
      Fail(HttpDownloader::kInvalidRequest, "no url or no file path");
      return;
    }
    util::file::EnsureDirExist(util::file::GetParentDir(r.file_path));
    if (!r.md5.empty() && util::file::IsFileExist(r.file_path) &&
        Md5Matches(r.file_path) == 1 &&
        (r.file_size == 0 || util::file::GetFileLength(r.file_path) ==
                                 static_cast<int64_t>(r.file_size))) {
      Complete(HttpDownloader::kAlreadyDownloaded, "already downloaded");
      return;
    }
    Deliver([&] { delegate_->OnDownloadStart(owner_); });

    offset_ = 0;
    if (r.mode == HttpDownloader::kModeResume && LoadKeptPart()) {
      const int64_t kept = util::file::GetFileLength(part_path_);
      offset_ = kept > 0 ? static_cast<uint64_t>(kept) : 0;
    } else {
      DropPart();
    }
    auto http = CreateHttpClient(looper_, this, nullptr);
    if (!http) {
      Fail(HttpDownloader::kInvalidRequest, "no http client");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (detached_)
        return;
      http_ = std::move(http);
    }
    SendRequest();
  }

  void SendRequest() {
    if (IsStopped())
      return;
    const HttpDownloader::Request& r = *request_;
    auto request = CreateHttpRequest(r.url, HttpMethod::kGet, true);
    if (!request) {
      Fail(HttpDownloader::kInvalidRequest, "url refused");
      return;
    }
    for (const auto& [name, value] : r.headers)
      request->AddHeader(name, value);
    request->SetHttpsOnly(r.https_only);
    // Files move to mirrors and CDNs; what the caller's headers carry is
    // never handed to a server of another origin.
    request->SetRedirectPolicy(RedirectPolicy::kAnyOriginWithoutHeaders);
    // The body is taken piece by piece as it comes; Write bounds it.
    request->SetMaxBodySize(0);
    if (offset_ > 0) {
      request->AddHeader("Range", "bytes=" + std::to_string(offset_) + "-");
      // The range only stands while the file is the one the part came
      // from; otherwise the server sends all of it.
      if (!validator_.empty())
        request->AddHeader("If-Range", validator_);
    }
    accepting_ = false;
    part_complete_ = false;
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      http = http_.get();
    }
    if (!http || !http->Execute(std::move(request)))
      Fail(HttpDownloader::kInvalidRequest, "request refused");
  }

  void RestartFromZero() {
    accepting_ = false;
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      http = http_.get();
    }
    // From inside the client's own callback: returns at once; the new
    // request goes out from a fresh task.
    if (http)
      http->Cancel();
    ClosePart();
    DropPart();
    offset_ = 0;
    looper_->PostTask(FROM_HERE, [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->SendRequest();
    });
  }

  // Like a failure after the last retry: a resumable part stays.
  void EndWithoutRetry() {
    ClosePart();
    if (request_->mode != HttpDownloader::kModeResume)
      DropPart();
  }

  // The response's framing cannot be read: failed as the client fails such
  // a response, and retried as such.
  void FailFraming(const char* what) {
    KLOG(4) << "download: " << what;
    AbandonTransfer();
    last_.http_status = kHttpBadResponse;
    last_.connect_error_code = 0;
    last_.detail_error_code = kDetailMalformedResponse;
    RetryOrFail();
  }

  void RetryOrFail() {
    ClosePart();
    const HttpDownloader::Request& r = *request_;
    if (attempt_ >= r.retry_count) {
      if (r.mode != HttpDownloader::kModeResume)
        DropPart();
      Fail(HttpDownloader::kNetworkError, "network failure");
      return;
    }
    ++attempt_;
    if (r.mode == HttpDownloader::kModeResume) {
      const int64_t kept = util::file::GetFileLength(part_path_);
      offset_ = kept > 0 ? static_cast<uint64_t>(kept) : 0;
    } else {
      DropPart();
      offset_ = 0;
    }
    KLOG(5) << "download: network failure, retry " << attempt_ << " of "
            << r.retry_count << " from byte " << offset_;
    looper_->PostTask(
        FROM_HERE,
        [weak = weak_from_this()] {
          if (auto self = weak.lock())
            self->SendRequest();
        },
        r.retry_delay_ms * static_cast<uint64_t>(attempt_));
  }

  void Finish() {
    const HttpDownloader::Request& r = *request_;
    const int64_t size = util::file::GetFileLength(part_path_);
    Progress(true);
    if (r.file_size > 0 && size != static_cast<int64_t>(r.file_size)) {
      DropPart();
      Fail(HttpDownloader::kSizeMismatch,
           "size differs from the expected size");
      return;
    }
    if (size > 0 && static_cast<uint64_t>(size) > SizeLimit()) {
      FailTooLarge();  // a kept part from a download of a higher ceiling
      return;
    }
    bool md5_checked = false;
    if (!r.md5.empty()) {
      const int match = Md5Matches(part_path_);
      if (match < 0) {
        if (!IsStopped())
          Fail(HttpDownloader::kFileError, "cannot read the partial file");
        return;
      }
      if (match == 0) {
        DropPart();  // wrong bytes must not be resumed
        Fail(HttpDownloader::kMd5Mismatch, "md5 differs from the expected md5");
        return;
      }
      md5_checked = true;
    }
    if (r.check_callback && !r.check_callback(part_path_, md5_checked)) {
      DropPart();
      Fail(HttpDownloader::kCheckRefused, "refused by the check");
      return;
    }
    // Claimed before the rename: a Cancel from now on finds the download
    // complete rather than leaving a file it said it cancelled.
    if (!ClaimCompletion(false))
      return;
    Result result = last_;
    if (std::rename(part_path_.c_str(), r.file_path.c_str()) != 0) {
      KLOG(3) << "download: rename failed, errno " << errno;
      DropPart();
      result.code = HttpDownloader::kFileError;
      result.message = "cannot rename the file";
    } else {
      util::file::RemoveFile(info_path_);
      result.code = HttpDownloader::kSuccess;
      result.message = "downloaded";
      KLOG(6) << "download: complete, " << size << " bytes";
    }
    DeliverClaimed([&] { delegate_->OnDownloadComplete(owner_, result); });
  }

  // --- Files ----------------------------------------------------------------

  // A part kept from an earlier transfer belongs to this download only when
  // it was fetched from the same URL. The URL is kept as a digest: download
  // URLs often carry signatures that must not lie around on disk.
  bool LoadKeptPart() {
    if (!util::file::IsFileExist(part_path_))
      return false;
    std::ifstream in(info_path_, std::ios::binary);
    std::string url_digest;
    if (!std::getline(in, url_digest) ||
        url_digest != util::crypto::Sha256(request_->url))
      return false;
    std::getline(in, validator_);
    return true;
  }

  bool OpenPart() {
    const HttpDownloader::Request& r = *request_;
    ClosePart();
    fd_ = ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644);
    if (fd_ < 0)
      return false;
    writeback_from_ = offset_;
    if (offset_ == 0) {
      if (::ftruncate(fd_, 0) != 0)
        return false;
      // Remember where the part comes from, so that a later transfer can
      // resume it. Only validators that name one exact version will do.
      const std::string etag = last_etag_;
      validator_ =
          (!etag.empty() && etag.rfind("W/", 0) != 0) ? etag : last_modified_;
      if (r.mode == HttpDownloader::kModeResume) {
        std::ofstream out(info_path_, std::ios::binary | std::ios::trunc);
        out << util::crypto::Sha256(r.url) << '\n' << validator_ << '\n';
        if (!out)
          return false;
      }
    }
    return true;
  }

  // The most bytes the file may have: its expected size, else the ceiling.
  uint64_t SizeLimit() const {
    const HttpDownloader::Request& r = *request_;
    if (r.file_size > 0)
      return r.file_size;
    return r.max_size > 0 ? r.max_size : HttpDownloader::kDefaultMaxSize;
  }

  // The body would pass SizeLimit: another attempt would only bring the
  // same bytes again, and the part is of no use to a resume.
  void FailTooLarge() {
    AbandonTransfer();
    DropPart();
    Fail(HttpDownloader::kSizeMismatch, request_->file_size > 0
                                            ? "larger than the expected size"
                                            : "larger than the size ceiling");
  }

  bool Write(const std::vector<uint8_t>& bytes) {
    const uint64_t limit = SizeLimit();
    if (bytes.size() > limit || offset_ > limit - bytes.size()) {
      FailTooLarge();
      return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        KLOG(3) << "download: write failed, errno " << errno;
        AbandonTransfer();
        Fail(HttpDownloader::kFileError, "cannot write the partial file");
        return false;
      }
      done += static_cast<size_t>(n);
    }
    offset_ += bytes.size();
    // Hand each finished stretch to the disk while the rest still arrives:
    // the flush before the rename then waits for little more than the tail.
    if (offset_ - writeback_from_ >= kWritebackStretch) {
      ::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                        static_cast<off_t>(offset_ - writeback_from_),
                        SYNC_FILE_RANGE_WRITE);
      writeback_from_ = offset_;
    }
    return true;
  }

  // Flushes and closes the part; false when its bytes may not be on disk.
  bool ClosePart() {
    if (fd_ < 0)
      return true;
    const bool ok = ::fdatasync(fd_) == 0;
    ::close(fd_);
    fd_ = -1;
    return ok;
  }

  void DropPart() {
    util::file::RemoveFile(part_path_);
    util::file::RemoveFile(info_path_);
  }

  // After a stop. A part still being written belongs to this download; in
  // normal mode it has no further use.
  void CloseAndCleanUp() {
    const bool was_writing = fd_ >= 0;
    ClosePart();
    if (request_->mode != HttpDownloader::kModeResume && was_writing)
      DropPart();
  }

  // 1 when the file at `path` has the expected MD5, 0 when not, -1 when it
  // could not be read (or the download was stopped meanwhile).
  int Md5Matches(const std::string& path) {
    std::map<int, std::string> digests;
    if (file::ComputeFileChecksums(path, file::kChecksumMd5, digests,
                                   &stop_flag_) != 0)
      return -1;
    return ::strcasecmp(digests[file::kChecksumMd5].c_str(),
                        request_->md5.c_str()) == 0
               ? 1
               : 0;
  }

  // --- Reports --------------------------------------------------------------

  void NoteResponse(const HttpResponse& response) {
    last_.http_status = response.GetStatusCode();
    last_.connect_error_code = response.GetConnectErrorCode();
    last_.detail_error_code = response.GetDetailErrorCode();
    last_etag_ = response.GetHeader("ETag");
    last_modified_ = response.GetHeader("Last-Modified");
  }

  void Progress(bool force) {
    const uint64_t now = NowMs();
    if (!force && now - last_progress_ms_ < kProgressIntervalMs)
      return;
    last_progress_ms_ = now;
    const int64_t total =
        static_cast<int64_t>(total_ > 0 ? total_ : request_->file_size);
    const int64_t done = static_cast<int64_t>(offset_);
    Deliver([&] { delegate_->OnDownloadProcess(owner_, total, done); });
  }

  void AbandonTransfer() {
    accepting_ = false;
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      http = http_.get();
    }
    if (http)
      http->Cancel();
    ClosePart();
  }

  void Fail(int32_t code, const char* message) {
    if (code != HttpDownloader::kCancelled)
      AbandonTransfer();
    Complete(code, message);
  }

  void Complete(int32_t code, const char* message) {
    if (!ClaimCompletion(code == HttpDownloader::kCancelled))
      return;
    Result result = last_;
    result.code = code;
    result.message = message;
    if (code != HttpDownloader::kAlreadyDownloaded &&
        code != HttpDownloader::kCancelled) {
      KLOG(3) << "download failed: " << message << ", code " << code
              << ", status " << result.http_status << ", connect error "
              << result.connect_error_code << ", detail "
              << result.detail_error_code;
    }
    DeliverClaimed([&] { delegate_->OnDownloadComplete(owner_, result); });
  }

  // --- Delegate gate ---------------------------------------------------------

  bool IsStopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_ || detached_ || finished_;
  }

  // Calls the delegate for anything but the completion, unless stopped.
  template <typename F>
  void Deliver(F&& call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_ || detached_ || finished_)
        return;
      delivering_ = std::this_thread::get_id();
    }
    call();
    EndDelivery();
  }

  // Takes the one completion; a cancelled download completes only as
  // cancelled.
  bool ClaimCompletion(bool as_cancelled) {
    std::lock_guard<std::mutex> lock(mu_);
    if (detached_ || finished_ || (cancelled_ && !as_cancelled))
      return false;
    finished_ = true;
    return true;
  }

  template <typename F>
  void DeliverClaimed(F&& call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (detached_)
        return;
      delivering_ = std::this_thread::get_id();
    }
    call();
    EndDelivery();
  }

  void EndDelivery() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      delivering_ = std::thread::id();
    }
    cv_.notify_all();
  }

  // Waits until no other thread is inside a delegate call.
  void WaitForDelivery(std::unique_lock<std::mutex>& lock) {
    const auto me = std::this_thread::get_id();
    cv_.wait(lock, [&] {
      return delivering_ == std::thread::id() || delivering_ == me;
    });
  }

  const std::unique_ptr<HttpDownloader::Request> request_;
  const std::shared_ptr<threading::Looper> looper_;
  HttpDownloader::Delegate* const delegate_;
  HttpDownloader* const owner_;
  const std::string part_path_;
  const std::string info_path_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool cancelled_ = false;
  bool detached_ = false;
  bool finished_ = false;
  std::thread::id delivering_;
  std::unique_ptr<HttpClient> http_;
  // Stops a digest of a large file as soon as the download is cancelled.
  std::atomic<bool> stop_flag_{false};

  // On the looper only.
  int fd_ = -1;
  uint64_t offset_ = 0;          // bytes in the part file
  uint64_t writeback_from_ = 0;  // bytes not yet handed to the disk start here
  uint64_t total_ = 0;           // size of the whole file, 0 while unknown
  int32_t attempt_ = 0;
  bool accepting_ = false;
  bool part_complete_ = false;
  std::string validator_;
  std::string last_etag_;
  std::string last_modified_;
  uint64_t last_progress_ms_ = 0;
  Result last_;
};

class HttpDownloaderImpl final : public HttpDownloader {
 public:
  HttpDownloaderImpl(std::unique_ptr<Request> request,
                     std::shared_ptr<threading::Looper> looper,
                     Delegate* delegate)
      : job_(std::make_shared<DownloadJob>(std::move(request),
                                           std::move(looper),
                                           delegate,
                                           this)) {}
  ~HttpDownloaderImpl() override { job_->Detach(); }

  bool Start() override { return job_->Start(); }
  void Cancel(bool notify) override { job_->Cancel(notify); }
  const Request& GetRequest() const override { return job_->request(); }

 private:
  std::shared_ptr<DownloadJob> job_;
};

}  // namespace

std::unique_ptr<HttpDownloader> CreateHttpDownloader(
    std::unique_ptr<HttpDownloader::Request> request,
    std::shared_ptr<threading::Looper> looper,
    HttpDownloader::Delegate* delegate) {
  if (!request || !looper || !delegate)
    return nullptr;
  return std::make_unique<HttpDownloaderImpl>(std::move(request),
                                              std::move(looper), delegate);
}

}  // namespace base::net
