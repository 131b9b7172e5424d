// The engine calls: initialisation, the event thread and its handlers, the
// start, and the channel calls that the transport carries out. The filter
// calls hand over to the filters (filters.h), with the joins recorded here as
// the channels a filter path may name. (The Opus calls are the media leg's,
// media/opus_c_api.cc.)
#include "engine.h"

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

#include "filters.h"
#include "layer_log_line.h"
#include "layer_setup.h"
#include "media/media_session.h"
#include "property_store.h"
#include "transport/ws_transport.h"

namespace vomrex::internal {
namespace {

struct Handler {
  vomrex_event_callback_t callback = nullptr;
  void* user_data = nullptr;
};

struct ChannelRecord {
  vomrex_variant* parameters = nullptr;  // of the last join; one reference
  bool joined = false;                   // the transport took the join on
};

// The keys of the start dictionary the library reads, with their types. A
// known key of another type is refused; other keys are kept as they are.
constexpr std::pair<const char*, char> kStartKeys[] = {
    {"mode", VOMREX_TYPE_STRING},         {"appdata-path", VOMREX_TYPE_STRING},
    {"log-path", VOMREX_TYPE_STRING},     {"product-id", VOMREX_TYPE_STRING},
    {"audio-profile", VOMREX_TYPE_INT32},
};

// The join keys the transport reads, with their types: a join that would
// give it something else is refused before anything is sent.
constexpr std::pair<const char*, char> kJoinKeys[] = {
    {"role", VOMREX_TYPE_STRING},          {"appid", VOMREX_TYPE_UINT32},
    {"identifier", VOMREX_TYPE_UINT64},    {"relation_id", VOMREX_TYPE_UINT32},
    {"tolvik-config", VOMREX_TYPE_STRING}, {"auth_info", VOMREX_TYPE_DICT},
    {"auth_type", VOMREX_TYPE_INT32},      {"sso", VOMREX_TYPE_DICT},
    {"backend", VOMREX_TYPE_INT32},        {"speaker-less", VOMREX_TYPE_BOOL},
    {"default", VOMREX_TYPE_INT32},
};
constexpr std::pair<const char*, char> kJoinAuthKeys[] = {
    {"auth_bits", VOMREX_TYPE_INT32},
    {"auth_buffer", VOMREX_TYPE_BUFFER},
};
constexpr std::pair<const char*, char> kJoinSsoKeys[] = {
    {"vosket-url", VOMREX_TYPE_STRING},
    {"vosket-anycast", VOMREX_TYPE_STRING},
};

template <size_t N>
bool KnownKeysHaveTypes(const vomrex_variant* d,
                        const std::pair<const char*, char> (&keys)[N]) {
  for (const auto& [key, type] : keys) {
    const vomrex_variant* value = FindEntry(d, key);
    if (value != nullptr && value->type != type) {
      return false;
    }
  }
  return true;
}

bool JoinParametersFit(const vomrex_variant* parameters) {
  return KnownKeysHaveTypes(parameters, kJoinKeys) &&
         KnownKeysHaveTypes(FindEntry(parameters, "auth_info"),
                            kJoinAuthKeys) &&
         KnownKeysHaveTypes(FindEntry(parameters, "sso"), kJoinSsoKeys);
}

bool IsEmpty(const char* text) {
  return text == nullptr || *text == '\0';
}

class Engine {
 public:
  static Engine& Get() {
    // Never destroyed: a caller's thread may still raise or call in while
    // the process ends.
    static Engine* engine = new Engine;
    return *engine;
  }

  int32_t Initialize() {
    std::lock_guard<std::mutex> lock(queue_mu_);
    initialized_ = true;
    StartEventThread();
    return VOMREX_OK;
  }

  bool initialized() {
    std::lock_guard<std::mutex> lock(queue_mu_);
    return initialized_;
  }

