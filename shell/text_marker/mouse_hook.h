// The select-text thread and the mouse messages it hands to the picker.
// A mouse device (the display's pointer watch) feeds the thread's channel;
// the thread keeps the left button's state, reads the cursor position and
// calls every mouse callback with the message.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge/shell_error.h"
#include "util/poisoned_lock.h"

namespace tavelin::text_marker {

enum class MouseMessage : uint8_t {
  kInit = 0,
  kMouseLeftPress = 1,
  kMouseLeftRelease = 2,
  kMouseRightPress = 3,
  kMouseMiddlePress = 4,
  kMouseScroll = 5,
  kMouseMove = 6,
  kQuit = 7,
  kUninit = 8,
};

using MouseCallback = std::function<void(MouseMessage, int32_t x, int32_t y)>;

// A message and the display server's time of the event behind it
// (milliseconds, wrapping; 0 when unknown).
using MouseSink = std::function<void(MouseMessage, uint32_t time)>;

// On the select-text thread while it calls the mouse callbacks: the server
// time of the message they are handed (0 when unknown, and elsewhere). The
// callbacks' work on the main thread compares it with the toolkit's events,
// which reach the windows on their own connection and may come first.
uint32_t current_mouse_message_time();

// What the select-text thread needs of the pointer.
class MouseDevice {
 public:
  virtual ~MouseDevice() = default;
  // Starts delivering mapped messages to `sink` (from a thread of the
  // device's own).
  virtual ShellResult<void> hook(MouseSink sink) = 0;
  virtual ShellResult<std::pair<int32_t, int32_t>> position() = 0;
  virtual ShellResult<void> unhook_all() = 0;
};

// The display's pointer through a raw-input watcher ("" for $DISPLAY).
std::unique_ptr<MouseDevice> make_x11_mouse_device(const std::string& display);

// An unbounded channel; receiving answers nothing once every sender is gone
// and nothing is left.
class MouseChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<MouseChannel> channel);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send(MouseMessage message, uint32_t time = 0);

   private:
    std::shared_ptr<MouseChannel> channel_;
  };
  struct Item {
    MouseMessage message;
    uint32_t time;
  };
  std::optional<Item> receive();

 private:
  friend class Sender;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  int senders_ = 0;
};

class MouseHook {
 public:
  explicit MouseHook(std::unique_ptr<MouseDevice> device);
  ~MouseHook();
  MouseHook(const MouseHook&) = delete;
  MouseHook& operator=(const MouseHook&) = delete;

  ShellResult<uint64_t> add_callback(MouseCallback callback);
  ShellResult<void> remove_callback(uint64_t id);
  ShellResult<void> start();
  ShellResult<void> stop();
  bool is_running();

  // The thread's shared state.
  struct HookImpl {
    std::shared_ptr<MouseChannel::Sender> sender;
    std::map<uint64_t, MouseCallback> callbacks;
    uint64_t next_id = 0;
    std::unique_ptr<MouseDevice> device;
    uint8_t left_state = 7;
  };

 private:
  std::shared_ptr<util::PoisonedLock<HookImpl>> impl_;
  util::PoisonedLock<std::optional<pthread_t>> thread_;
};

}  // namespace tavelin::text_marker
