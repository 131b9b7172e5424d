#include "text_marker/mouse_hook.h"

#include <sstream>
#include <thread>

#include "desktop/x11/input_watcher.h"
#include "log/shell_log.h"
#include "util/thread_name.h"

namespace tavelin::text_marker {

namespace mouse_hook_internal {
namespace {

constexpr char kLogFile[] = "text_marker/mouse_hook";
constexpr char kThreadName[] = "select-text-thread";
constexpr size_t kThreadStack = 8 * 1024 * 1024;

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

std::string ThreadId() {
  std::ostringstream out;
  out << "ThreadId(" << std::this_thread::get_id() << ")";
  return out.str();
}

using Impl = util::PoisonedLock<MouseHook::HookImpl>;

thread_local uint32_t t_message_time = 0;

void CallAll(MouseHook::HookImpl& impl,
             MouseMessage message,
             int32_t x,
             int32_t y,
             uint32_t time = 0) {
  t_message_time = time;
  for (auto& [id, callback] : impl.callbacks)
    callback(message, x, y);
  t_message_time = 0;
}

void RunThread(const std::shared_ptr<Impl>& impl) {
  util::set_current_thread_name(kThreadName);
  const std::string id = ThreadId();
  Log(log::kInfo, id + " select text thread start");
  auto channel = std::make_shared<MouseChannel>();
  if (auto state = impl->lock()) {
    auto sender = std::make_shared<MouseChannel::Sender>(channel);
    (*state)->sender = sender;
    // The device's thread sends without the state lock: stop() unhooks the
    // device while holding it.
    ShellResult<void> hooked =
        (*state)->device->hook([sender](MouseMessage message, uint32_t time) {
          sender->send(message, time);
        });
    if (!hooked)
      Log(log::kError, "hook mouse event error " + hooked.error().Display());
  }
  Log(log::kInfo, id + " mouse event thread loop start");
  if (auto state = impl->lock())
    CallAll(**state, MouseMessage::kInit, 0, 0);
  for (;;) {
    std::optional<MouseChannel::Item> item = channel->receive();
    std::optional<MouseMessage> message;
    if (item)
      message = item->message;
    if (!message) {
      // Every sender is gone (a later start replaced this thread's): no
      // Quit can come any more, so the thread ends instead of waiting.
      Log(log::kInfo, id + " mouse event channel closed");
      return;
    }
    if (*message == MouseMessage::kQuit) {
      if (auto state = impl->lock())
        CallAll(**state, MouseMessage::kUninit, 0, 0);
      Log(log::kInfo, id + " mouse event thread loop quit");
      return;
    }
    auto state = impl->lock();
    if (!state) {
      Log(log::kError, "get shared_self lock error");
      continue;
    }
    MouseHook::HookImpl& s = **state;
    if (*message == MouseMessage::kMouseLeftRelease) {
      if (s.left_state != 1) {
        Log(log::kInfo, "mouse release state error");
        continue;
      }
      s.left_state = 2;
    } else if (*message == MouseMessage::kMouseLeftPress) {
      if (s.left_state == 1) {
        Log(log::kInfo, "mouse press state error");
        continue;
      }
      s.left_state = 1;
    }
    int32_t x = -1, y = -1;
    ShellResult<std::pair<int32_t, int32_t>> position = s.device->position();
    if (position) {
      x = position.value().first;
      y = position.value().second;
    } else {
      Log(log::kError,
          "get mouse position error :" + position.error().Display());
    }
    CallAll(s, *message, x, y, item->time);
  }
}

struct ThreadStart {
  std::shared_ptr<Impl> impl;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  RunThread(start->impl);
  return nullptr;
}

class X11MouseDevice : public MouseDevice {
 public:
  explicit X11MouseDevice(std::string display) : display_(std::move(display)) {}

  ShellResult<void> hook(MouseSink sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new thread's sink replaces the earlier one, whose channel then
    // closes and whose thread ends.
    watcher_.reset();
    std::string error;
    watcher_ = desktop::x11::InputWatcher::Start(
        display_,
        [sink = std::move(sink)](const desktop::x11::InputEvent& event) {
          using Type = desktop::x11::InputEvent::Type;
          switch (event.type) {
            case Type::kMotion:
              sink(MouseMessage::kMouseMove, event.time);
              break;
            case Type::kButtonPress:
              if (event.detail == 1)
                sink(MouseMessage::kMouseLeftPress, event.time);
              else if (event.detail == 2)
                sink(MouseMessage::kMouseMiddlePress, event.time);
              else if (event.detail == 3)
                sink(MouseMessage::kMouseRightPress, event.time);
              else if (event.detail >= 4 && event.detail <= 7)
                sink(MouseMessage::kMouseScroll, event.time);
              break;
            case Type::kButtonRelease:
              if (event.detail == 1)
                sink(MouseMessage::kMouseLeftRelease, event.time);
              break;
            default:
              break;
          }
        },
        &error);
    if (!watcher_)
      return ShellError::OperationFailed(error);
    return {};
  }

