#include "kevda/services/dynamic_resource/quarne_download_impl.h"

#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace kevda::dynamic_resource {

// No looper check: its transfers are guarded by its mutex and run on the file
// looper.

namespace {

constexpr int32_t kDownloadLimit = 10;
constexpr int32_t kDownloadErrorCode = 1001;
constexpr char kDownloadErrorText[] = "download has error http code";
// The most a resource package whose description gave no size may take:
// well above what a package of the hub holds (it is unpacked into the data
// folder beside the others), and far below what a server whose body never
// ends would put on the disk.
constexpr uint64_t kMaxResourceSize = 128ull << 20;

// The hub counts in 32 bits; larger files are reported in coarser units.
std::pair<int32_t, int32_t> Fit(int64_t done, int64_t total) {
  while (done > std::numeric_limits<int32_t>::max() ||
         total > std::numeric_limits<int32_t>::max()) {
    done /= 1024;
    total /= 1024;
  }
  return {static_cast<int32_t>(done < 0 ? 0 : done),
          static_cast<int32_t>(total < 0 ? 0 : total)};
}

bool Is2xx(int32_t status) {
  return status >= 200 && status < 300;
}

}  // namespace

std::shared_ptr<QuarneDownloadImpl> QuarneDownloadImpl::GetInstance() {
  static const std::shared_ptr<QuarneDownloadImpl> instance =
      std::make_shared<QuarneDownloadImpl>();
  return instance;
}

int32_t QuarneDownloadImpl::downloadLimit() {
  return kDownloadLimit;
}

std::shared_ptr<MORVDownloadTaskProtocol> QuarneDownloadImpl::download(
    const std::string& url,
    const std::string& file_path,
    int32_t order,
    PalloxDownloadProgress progress,
    PalloxDownloadCompletion completion) {
  return downloadWithSize(url, file_path, order, 0, std::move(progress),
                          std::move(completion));
}

std::shared_ptr<MORVDownloadTaskProtocol> QuarneDownloadImpl::downloadWithSize(
    const std::string& url,
    const std::string& file_path,
    int32_t /*order*/,
    uint64_t expected_size,
    PalloxDownloadProgress progress,
    PalloxDownloadCompletion completion) {
  std::weak_ptr<QuarneDownloadImpl> weak = weak_from_this();
  QuarneDownloadTaskImpl::FinishNotice finish =
      [weak](std::weak_ptr<MORVDownloadTaskProtocol> task) {
        if (auto self = weak.lock())
          self->SingleTaskDownloadComplete(std::move(task));
      };
  auto task = std::make_shared<QuarneDownloadTaskImpl>(
      std::move(progress), std::move(completion), std::move(finish), url,
      file_path, expected_size);
  {
    std::lock_guard<std::mutex> lock(download_task_list_mutex_);
    download_task_list_[task.get()] =
        std::static_pointer_cast<MORVDownloadTaskProtocol>(task);
  }
  if (!task->Start()) {
    std::lock_guard<std::mutex> lock(download_task_list_mutex_);
    download_task_list_.erase(task.get());
    return nullptr;
  }
  return task;
}

void QuarneDownloadImpl::SingleTaskDownloadComplete(
    std::weak_ptr<MORVDownloadTaskProtocol> task) {
  std::shared_ptr<MORVDownloadTaskProtocol> strong = task.lock();
  if (!strong)
    return;
  // Recorded under the address of the object that `download` made.
  const void* key = dynamic_cast<QuarneDownloadTaskImpl*>(strong.get());
  size_t removed = 0;
  {
    std::lock_guard<std::mutex> lock(download_task_list_mutex_);
    removed = download_task_list_.erase(key);
  }
  if (removed == 0) {
    KLOG(6) << "download_task_list remove failed!";
  }
}

QuarneDownloadTaskImpl::QuarneDownloadTaskImpl(
    PalloxDownloadProgress progress,
    PalloxDownloadCompletion completion,
    FinishNotice finish,
    const std::string& url,
    const std::string& file_path,
    uint64_t expected_size)
    : progress_block_(std::move(progress)),
      completion_(std::move(completion)),
      finish_(std::move(finish)) {
  auto request = std::make_unique<base::net::HttpDownloader::Request>(
      url, file_path, base::net::HttpDownloader::kModeResume);
  // The package's digest came with its description over TLS; a package
  // fetched in the clear could be swapped together with nothing to catch it.
  request->https_only = true;
  // Without a size from the description the resource ceiling bounds the
  // transfer. No header of ours goes with it, so a redirect to a mirror may
  // be followed.
  request->file_size = expected_size;
  request->max_size = kMaxResourceSize;
  downloader_ = base::net::CreateHttpDownloader(
      std::move(request), base::threading::LooperThread::FileLooper(), this);
}

QuarneDownloadTaskImpl::~QuarneDownloadTaskImpl() {
  downloader_.reset();
}

bool QuarneDownloadTaskImpl::Start() {
  return downloader_ && downloader_->Start();
}

bool QuarneDownloadTaskImpl::cancel() {
  if (downloader_)
    downloader_->Cancel(true);
  return true;
}

void QuarneDownloadTaskImpl::OnDownloadStart(base::net::HttpDownloader*) {
  KLOG(6) << "quarne download start";
}

void QuarneDownloadTaskImpl::OnDownloadProcess(base::net::HttpDownloader*,
                                               int64_t total,
                                               int64_t downloaded) {
  if (!progress_block_) {
    KLOG(1) << "progress_block_ is nullptr";
    return;
  }
  const auto [done, all] = Fit(downloaded, total);
  progress_block_(done, all);
}

int32_t QuarneDownloadTaskImpl::HubCodeOf(
    const base::net::HttpDownloader::Result& result) {
  using base::net::HttpDownloader;
  if (result.code == HttpDownloader::kAlreadyDownloaded ||
      (result.code == HttpDownloader::kSuccess && Is2xx(result.http_status)))
    return 200;
  if (result.code == HttpDownloader::kHttpError && result.http_status > 0 &&
      !Is2xx(result.http_status))
    return result.http_status;
  // Never 200: a failure must not look like a complete transfer.
  return result.code == HttpDownloader::kSuccess ? HttpDownloader::kFileError
                                                 : result.code;
}

void QuarneDownloadTaskImpl::OnDownloadComplete(
    base::net::HttpDownloader*,
    const base::net::HttpDownloader::Result& result) {
  // The hub may drop this task from inside its completion: it stays alive
  // to the end of this call (the downloader allows its own release from
  // inside a delivery).
  std::shared_ptr<QuarneDownloadTaskImpl> keep = shared_from_this();
  // The hub's callbacks hold the token that holds this task: let go of them
  // with the one completion, or the two would keep each other for ever.
  PalloxDownloadCompletion completion = std::move(completion_);
  FinishNotice finish = std::move(finish_);
  completion_ = nullptr;
  finish_ = nullptr;
  progress_block_ = nullptr;
  const int32_t code = HubCodeOf(result);
  if (completion) {
    if (code == 200) {
      completion(200, nullptr);
    } else {
      KLOG(3) << "quarne download failed: " << result.code << ", status "
              << result.http_status << ", " << result.message;
      completion(code, MakePalloxError(kDownloadErrorCode, kDownloadErrorText));
    }
  }
  if (finish)
    finish(weak_from_this());
}

}  // namespace kevda::dynamic_resource