  // The last step of the library's stop: the event thread returns and is
  // joined, and what was raised since the stop began is dropped unless a
  // thread an event started meanwhile hands it out. Called from inside a
  // handler, the thread stays: it is the one running the caller.
  void EndEventThread() {
    std::thread ended;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      if (std::this_thread::get_id() == event_thread_) {
        return;
      }
      ++run_;
      queue_cv_.notify_all();
      ended = std::move(thread_);
    }
    if (ended.joinable()) {
      ended.join();
    }
    std::deque<Pending> dropped;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      if (!thread_.joinable()) {
        dropped.swap(queue_);
        queued_frame_bytes_.clear();
        done_ += dropped.size();
        done_cv_.notify_all();
      }
    }
    for (Pending& pending : dropped) {
      vomrex_variant_unref(pending.event);
    }
  }

  int32_t SetFireHandler(vomrex_fire_event_handler_t handler) {
    if (handler == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(mu_);
    fire_ = handler;
    return VOMREX_OK;
  }

  int32_t HandleEvent(const char* path,
                      vomrex_event_callback_t callback,
                      void* user_data) {
    if (path == nullptr || callback == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    if (!IsEventCategory(path)) {
      return VOMREX_ERR_UNKNOWN_PATH;
    }
    if (!initialized()) {
      return VOMREX_ERR_NOT_READY;
    }
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = Handler{callback, user_data};
    return VOMREX_OK;
  }

  int32_t Startup(const vomrex_variant* settings) {
    if (settings == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    if (settings->type != VOMREX_TYPE_DICT ||
        !KnownKeysHaveTypes(settings, kStartKeys)) {
      return VOMREX_ERR_TYPE_MISMATCH;
    }
    if (!initialized()) {
      return VOMREX_ERR_NOT_READY;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (std::optional<int32_t> forced = std::exchange(fail_startup_, {})) {
        return *forced;
      }
      if (start_settings_ != nullptr) {
        return VOMREX_ERR_EXISTS;
      }
      start_settings_ = DeepCopy(settings);
      // The network from the start on, unless a test put its own transport
      // in place already.
      if (transport_ == nullptr) {
        transport_ = CreateNetworkTransport();
      }
    }
    // The log goes where the start says before anything else is logged.
    StartLayerLog(settings);
    // What the start names is readable as the properties it stands for.
    if (const vomrex_variant* log_path = FindEntry(settings, "log-path")) {
      PublishProperty("logger.log-path", log_path);
    }
    if (const vomrex_variant* profile = FindEntry(settings, "audio-profile")) {
      PublishProperty("preference.audio.profile", profile);
    }
    // The sound devices, one set for the process while it is started.
    media::StartMediaLeg();
    return VOMREX_OK;
  }

  int32_t JoinChannel(const char* channel, const vomrex_variant* parameters) {
    if (IsEmpty(channel) || parameters == nullptr) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    if (parameters->type != VOMREX_TYPE_DICT ||
        !JoinParametersFit(parameters)) {
      return VOMREX_ERR_TYPE_MISMATCH;
    }
    std::shared_ptr<Transport> transport;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (start_settings_ == nullptr) {
        return VOMREX_ERR_NOT_READY;
      }
      ChannelRecord& record = channels_[channel];
      vomrex_variant_unref(
          std::exchange(record.parameters, DeepCopy(parameters)));
      record.joined = false;
      transport = transport_;
    }
    if (transport == nullptr) {
      return VOMREX_ERR_UNSUPPORTED;
    }
    // Outside the lock: the transport may raise events, or call back in,
    // before it answers.
    PrepareJoin(channel, parameters);
    int32_t result = transport->Join(channel, parameters);
    if (result == VOMREX_OK) {
      std::lock_guard<std::mutex> lock(mu_);
      channels_[channel].joined = true;
    }
    return result;
  }

  int32_t LeaveChannel(const char* channel) {
    if (IsEmpty(channel)) {
      return VOMREX_ERR_INVALID_ARGUMENT;
    }
    std::shared_ptr<Transport> transport;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = channels_.find(channel);
      if (it == channels_.end() || !it->second.joined) {
        return VOMREX_ERR_NOT_FOUND;
      }
      it->second.joined = false;
      transport = transport_;
    }
    return transport == nullptr ? VOMREX_ERR_UNSUPPORTED
                                : transport->Leave(channel);
  }

  int32_t Raise(std::string_view category,
                vomrex_variant* event,
                std::string stream = {},
                size_t bytes = 0) {
    std::vector<vomrex_variant*> dropped;
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      if (!initialized_) {
        dropped.push_back(event);
      } else {
        // After a stop the next event starts the thread again.
        StartEventThread();
        queued = true;
        if (!stream.empty()) {
          DropOldestFrames(stream, bytes, dropped);
          queued_frame_bytes_[stream] += bytes;
        }
        queue_.push_back(
            Pending{std::string(category), event, std::move(stream), bytes});
        ++raised_;
        queue_cv_.notify_one();
      }
    }
    for (vomrex_variant* v : dropped) {
      vomrex_variant_unref(v);
    }
    return queued ? VOMREX_OK : VOMREX_ERR_NOT_READY;
  }

