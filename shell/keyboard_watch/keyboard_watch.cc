#include "keyboard_watch/keyboard_watch.h"

#include <exception>
#include <vector>

#include "desktop/x11/input_watcher.h"
#include "log/shell_log.h"
#include "util/main_thread_work.h"

namespace tavelin {

namespace {

constexpr char kLogFile[] = "windows_hooks";

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

}  // namespace

uint32_t vk_of_keysym(uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z')
    return keysym - 'a' + 'A';
  if ((keysym >= 'A' && keysym <= 'Z') || (keysym >= '0' && keysym <= '9'))
    return keysym;
  switch (keysym) {
    case 0xFFE3:  // Control_L
      return kVkLeftControl;
    case 0xFFE4:  // Control_R
      return kVkRightControl;
    case 0xFF63:  // Insert
      return kVkInsert;
    default:
      return 0x10000 + keysym;
  }
}

util::PoisonedLock<WindowsHooks>& WindowsHooks::instance() {
  static auto* hooks = new util::PoisonedLock<WindowsHooks>();
  return *hooks;
}

WindowsHooks::WindowsHooks()
    : callbacks_(std::make_shared<util::PoisonedLock<
                     std::map<uint64_t, std::shared_ptr<KeyboardCallback>>>>()),
      next_id_(std::make_shared<util::PoisonedLock<uint64_t>>(0)) {}

WindowsHooks::~WindowsHooks() = default;

void WindowsHooks::init(const std::string& display, Poster post) {
  Log(log::kInfo, "Initializing WindowsHooks");
  if (initialized_) {
    Log(log::kInfo, "WindowsHooks already initialized");
    return;
  }
  initialized_ = true;
  if (keyboard_hook_) {
    Log(log::kInfo, "Keyboard hook already set");
    return;
  }
  if (!post)
    post = [](std::function<void()> task) {
      (void)util::run_on_main_thread([task = std::move(task)] { task(); });
    };
  std::string error;
  keyboard_hook_ = desktop::x11::InputWatcher::Start(
      display,
      [post = std::move(post)](const desktop::x11::InputEvent& event) {
        using Type = desktop::x11::InputEvent::Type;
        if (event.type != Type::kKeyPress && event.type != Type::kKeyRelease)
          return;
        KeyEvent key;
        key.message =
            event.type == Type::kKeyPress ? kKeyDownMessage : kKeyUpMessage;
        key.vk = vk_of_keysym(event.detail);
        key.from_xtest = event.from_xtest;
        // The callbacks run on the main thread, as the listeners expect.
        post([key] { keyboard_hook_proc(0, key.message, key); });
      },
      &error);
  if (!keyboard_hook_) {
    Log(log::kError,
        "Failed to set keyboard hook: Failed to set keyboard hook");
    // Why the display refused, for whoever reads the log.
    Log(log::kDebug, "keyboard hook: " + error);
  }
}

void WindowsHooks::uninit() {
  Log(log::kInfo, "Uninitializing WindowsHooks");
  if (keyboard_hook_) {
    keyboard_hook_.reset();
    Log(log::kInfo, "Unset keyboard hook");
  }
  if (auto map = callbacks_->lock())
    (*map)->clear();
  if (auto id = next_id_->lock())
    **id = 0;
  initialized_ = false;
}

ShellResult<uint64_t> WindowsHooks::add_keyboard_callback(
    KeyboardCallback callback) {
  Log(log::kInfo, "Adding keyboard callback to WindowsHooks");
  uint64_t id = 0;
  {
    auto next = next_id_->lock();
    if (!next)
      return ShellError::OperationFailed(
          "Failed to lock callback id: LockFailed");
    id = ++**next;
  }
  auto map = callbacks_->lock();
  if (!map)
    return ShellError::OperationFailed(
        "Failed to lock keyboard callbacks: LockFailed");
  (**map)[id] = std::make_shared<KeyboardCallback>(std::move(callback));
  Log(log::kDebug,
      "Keyboard callback added successfully with id: " + std::to_string(id));
  return id;
}

void WindowsHooks::remove_keyboard_callback(uint64_t id) {
  Log(log::kInfo, "Removing keyboard callback with id: " + std::to_string(id));
  if (auto map = callbacks_->lock())
    (*map)->erase(id);
}

bool WindowsHooks::keyboard_hook_proc(int code,
                                      uint64_t message,
                                      const KeyEvent& event) {
  if (code < 0)
    return false;
  // A copy of the callbacks, so that none runs under a lock and a callback
  // may add or remove callbacks.
  std::vector<std::shared_ptr<KeyboardCallback>> list;
  {
    auto hooks = instance().lock();
    if (hooks) {
      if (auto map = (*hooks)->callbacks_->lock())
        for (const auto& [id, callback] : **map)
          list.push_back(callback);
    }
  }
  bool swallow = false;
  for (const auto& callback : list) {
    bool answer = false;
    try {
      answer = (*callback)(code, message, event);
    } catch (const std::exception& e) {
      Log(log::kError, std::string("Keyboard callback panicked: ") + e.what());
    } catch (...) {
      Log(log::kError, "Keyboard callback panicked: unknown");
    }
    swallow = swallow || answer;
  }
  return swallow;
}

}  // namespace tavelin
