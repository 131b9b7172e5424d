#include "filters.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "layer_log.h"

namespace vomrex::internal {
// Named, so that its helpers stay apart from those of the sources it may be
// compiled together with.
namespace filtering {
namespace {

constexpr std::string_view kPathHead = "channel.";
constexpr std::string_view kPathTail = ".filters";
// Media types of the filter settings: the layer filters data frames only.
constexpr int32_t kMediaTypeData = 3;

bool IsEmpty(const char* text) {
  return text == nullptr || *text == '\0';
}

// What lies between "channel." and ".filters", or nothing when the path is
// not of that form (at least a channel, a dot and a stream between them).
std::optional<std::string_view> PathMiddle(std::string_view path) {
  if (path.size() < kPathHead.size() + kPathTail.size() ||
      !path.starts_with(kPathHead) || !path.ends_with(kPathTail)) {
    return std::nullopt;
  }
  std::string_view middle = path.substr(
      kPathHead.size(), path.size() - kPathHead.size() - kPathTail.size());
  // A dot with at least one byte on either side.
  if (middle.size() < 3 ||
      middle.substr(1, middle.size() - 2).find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  return middle;
}

// The one joined channel that begins `middle` with a stream after it.
int32_t ChannelOfPath(std::string_view middle,
                      const ChannelKnown& channel_known,
                      std::string* channel) {
  int found = 0;
  for (size_t dot = middle.find('.', 1);
       dot != std::string_view::npos && dot + 1 < middle.size();
       dot = middle.find('.', dot + 1)) {
    std::string candidate(middle.substr(0, dot));
    if (channel_known && channel_known(candidate)) {
      ++found;
      *channel = std::move(candidate);
    }
  }
  if (found == 0) {
    return VOMREX_ERR_NOT_FOUND;
  }
  return found == 1 ? VOMREX_OK : VOMREX_ERR_AMBIGUOUS_NAME;
}

int32_t CheckSettings(const vomrex_variant* settings) {
  if (settings == nullptr) {
    return VOMREX_OK;
  }
  if (settings->type != VOMREX_TYPE_DICT) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  const vomrex_variant* media_type = FindEntry(settings, "media-type");
  const vomrex_variant* realloc = FindEntry(settings, "realloc-frame");
  if ((media_type != nullptr && media_type->type != VOMREX_TYPE_INT32) ||
      (realloc != nullptr && realloc->type != VOMREX_TYPE_BOOL)) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  if (media_type != nullptr && media_type->number.i32 != kMediaTypeData) {
    return VOMREX_ERR_UNSUPPORTED;
  }
  return VOMREX_OK;
}

struct Filter {
  uint64_t id = 0;  // grows with every add: later filters have larger ids
  std::string name;
  std::string channel;  // the one the path was read with when added
  vomrex_filter_callback_t callback = nullptr;
  void* user_data = nullptr;
  bool told_result = false;  // a call answered other than 0 was logged
};

struct QueuedFrame {
  std::string channel;
  std::string path;
  std::string payload;
  AfterFilters then;
  uint64_t generation = 0;  // of the registry's resets
};

// One call of a filter with a frame of its own. By the convention of the
// interface the filter takes one reference on the frame; the layer gives
// that one back after the call. A filter that took none must not lose a
// reference it never had, so the layer gives one back only when the call
// left the frame with more references than it had before. The frame is
// this thread's alone until the call, so the count before it is exact.
int32_t CallWithFrame(const Filter& filter, const std::string& payload) {
  vomrex_variant* buffer = vomrex_variant_buf_owned_alloc(
      payload.data(), static_cast<uint32_t>(payload.size()));
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
  vomrex_variant_unref(buffer);
  const int32_t before = frame->refs.load(std::memory_order_acquire);
  const int32_t result = filter.callback(frame, nullptr, filter.user_data);
  const int32_t after = frame->refs.load(std::memory_order_acquire);
  if (after > before) {
    vomrex_media_frame_unref(frame);
  }
  vomrex_media_frame_unref(frame);
  return result;
}

class FilterRegistry {
 public:
  static FilterRegistry& Get() {
    // Never destroyed: a caller's thread may still add or queue while the
    // process ends. Its thread runs from the first filter to the reset.
    static FilterRegistry* registry = new FilterRegistry;
    return *registry;
  }

  int32_t Add(const char* path,
              const char* name,
              vomrex_filter_callback_t callback,
              void* user_data,
              const vomrex_variant* settings,
              const ChannelKnown& channel_known) {
    if (IsEmpty(path) || IsEmpty(name) || callback == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    std::optional<std::string_view> middle = PathMiddle(path);
    if (!middle) {
      return VOMREX_ERR_UNKNOWN_PATH;
    }
    std::string channel;
    if (int32_t found = ChannelOfPath(*middle, channel_known, &channel);
        found != VOMREX_OK) {
      return found;
    }
    if (int32_t checked = CheckSettings(settings); checked != VOMREX_OK) {
      return checked;
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Filter>& filters = filters_[path];
    for (const Filter& filter : filters) {
      if (filter.name == name) {
        return VOMREX_ERR_EXISTS;
      }
    }
    Filter filter;
    filter.id = next_id_++;
    filter.name = name;
    filter.channel = std::move(channel);
    filter.callback = callback;
    filter.user_data = user_data;
    filters.push_back(std::move(filter));
    if (!thread_.joinable()) {
      thread_ = std::thread(&FilterRegistry::Run, this, ++run_);
      pthread_setname_np(thread_.native_handle(), kFilterThreadName);
    }
    return VOMREX_OK;
  }

  int32_t Remove(const char* path, const char* name) {
    if (IsEmpty(path) || IsEmpty(name)) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    if (!PathMiddle(path)) {
      return VOMREX_ERR_UNKNOWN_PATH;
    }
    std::unique_lock<std::mutex> lock(mu_);
    auto it = filters_.find(std::string_view(path));
    if (it == filters_.end()) {
      return VOMREX_ERR_NOT_FOUND;
    }
    std::vector<Filter>& filters = it->second;
    auto filter = std::find_if(filters.begin(), filters.end(),
                               [&](const Filter& f) { return f.name == name; });
    if (filter == filters.end()) {
      return VOMREX_ERR_NOT_FOUND;
    }
    const uint64_t id = filter->id;
    filters.erase(filter);
    if (filters.empty()) {
      filters_.erase(it);
    }
    // Gone from the table, no call of it starts any more; one under way on
    // this very thread is the caller's own and ends when it returns.
    if (std::this_thread::get_id() != thread_id_) {
      idle_cv_.wait(lock, [&] { return running_ != id; });
    }
    return VOMREX_OK;
  }

  bool Queue(const std::string& channel,
             const std::string& stream,
             std::string_view payload,
             const AfterFilters& then) {
    std::string path = FilterPath(channel, stream);
    std::lock_guard<std::mutex> lock(mu_);
    auto pending = pending_.find(path);
    if (pending == pending_.end() && !HasFilterFor(path, channel)) {
      return false;
    }
    if (!queue_.empty() && (queue_.size() >= limits_.frames ||
                            queued_bytes_ + payload.size() > limits_.bytes)) {
      ++dropped_;
      if (dropped_in_run_++ == 0) {
        LayerLog(3, "[vomrex filters] queue full (" +
                        std::to_string(queue_.size()) + " frames): frames of " +
                        path + " dropped");
      }
      return true;
    }
    if (dropped_in_run_ != 0) {
      LayerLog(4, "[vomrex filters] queue open again after " +
                      std::to_string(dropped_in_run_) + " dropped frames");
      dropped_in_run_ = 0;
    }
    if (pending == pending_.end()) {
      pending = pending_.emplace(path, 0).first;
    }
    ++pending->second;
    queued_bytes_ += payload.size();
    queue_.push_back(QueuedFrame{channel, std::move(path), std::string(payload),
                                 then, generation_});
    work_cv_.notify_one();
    return true;
  }

  size_t Count(std::string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = filters_.find(path);
    return it == filters_.end() ? 0 : it->second.size();
  }

  void SetLimits(const FilterQueueLimits& limits) {
    std::lock_guard<std::mutex> lock(mu_);
    limits_ = limits;
  }

  uint64_t Dropped() {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

  bool Flush() {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() == thread_id_) {
      return false;
    }
    idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return true;
  }

  void Reset() {
    std::deque<QueuedFrame> dropped;
    std::thread ended;
    {
      std::unique_lock<std::mutex> lock(mu_);
      filters_.clear();
      dropped.swap(queue_);
      pending_.clear();
      ++generation_;
      queued_bytes_ = 0;
      dropped_in_run_ = 0;
      limits_ = FilterQueueLimits();
      // With no filter left the thread has nothing to wait for: it ends
      // here rather than outlive the library's stop. A reset from inside a
      // filter leaves it to the call under way, which is the caller's own,
      // and to the next reset.
      if (std::this_thread::get_id() != thread_id_) {
        idle_cv_.wait(lock, [&] { return !busy_; });
        ++run_;
        work_cv_.notify_all();
        ended = std::move(thread_);
      }
    }
    if (ended.joinable()) {
      ended.join();
    }
    // What the dropped frames held goes outside the lock.
    dropped.clear();
  }

 private:
  bool HasFilterFor(const std::string& path, const std::string& channel) {
    auto it = filters_.find(path);
    if (it == filters_.end()) {
      return false;
    }
    for (const Filter& filter : it->second) {
      if (filter.channel == channel) {
        return true;
      }
    }
    return false;
  }

  // The first filter of the path for `channel` added after `after_id`, made
  // the one running; null when there is none left.
  std::optional<Filter> NextFilter(const QueuedFrame& frame,
                                   uint64_t after_id) {
    auto it = filters_.find(frame.path);
    if (it == filters_.end()) {
      return std::nullopt;
    }
    for (const Filter& filter : it->second) {
      if (filter.id > after_id && filter.channel == frame.channel) {
        running_ = filter.id;
        return filter;
      }
    }
    return std::nullopt;
  }

  void TellResult(const Filter& called,
                  const std::string& path,
                  int32_t result) {
    auto it = filters_.find(path);
    if (it == filters_.end()) {
      return;
    }
    for (Filter& filter : it->second) {
      if (filter.id == called.id && !filter.told_result) {
        filter.told_result = true;
        LayerLog(4, "[vomrex filters] " + filter.name + " of " + path +
                        " answered " + std::to_string(result) +
                        " (further answers unlogged)");
      }
    }
  }

  // `run` tells this thread from the one an add may start while a reset
  // waits for it to return: that one's frames are not this one's.
  void Run(uint64_t run) {
    std::unique_lock<std::mutex> lock(mu_);
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      work_cv_.wait(lock, [&] { return !queue_.empty() || run != run_; });
      if (run != run_) {
        if (thread_id_ == std::this_thread::get_id()) {
          thread_id_ = std::thread::id();
        }
        return;
      }
      QueuedFrame frame = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= frame.payload.size();
      busy_ = true;
      // Each filter is looked up again before its call: one removed
      // meanwhile does not start, one added meanwhile sees this frame too.
      uint64_t last_id = 0;
      while (std::optional<Filter> filter = NextFilter(frame, last_id)) {
        last_id = filter->id;
        lock.unlock();
        const int32_t result = CallWithFrame(*filter, frame.payload);
        lock.lock();
        running_ = 0;
        idle_cv_.notify_all();
        if (result != VOMREX_OK) {
          TellResult(*filter, frame.path, result);
        }
      }
      lock.unlock();
      if (frame.then) {
        frame.then(frame.payload);
      }
      lock.lock();
      // Counted until its devices have it; a reset meanwhile started the
      // count afresh.
      if (frame.generation == generation_) {
        if (auto pending = pending_.find(frame.path);
            pending != pending_.end() && --pending->second == 0) {
          pending_.erase(pending);
        }
      }
      busy_ = false;
      idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::map<std::string, std::vector<Filter>, std::less<>> filters_;
  // Frames of a path queued or under way, so that the frames after them
  // keep their order when the path's last filter goes.
  std::map<std::string, size_t, std::less<>> pending_;
  std::deque<QueuedFrame> queue_;
  size_t queued_bytes_ = 0;
  FilterQueueLimits limits_;
  uint64_t dropped_ = 0;
  uint64_t dropped_in_run_ = 0;
  uint64_t next_id_ = 1;
  uint64_t generation_ = 0;  // counts the resets
  uint64_t running_ = 0;     // the filter whose call is under way; 0: none
  bool busy_ = false;        // the thread is on a frame
  uint64_t run_ = 0;         // of the thread wanted; a reset counts it on
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace
}  // namespace filtering

std::string FilterPath(std::string_view channel, std::string_view stream) {
  std::string path;
  using filtering::kPathHead;
  using filtering::kPathTail;
  path.reserve(kPathHead.size() + channel.size() + 1 + stream.size() +
               kPathTail.size());
  path.append(kPathHead).append(channel).append(".").append(stream).append(
      kPathTail);
  return path;
}

int32_t AddFilter(const char* path,
                  const char* name,
                  vomrex_filter_callback_t callback,
                  void* user_data,
                  const vomrex_variant* settings,
                  const ChannelKnown& channel_known) {
  return filtering::FilterRegistry::Get().Add(path, name, callback, user_data,
                                              settings, channel_known);
}

int32_t RemoveFilter(const char* path, const char* name) {
  return filtering::FilterRegistry::Get().Remove(path, name);
}

bool QueueForFilters(const std::string& channel,
                     const std::string& stream,
                     std::string_view payload,
                     const AfterFilters& then) {
  return filtering::FilterRegistry::Get().Queue(channel, stream, payload, then);
}

size_t FilterCount(std::string_view path) {
  return filtering::FilterRegistry::Get().Count(path);
}

void SetFilterQueueLimits(const FilterQueueLimits& limits) {
  filtering::FilterRegistry::Get().SetLimits(limits);
}

uint64_t DroppedFilterFrames() {
  return filtering::FilterRegistry::Get().Dropped();
}

bool FlushFilters() {
  return filtering::FilterRegistry::Get().Flush();
}

void ResetFilters() {
  filtering::FilterRegistry::Get().Reset();
}

}  // namespace vomrex::internal