  uint64_t DroppedFrames() {
    std::lock_guard<std::mutex> lock(queue_mu_);
    return dropped_frames_;
  }

  // Waits until every event raised before the call has been handed out or
  // dropped.
  int32_t Flush() {
    std::unique_lock<std::mutex> lock(queue_mu_);
    if (!initialized_) {
      return VOMREX_ERR_NOT_READY;
    }
    if (std::this_thread::get_id() == event_thread_) {
      // It would wait for itself.
      return VOMREX_ERR_NOT_ALLOWED;
    }
    const uint64_t target = raised_;
    done_cv_.wait(lock, [&] { return done_ >= target; });
    return VOMREX_OK;
  }

  void SetTransport(std::shared_ptr<Transport> transport) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      transport.swap(transport_);
    }
    // The one replaced ends outside the lock: its threads may be reading
    // the start while it waits for them.
    transport.reset();
  }

  void FailNextStartup(int32_t result) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_startup_ = result;
  }

  vomrex_variant* StartSettings() {
    std::lock_guard<std::mutex> lock(mu_);
    return DeepCopy(start_settings_);
  }

  std::string StartText(std::string_view key) {
    std::lock_guard<std::mutex> lock(mu_);
    const vomrex_variant* value = FindEntry(start_settings_, key);
    return value != nullptr && value->type == VOMREX_TYPE_STRING ? value->bytes
                                                                 : "";
  }

  vomrex_variant* JoinParameters(const char* channel) {
    if (channel == nullptr) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(channel);
    return it == channels_.end() ? nullptr : DeepCopy(it->second.parameters);
  }

  void Stop() {
    // The transport first, and gone before the queue is emptied: its
    // threads raise events until it has stopped.
    std::shared_ptr<Transport> transport;
    {
      std::lock_guard<std::mutex> lock(mu_);
      transport = std::move(transport_);
    }
    transport.reset();
    // Then the media sessions the transport left, and the sound devices.
    media::StopMediaLeg();
    std::deque<Pending> dropped;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      dropped.swap(queue_);
      queued_frame_bytes_.clear();
      done_ += dropped.size();
      done_cv_.notify_all();
    }
    for (Pending& pending : dropped) {
      vomrex_variant_unref(pending.event);
    }
    // The event being handed out holds a variant: wait until it is given
    // back, unless the reset comes from inside that very handler.
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      if (std::this_thread::get_id() != event_thread_) {
        done_cv_.wait(lock, [&] { return !delivering_; });
      }
    }
    std::map<std::string, ChannelRecord> channels;
    vomrex_variant* start = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      channels.swap(channels_);
      start = std::exchange(start_settings_, nullptr);
      fail_startup_.reset();
    }
    for (auto& [name, record] : channels) {
      vomrex_variant_unref(record.parameters);
    }
    vomrex_variant_unref(start);
  }

 private:
  struct Pending {
    std::string category;
    vomrex_variant* event;
    std::string stream;  // of a data frame; empty for other events
    size_t bytes = 0;
  };

  // Under queue_mu_: makes room for `incoming` bytes of `stream` by taking
  // its oldest waiting frames out of the queue (released by the caller,
  // outside the lock). They count as done, so Flush does not wait for them.
  void DropOldestFrames(const std::string& stream,
                        size_t incoming,
                        std::vector<vomrex_variant*>& dropped) {
    auto queued = queued_frame_bytes_.find(stream);
    if (queued == queued_frame_bytes_.end()) {
      return;
    }
    const size_t before = dropped.size();
    for (auto it = queue_.begin();
         it != queue_.end() &&
         queued->second + incoming > kQueuedFrameBytesLimit;) {
      if (it->stream != stream) {
        ++it;
        continue;
      }
      queued->second -= it->bytes;
      dropped.push_back(it->event);
      it = queue_.erase(it);
    }
    const size_t n = dropped.size() - before;
    if (n == 0) {
      return;
    }
    dropped_frames_ += n;
    done_ += n;
    done_cv_.notify_all();
    // Told now and then, not per frame: a server that floods would flood
    // the log too.
    if (dropped_frames_ == n ||
        dropped_frames_ / 100 != (dropped_frames_ - n) / 100) {
      VOMREX_LOG(3) << "[vomrex engine] data frames of " << stream
                    << " dropped, the handler falls behind; " << dropped_frames_
                    << " dropped in all";
    }
  }

  // Under queue_mu_: a frame left the queue.
  void Dequeued(const Pending& pending) {
    if (pending.stream.empty()) {
      return;
    }
    auto it = queued_frame_bytes_.find(pending.stream);
    if (it != queued_frame_bytes_.end()) {
      it->second -= std::min(it->second, pending.bytes);
      if (it->second == 0) {
        queued_frame_bytes_.erase(it);
      }
    }
  }

  // Under queue_mu_.
  void StartEventThread() {
    if (!thread_.joinable()) {
      thread_ = std::thread(&Engine::EventLoop, this, ++run_);
      // Named, so that what is left of the library shows in a thread list.
      pthread_setname_np(thread_.native_handle(), kEventThreadName);
    }
  }

  // `run` tells this thread from one an event may start while the stop
  // waits for this one to return: what is queued then is that one's.
  void EventLoop(uint64_t run) {
    std::unique_lock<std::mutex> lock(queue_mu_);
    event_thread_ = std::this_thread::get_id();
    for (;;) {
      queue_cv_.wait(lock, [&] { return !queue_.empty() || run != run_; });
      if (run != run_) {
        if (event_thread_ == std::this_thread::get_id()) {
          event_thread_ = std::thread::id();
        }
        return;
      }
      Pending pending = std::move(queue_.front());
      queue_.pop_front();
      Dequeued(pending);
      delivering_ = true;
      lock.unlock();
      Deliver(pending);
      vomrex_variant_unref(pending.event);
      lock.lock();
      delivering_ = false;
      ++done_;
      done_cv_.notify_all();
    }
  }

  void Deliver(const Pending& pending) {
    Handler handler;
    vomrex_fire_event_handler_t fire = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = handlers_.find(pending.category);
      if (it == handlers_.end()) {
        return;
      }
      handler = it->second;
      fire = fire_;
    }
    if (fire != nullptr) {
      fire(handler.callback, pending.event, handler.user_data);
    } else {
      handler.callback(handler.user_data, pending.event);
    }
  }

  // Guards the handlers, the start, the channels and the transport.
  std::mutex mu_;
  vomrex_fire_event_handler_t fire_ = nullptr;
  std::map<std::string, Handler, std::less<>> handlers_;
  vomrex_variant* start_settings_ = nullptr;  // null until started
  std::optional<int32_t> fail_startup_;
  std::map<std::string, ChannelRecord> channels_;
  std::shared_ptr<Transport> transport_;

  // Guards the event queue and its counters.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable done_cv_;
  bool initialized_ = false;  // vomrex_initialize was called
  std::thread thread_;
  uint64_t run_ = 0;  // of the thread wanted; the stop counts it on
  std::thread::id event_thread_;
  std::deque<Pending> queue_;
  uint64_t raised_ = 0;
  uint64_t done_ = 0;  // handed out or dropped
  // The bytes of each stream's data frames in queue_.
  std::map<std::string, size_t, std::less<>> queued_frame_bytes_;
  uint64_t dropped_frames_ = 0;
  bool delivering_ = false;
};

}  // namespace

