#include "kevda/platform/desktop/av/linux/media_resource_loader.h"

#include <mutex>
#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

namespace {
// Request ids of the adapters, taken on the main looper where the player
// makes them.
uint64_t g_next_request_id = 0;
}  // namespace

class KEVDAMediaResourceLoader::ProgressRelay {
 public:
  void Set(EngineProgressCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }

  // Holds the lock across the call: Set waits for a report that is being
  // passed on, so the engine's function never runs after it was replaced.
  // The engine's function only stores and posts, so nothing waits on it.
  void Report(uint64_t loaded_bytes, bool finished) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_)
      callback_(loaded_bytes, finished);
  }

 private:
  std::mutex mutex_;
  EngineProgressCallback callback_;
};

KEVDAMediaResourceLoader::KEVDAMediaResourceLoader(
    std::shared_ptr<MediaResourceLoader> loader)
    : loader_(std::move(loader)),
      request_id_(++g_next_request_id),
      progress_(std::make_shared<ProgressRelay>()) {
  _Init();
}

void KEVDAMediaResourceLoader::_Init() {
  if (!loader_)
    return;
  std::weak_ptr<ProgressRelay> weak = progress_;
  loader_->SetProgressCallback([weak](const std::string& /*identifier*/,
                                      uint64_t /*first_count*/,
                                      uint64_t loaded_bytes, bool finished) {
    if (auto relay = weak.lock())
      relay->Report(loaded_bytes, finished);
  });
}

KEVDAMediaResourceLoader::~KEVDAMediaResourceLoader() {
  progress_->Set({});
  if (loader_) {
    Close();
    loader_->SetProgressCallback({});
  }
  request_id_ = 0;
  loader_.reset();
}

bool KEVDAMediaResourceLoader::Open(const std::string& path) {
  if (!loader_)
    return false;
  // The loader records the request whether the file opened or not.
  opened_ = true;
  return loader_->Open(request_id_, path);
}

std::vector<uint8_t> KEVDAMediaResourceLoader::Read(uint64_t size,
                                                    int32_t& status) {
  if (!loader_) {
    // Never reached through the player, which wraps present loaders only;
    // a read without a loader is a failed one.
    status = ReadResult::kError;
    return {};
  }
  const ReadResult result = loader_->Read(request_id_, size);
  status = result.status;
  if (result.status != ReadResult::kSuccess || !result.data ||
      result.size == 0) {
    return {};
  }
  return std::vector<uint8_t>(result.data, result.data + result.size);
}

bool KEVDAMediaResourceLoader::SeekTo(uint64_t position) {
  if (!loader_)
    return false;
  const int32_t result = loader_->SeekTo(request_id_, position);
  if (result == 0)
    return true;
  KLOG(3) << "seek err\xEF\xBC\x9A" << result;
  return false;
}

// The engine closes at the end of its playback and the adapter again as it
// goes: only the first reaches the loader, which takes a request it does
// not hold (closed already, or never opened) for a fault.
void KEVDAMediaResourceLoader::Close() {
  if (loader_ && opened_.exchange(false))
    loader_->Close(request_id_);
}

bool KEVDAMediaResourceLoader::FileIsFinished() {
  if (!loader_)
    return true;
  return loader_->FileIsFinished();
}

void KEVDAMediaResourceLoader::SetProgressCallback(
    EngineProgressCallback callback) {
  progress_->Set(std::move(callback));
}

}  // namespace kevda
