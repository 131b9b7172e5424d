#include "text_marker/keyboard_listener.h"

#include "log/shell_log.h"

namespace tavelin::text_marker {

namespace keyboard_listener_internal {
namespace {

constexpr char kLogFile[] = "text_marker/keyboard_listener";

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

bool IsPressed(util::PoisonedLock<KeyState>& state) {
  auto guard = state.lock();
  return guard && **guard == KeyState::kPressed;
}

void Report(const std::shared_ptr<KeyboardListener::Shared>& shared,
            const std::string& event) {
  if (auto picker = shared->picker.lock())
    picker->do_notify_event(event);
}

bool OnKey(const std::shared_ptr<KeyboardListener::Shared>& shared,
           uint64_t message,
           const KeyEvent& event) {
  const bool down = message == kKeyDownMessage || message == 260;
  const uint32_t vk = event.vk;
  if (event.from_xtest) {
    // An XTEST event counts as ours only while our stroke's events are
    // expected; other XTEST senders (remote desktops, on-screen keyboards)
    // are the user.
    auto counter = shared->verify_ctrl_state.lock();
    if (counter && **counter > 0) {
      --**counter;
      return false;  // ours: no key state changes
    }
  }
  {
    auto last = shared->last_event.lock();
    if (last) {
      const std::pair<uint64_t, uint64_t> now{message, vk};
      if (**last == now)
        return false;  // auto-repeat
      **last = now;
    }
  }
  bool shown = false;
  if (auto flag = shared->picker_window_shown.lock())
    shown = **flag;
  if (down && shown)
    Report(shared, "picker_key_pressed");
  if (vk == kVkLeftControl || vk == kVkRightControl) {
    if (auto ctrl = shared->ctrl_pressed.lock())
      **ctrl = down ? KeyState::kPressed : KeyState::kReleased;
  } else if (vk == kVkC) {
    if (auto c = shared->c_key.lock())
      **c = down ? KeyState::kPressed : KeyState::kReleased;
    if (IsPressed(shared->ctrl_pressed) && IsPressed(shared->c_key)) {
      if (auto both = shared->ctrl_c_pressed.lock())
        **both = KeyState::kPressed;
      Report(shared, "picker_ctrl_c_key_pressed");
    }
  }
  return false;
}

}  // namespace
}  // namespace keyboard_listener_internal

KeyboardListener::KeyboardListener(std::weak_ptr<KeyEventReceiver> picker)
    : shared_(std::make_shared<Shared>()) {
  shared_->picker = std::move(picker);
}

KeyboardListener::~KeyboardListener() {
  stop();
}

ShellResult<void> KeyboardListener::start() {
  stop();
  auto hooks = WindowsHooks::instance().lock();
  if (!hooks) {
    keyboard_listener_internal::Log(log::kError,
                                    "Failed to lock WindowsHooks: LockFailed");
    return ShellError::LockFailed();
  }
  std::shared_ptr<Shared> shared = shared_;
  ShellResult<uint64_t> id = (*hooks)->add_keyboard_callback(
      [shared](int, uint64_t message, const KeyEvent& event) {
        return keyboard_listener_internal::OnKey(shared, message, event);
      });
  if (!id) {
    keyboard_listener_internal::Log(
        log::kError,
        "Failed to add keyboard callback: " + id.error().Display());
    return id.error();
  }
  callback_id_ = id.value();
  return {};
}

void KeyboardListener::stop() {
  if (!callback_id_)
    return;
  const uint64_t id = *callback_id_;
  callback_id_.reset();
  if (auto hooks = WindowsHooks::instance().lock())
    (*hooks)->remove_keyboard_callback(id);
}

bool KeyboardListener::on_key(int, uint64_t message, const KeyEvent& event) {
  return keyboard_listener_internal::OnKey(shared_, message, event);
}

bool KeyboardListener::is_ctrl_pressed() {
  auto guard = shared_->ctrl_pressed.lock();
  if (!guard) {
    keyboard_listener_internal::Log(log::kError,
                                    "Failed to lock ctrl_pressed: LockFailed");
    return false;
  }
  return **guard == KeyState::kPressed;
}

void KeyboardListener::set_verify_ctrl_state(uint32_t n) {
  keyboard_listener_internal::Log(log::kInfo,
                                  "verify_ctrl_state: " + std::to_string(n));
  if (auto guard = shared_->verify_ctrl_state.lock())
    **guard = n;
}

void KeyboardListener::set_picker_window_shown(bool shown) {
  if (auto guard = shared_->picker_window_shown.lock())
    **guard = shown;
}

bool KeyboardListener::picker_window_shown() {
  auto guard = shared_->picker_window_shown.lock();
  return guard && **guard;
}

bool KeyboardListener::ctrl_c_pressed() {
  return keyboard_listener_internal::IsPressed(shared_->ctrl_pressed) &&
         keyboard_listener_internal::IsPressed(shared_->c_key);
}

void KeyboardListener::reset_key_states() {
  for (auto* state :
       {&shared_->ctrl_c_pressed, &shared_->ctrl_pressed, &shared_->c_key})
    if (auto guard = state->lock())
      **guard = KeyState::kNone;
}

}  // namespace tavelin::text_marker