bool IsEventCategory(std::string_view category) {
  for (std::string_view known : kEventCategories) {
    if (category == known) {
      return true;
    }
  }
  return false;
}

int32_t RaiseEvent(std::string_view category, vomrex_variant* event) {
  return Engine::Get().Raise(category, event);
}

int32_t RaiseDataFrameEvent(std::string_view category,
                            vomrex_variant* event,
                            const std::string& stream,
                            size_t bytes) {
  return Engine::Get().Raise(category, event, stream, bytes);
}

uint64_t DroppedDataFrames() {
  return Engine::Get().DroppedFrames();
}

void SetTransport(std::shared_ptr<Transport> transport) {
  Engine::Get().SetTransport(std::move(transport));
}

std::string StartSettingText(std::string_view key) {
  return Engine::Get().StartText(key);
}

void StopEngine() {
  Engine::Get().Stop();
}

void EndEventThread() {
  Engine::Get().EndEventThread();
}

int32_t FlushEvents() {
  return Engine::Get().Flush();
}

void FailNextStartup(int32_t result) {
  Engine::Get().FailNextStartup(result);
}

vomrex_variant* StartupSettings() {
  return Engine::Get().StartSettings();
}

vomrex_variant* RecordedJoinParameters(const char* channel) {
  return Engine::Get().JoinParameters(channel);
}

}  // namespace vomrex::internal