  ShellResult<std::pair<int32_t, int32_t>> position() override {
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t x = 0, y = 0;
    if (!watcher_ || !watcher_->QueryPointer(&x, &y))
      return ShellError::OperationFailed("no pointer position");
    return std::pair<int32_t, int32_t>{x, y};
  }

  ShellResult<void> unhook_all() override {
    std::unique_ptr<desktop::x11::InputWatcher> watcher;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watcher = std::move(watcher_);
    }
    return {};
  }

 private:
  std::string display_;
  std::mutex mutex_;
  std::unique_ptr<desktop::x11::InputWatcher> watcher_;
};

}  // namespace
}  // namespace mouse_hook_internal

uint32_t current_mouse_message_time() {
  return mouse_hook_internal::t_message_time;
}

std::unique_ptr<MouseDevice> make_x11_mouse_device(const std::string& display) {
  return std::make_unique<mouse_hook_internal::X11MouseDevice>(display);
}

MouseChannel::Sender::Sender(std::shared_ptr<MouseChannel> channel)
    : channel_(std::move(channel)) {
  std::lock_guard<std::mutex> lock(channel_->mutex_);
  ++channel_->senders_;
}

MouseChannel::Sender::~Sender() {
  std::lock_guard<std::mutex> lock(channel_->mutex_);
  if (--channel_->senders_ == 0)
    channel_->ready_.notify_all();
}

void MouseChannel::Sender::send(MouseMessage message, uint32_t time) {
  std::lock_guard<std::mutex> lock(channel_->mutex_);
  channel_->queue_.push_back({message, time});
  channel_->ready_.notify_one();
}

std::optional<MouseChannel::Item> MouseChannel::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty())
    return std::nullopt;
  Item item = queue_.front();
  queue_.pop_front();
  return item;
}

MouseHook::MouseHook(std::unique_ptr<MouseDevice> device)
    : impl_(std::make_shared<mouse_hook_internal::Impl>()) {
  impl_->lock_ignoring_poison()->device = std::move(device);
}

MouseHook::~MouseHook() {
  if (is_running())
    (void)stop();
}

ShellResult<uint64_t> MouseHook::add_callback(MouseCallback callback) {
  auto state = impl_->lock();
  if (!state)
    return ShellError::OperationFailed("lock impl error");
  const uint64_t id = ++(*state)->next_id;
  (*state)->callbacks[id] = std::move(callback);
  mouse_hook_internal::Log(
      log::kInfo, "Add callback successfully with id: " + std::to_string(id));
  return id;
}

ShellResult<void> MouseHook::remove_callback(uint64_t id) {
  auto state = impl_->lock();
  if (!state)
    return ShellError::OperationFailed("lock impl error");
  mouse_hook_internal::Log(log::kInfo,
                           "Removing callback with id: " + std::to_string(id));
  (*state)->callbacks.erase(id);
  return {};
}

ShellResult<void> MouseHook::start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, mouse_hook_internal::kThreadStack);
  auto* start = new mouse_hook_internal::ThreadStart{impl_};
  pthread_t thread;
  const int rc =
      pthread_create(&thread, &attr, mouse_hook_internal::ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return ShellError::OperationFailed("failed to spawn select-text-thread: " +
                                       std::to_string(rc));
  }
  auto slot = thread_.lock_ignoring_poison();
  if (*slot)
    pthread_detach(**slot);  // the earlier thread ends with its channel
  *slot = thread;
  mouse_hook_internal::Log(log::kInfo, "thread created");
  return {};
}

ShellResult<void> MouseHook::stop() {
  if (auto state = impl_->lock()) {
    if ((*state)->sender)
      (*state)->sender->send(MouseMessage::kQuit);
    else
      mouse_hook_internal::Log(log::kError, "sender is None");
  }
  std::optional<pthread_t> thread;
  {
    auto slot = thread_.lock();
    if (!slot) {
      mouse_hook_internal::Log(log::kError,
                               "Failed to lock thread: LockFailed");
      return ShellError::OperationFailed("Failed to lock thread");
    }
    thread = std::exchange(**slot, std::nullopt);
  }
  if (thread) {
    const int rc = pthread_join(*thread, nullptr);
    if (rc != 0) {
      mouse_hook_internal::Log(log::kError,
                               "Thread join error: " + std::to_string(rc));
      return ShellError::OperationFailed("Failed to join select thread: " +
                                         std::to_string(rc));
    }
    mouse_hook_internal::Log(log::kInfo, "join select thread successful");
  }
  auto state = impl_->lock();
  if (!state)
    return ShellError::OperationFailed("Failed to lock hook impl");
  ShellResult<void> unhooked = (*state)->device->unhook_all();
  // The device's sink held the old thread's sender.
  (*state)->sender.reset();
  return unhooked;
}

bool MouseHook::is_running() {
  auto slot = thread_.lock();
  return slot && (*slot)->has_value();
}

}  // namespace tavelin::text_marker
