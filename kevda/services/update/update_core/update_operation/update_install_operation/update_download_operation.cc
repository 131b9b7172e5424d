/*
 * Fetches a package into a temporary file, has it verified and moves it to its final path.
 * Download starts the request and makes a promise, OnDownloadFinish starts the check, and Resolve
 * fulfils the promise, whose continuation calls on_result. The continuation and the check's
 * callback hold only a weak pointer and the download_id_ they began with. They do nothing once the
 * operation is gone or the id has moved on.
 */
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "base/location.h"
#include "base/net/download/http_downloader.h"
#include "base/threading/looper.h"
#include "kevda/services/update/update_impl.h"
#include "kevda/services/update/update_log.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

namespace UPDATE_CORE {
namespace {

using base::threading::LooperThread;

constexpr int64_t kProgressIntervalMs = 100;
constexpr int32_t kPackageRetryCount = 3;
// The most a package whose description gave no size may take: several times
// a whole installation of the application, and a quarter of the downloader's
// general ceiling, so that a server whose body does not end stops long
// before the disk fills.
constexpr uint64_t kMaxPackageSize = 512ull << 20;

// The parameter is unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string LowerHex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// The same address gives the same path each time, so a repeated download of a package goes to the
// same file.
std::string PackageSavePath(const std::string& temp_path,
                            const std::string& url) {
  return temp_path + "/" + kPackageFolderName + "/" + util::crypto::Md5(url) +
         ".zip";
}

std::string PackageTempPath(const std::string& save_path) {
  return save_path + ".tmp";
}

int64_t UpdateDownloadOperation::ClockNowMs() {
  return util::time::GetTimestampMsec();
}

int64_t& UpdateDownloadOperation::LastProgressMs() {
  static int64_t last_ms = 0;
  return last_ms;
}

// Atomic, because the clock can be swapped on one thread while a progress callback reads it on
// another.
std::atomic<int64_t (*)()>& UpdateDownloadOperation::ProgressClock() {
  static std::atomic<int64_t (*)()> clock{&UpdateDownloadOperation::ClockNowMs};
  return clock;
}

// The request goes first: it was given this object as its delegate, so it is cancelled before the
// other members are torn down.
UpdateDownloadOperation::~UpdateDownloadOperation() {
  ReleaseRequest();
  verify_operation_.reset();
  promise_.reset();
}

void UpdateDownloadOperation::ReleaseRequest() {
  if (!request_)
    return;
  request_->Cancel(false);
  request_.reset();
}

bool UpdateDownloadOperation::Download(
    const DownloadParam& param,
    std::function<void(DownloadProgress)>&& on_progress,
    std::function<void(int32_t)>&& on_result) {
  // A second call replaces a running download. If the first had id 1, the new one has id 2, and
  // whatever the first still has queued compares 1 with 2 and returns without a result.
  ReleaseRequest();
  verify_operation_.reset();
  ++download_id_;

  save_path_ = param.save_path;
  const std::string tmp_path = PackageTempPath(param.save_path);
  std::error_code ec;
  std::filesystem::create_directories(
      std::filesystem::path(param.save_path).parent_path(), ec);

  request_.reset(kevda::DownloadServiceRequestImpl::Create());
  request_->SetUrl(param.url.c_str());
  request_->SetFilePath(tmp_path.c_str());
  request_->SetMode(base::net::HttpDownloader::kModeResume);
  // An empty MD5 and a size of 0 mean "not given", so neither is passed to the request as an
  // expectation.
  if (!param.md5.empty())
    request_->SetMd5(param.md5.c_str());
  if (param.size != 0)
    request_->SetFileSize(static_cast<uint64_t>(param.size));
  request_->SetMaxSize(kMaxPackageSize);
  if (param.enable_retry)
    request_->SetRetryNum(kPackageRetryCount);

  // Starts from an empty value so that nothing of an earlier download is left in it. The path is
  // the temporary one, since the check runs before the rename.
  verify_param_ = VerifyParam();
  verify_param_.path = tmp_path;
  verify_param_.md5 = LowerHex(param.md5);
  verify_param_.size = param.size;
  verify_param_.signature = param.signature;
  verify_param_.version = param.version;
  verify_param_.package_url = param.url;

  const bool accepted = request_->Download(this);

  promise_ = std::make_shared<base::threading::Promise<int32_t>>();
  progress_callback_ = std::move(on_progress);
  std::weak_ptr<IUpdateDownloadOperation> weak = weak_from_this();
  const uint64_t id = download_id_;
  promise_->GetFuture().Then(
      LooperThread::CurrentLooper(),
      [weak, id, on_result = std::move(on_result)](int32_t value) {
        std::shared_ptr<IUpdateDownloadOperation> self = weak.lock();
        if (!self)
          return;
        auto* op = static_cast<UpdateDownloadOperation*>(self.get());
        if (op->download_id_ != id || !op->promise_)
          return;
        // Cleared before the callback runs, so on_result may call Download on this operation again
        // without its new promise being dropped here.
        op->promise_.reset();
        if (on_result)
          on_result(value);
      });
  return accepted;
}

// request_ and promise_ may stay in place after this; the next Download or the destructor lets go
// of them at the latest. Raising the id is what silences the promise.
void UpdateDownloadOperation::Cancel() {
  if (request_)
    request_->Cancel(false);
  verify_operation_.reset();
  // A continuation already queued finds another id and stays silent.
  ++download_id_;
}

void UpdateDownloadOperation::OnDownloadStart(kevda::DownloadRequest*) {
  UDC_LOG(6) << "start download";
}

void UpdateDownloadOperation::OnDownloadProgress(kevda::DownloadRequest*,
                                                 int64_t downloaded,
                                                 int64_t total) {
  const int64_t now = ProgressClock().load()();
  int64_t& last_progress_ms = LastProgressMs();
  // 0 means no callback has come yet in this process. The first one only starts the clock and
  // reports nothing.
  if (last_progress_ms == 0) {
    last_progress_ms = now;
    return;
  }
  // With a last time of 1000, a callback at 1099 is dropped and one at 1100 goes on. The time is
  // shared, so parallel downloads use up each other's interval.
  if (now - last_progress_ms < kProgressIntervalMs)
    return;
  // Returns before the time is moved, so the next callback with proper sizes can report at once.
  if (downloaded < 0 || total < 0) {
    UDC_LOG(1) << "download size unexpected";
    return;
  }
  // Moved before the total is looked at: a callback with an unknown total of 0 reports nothing but
  // still uses up the interval.
  last_progress_ms = now;
  if (!progress_callback_ || total <= 0)
    return;
  // Multiplying first keeps the integer division from giving 0 until the end: 50 of 200 bytes is
  // 5000 / 200 = 25. The check above rules out a division by zero.
  const int32_t percentage = static_cast<int32_t>(downloaded * 100 / total);
  // The task gets its own copy of the callback, so it does not touch this object, which may be
  // gone when the task runs.
  auto callback = progress_callback_;
  if (auto main = LooperThread::MainLooper()) {
    main->PostTask(FROM_HERE, [callback, percentage, downloaded, total] {
      callback(DownloadProgress{percentage, downloaded, total, 1});
    });
  }
}

// The file is removed before the promise is set, so on_result runs after the removal was tried.
// Taking an error code keeps a missing file from throwing.
void UpdateDownloadOperation::Resolve(int32_t result) {
  if (result != 0) {
    std::error_code ec;
    std::filesystem::remove(verify_param_.path, ec);
  }
  if (promise_)
    promise_->SetValue(result);
}

void UpdateDownloadOperation::OnDownloadFinish(kevda::DownloadRequest*,
                                               int32_t result,
                                               const char*) {
  if (!promise_) {
    UDC_LOG(1) << "download finish, but promise not exist";
    return;
  }
  UDC_LOG(6) << "download finished!";
  // The request is done with this call: the service touches it no more.
  ReleaseRequest();
  // A failed transfer skips the check and hands the service's own result on unchanged.
  if (result != 0) {
    Resolve(result);
    return;
  }
  if (verify_param_.md5.empty()) {
    UDC_LOG(4) << "md5 miss, verify the signature only.";
  }
  // Without an expected size the signature still decides; the length is
  // the file's own.
  VerifyParam param = verify_param_;
  // Only the copy is changed, so verify_param_ keeps the 0 it was given. If the length cannot be
  // read, the size becomes -1, which no file has.
  if (param.size == 0) {
    std::error_code ec;
    const auto length = std::filesystem::file_size(param.path, ec);
    param.size = ec ? -1 : static_cast<int64_t>(length);
  }
  // Whoever can change the answer chooses its MD5 too: the signature is
  // checked whether or not an MD5 came with it.
  auto verify = std::make_shared<UpdatePackageVerifyOperation>();
  // The member keeps the check within reach, so that Cancel, a new Download or the destructor can
  // drop it.
  verify_operation_ = verify;
  std::weak_ptr<IUpdateDownloadOperation> weak = weak_from_this();
  const uint64_t id = download_id_;
  verify->StartCheck(param, [weak, id](bool passed) {
    std::shared_ptr<IUpdateDownloadOperation> self = weak.lock();
    if (!self)
      return;
    auto* op = static_cast<UpdateDownloadOperation*>(self.get());
    if (op->download_id_ != id)
      return;
    op->verify_operation_.reset();
    if (passed) {
      std::error_code ec;
      // Both names are in the same folder, so the rename does not cross file systems and puts the
      // whole file at save_path_ in one step, replacing an older one.
      std::filesystem::rename(op->verify_param_.path, op->save_path_, ec);
      // A failed move gives 1, the same result as a refused package, and Resolve then removes the
      // temporary file.
      if (ec) {
        UDC_LOG(3) << "cannot move the verified package: " << ec.message();
        op->Resolve(1);
        return;
      }
      UDC_LOG(6) << "package verified";
      op->Resolve(0);
    } else {
      UDC_LOG(3) << "package verification failed";
      op->Resolve(1);
    }
  });
}

}  // namespace UPDATE_CORE