using vomrex::internal::Engine;

extern "C" {

int32_t vomrex_initialize(void) {
  return Engine::Get().Initialize();
}

int32_t vomrex_set_fire_event_handler(vomrex_fire_event_handler_t handler) {
  return Engine::Get().SetFireHandler(handler);
}

int32_t vomrex_startup(const vomrex_variant_t* settings) {
  return Engine::Get().Startup(settings);
}

int32_t vomrex_handle_event(const char* path,
                            vomrex_event_callback_t callback,
                            void* user_data) {
  return Engine::Get().HandleEvent(path, callback, user_data);
}

int32_t vomrex_join_channel(const char* channel,
                            const vomrex_variant_t* parameters) {
  return Engine::Get().JoinChannel(channel, parameters);
}

int32_t vomrex_leave_channel(const char* channel) {
  return Engine::Get().LeaveChannel(channel);
}

int32_t vomrex_add_custom_filter(const char* path,
                                 const char* name,
                                 vomrex_filter_callback_t callback,
                                 void* user_data,
                                 const vomrex_variant_t* settings) {
  // A filter path names a channel: one the caller has asked to join, whose
  // join the engine recorded.
  return vomrex::internal::AddFilter(
      path, name, callback, user_data, settings,
      [](const std::string& channel) {
        vomrex_variant* join = Engine::Get().JoinParameters(channel.c_str());
        const bool known = join != nullptr;
        vomrex_variant_unref(join);
        return known;
      });
}

int32_t vomrex_remove_filter(const char* path, const char* name) {
  return vomrex::internal::RemoveFilter(path, name);
}

}  // extern "C"
