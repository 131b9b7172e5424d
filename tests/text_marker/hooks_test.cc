// The keyboard listener and the select-text thread, driven with events as
// the display's watch delivers them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/mouse_hook.h"
#include "util/core_test_support.h"
#include "util/thread_name.h"

namespace tavelin::text_marker {
namespace hooks_test {
namespace {

class Receiver : public KeyEventReceiver {
 public:
  void do_notify_event(const std::string& event) override {
    events.push_back(event);
  }
  std::vector<std::string> events;
};

KeyEvent Key(bool down, uint32_t vk, bool xtest = false) {
  return KeyEvent{down ? kKeyDownMessage : kKeyUpMessage, vk, xtest};
}

TEST(KeyboardListenerTest, CtrlCIsReportedOnceAndRepeatsIgnored) {
  auto receiver = std::make_shared<Receiver>();
  KeyboardListener listener(receiver);
  const KeyEvent sequence[] = {Key(true, kVkLeftControl),
                               Key(true, kVkLeftControl), Key(true, kVkC),
                               Key(true, kVkC), Key(true, kVkC)};
  for (const KeyEvent& e : sequence)
    EXPECT_FALSE(listener.on_key(0, e.message, e));
  EXPECT_EQ(receiver->events,
            std::vector<std::string>{"picker_ctrl_c_key_pressed"});
  EXPECT_TRUE(listener.ctrl_c_pressed());
  listener.reset_key_states();
  EXPECT_FALSE(listener.ctrl_c_pressed());
  EXPECT_FALSE(listener.is_ctrl_pressed());
}

TEST(KeyboardListenerTest, KeyPressesReachThePickerOnlyWhileTheBarIsShown) {
  auto receiver = std::make_shared<Receiver>();
  KeyboardListener listener(receiver);
  const KeyEvent a = Key(true, 'A'), a_up = Key(false, 'A');
  listener.on_key(0, a.message, a);
  listener.on_key(0, a_up.message, a_up);
  EXPECT_TRUE(receiver->events.empty());
  listener.set_picker_window_shown(true);
  listener.on_key(0, a.message, a);
  listener.on_key(0, a_up.message, a_up);
  EXPECT_EQ(receiver->events, std::vector<std::string>{"picker_key_pressed"});
}

TEST(KeyboardListenerTest, OurStrokeChangesNoStateButOtherXTestSendersCount) {
  auto receiver = std::make_shared<Receiver>();
  KeyboardListener listener(receiver);
  // The user holds Ctrl; our stroke then sends only C down and up.
  const KeyEvent ctrl = Key(true, kVkRightControl);
  listener.on_key(0, ctrl.message, ctrl);
  listener.set_verify_ctrl_state(2);
  for (const KeyEvent& e : {Key(true, kVkC, true), Key(false, kVkC, true)})
    listener.on_key(0, e.message, e);
  EXPECT_TRUE(listener.is_ctrl_pressed());
  EXPECT_TRUE(receiver->events.empty());
  // A full stroke with four events, Ctrl not held: nothing changes either.
  const KeyEvent ctrl_up = Key(false, kVkRightControl);
  listener.on_key(0, ctrl_up.message, ctrl_up);
  listener.set_verify_ctrl_state(4);
  for (const KeyEvent& e :
       {Key(true, kVkLeftControl, true), Key(true, kVkC, true),
        Key(false, kVkC, true), Key(false, kVkLeftControl, true)})
    listener.on_key(0, e.message, e);
  EXPECT_FALSE(listener.is_ctrl_pressed());
  EXPECT_TRUE(receiver->events.empty());
  // With the counter run out, an XTEST sender (a test, a remote desktop)
  // is the user.
  for (const KeyEvent& e :
       {Key(true, kVkLeftControl, true), Key(true, kVkC, true)})
    listener.on_key(0, e.message, e);
  EXPECT_EQ(receiver->events,
            std::vector<std::string>{"picker_ctrl_c_key_pressed"});
}

TEST(WindowsHooksTest, EveryCallbackRunsAndAThrowingOneCountsAsFalse) {
  tavelin::testing::LogLines lines;
  int calls = 0;
  uint64_t throwing = 0, swallowing = 0;
  {
    auto hooks = WindowsHooks::instance().lock();
    ASSERT_TRUE(hooks);
    throwing = (*hooks)
                   ->add_keyboard_callback(
                       [&](int, uint64_t, const KeyEvent&) -> bool {
                         ++calls;
                         throw std::runtime_error("boom");
                       })
                   .value();
    swallowing =
        (*hooks)
            ->add_keyboard_callback([&](int, uint64_t, const KeyEvent&) {
              ++calls;
              return false;
            })
            .value();
  }
  const KeyEvent e = Key(true, 'A');
  EXPECT_FALSE(WindowsHooks::keyboard_hook_proc(0, e.message, e));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lines.With("Keyboard callback panicked: boom").size(), 1u);
  EXPECT_FALSE(WindowsHooks::keyboard_hook_proc(-1, e.message, e));
  EXPECT_EQ(calls, 2);
  auto hooks = WindowsHooks::instance().lock();
  (*hooks)->remove_keyboard_callback(throwing);
  (*hooks)->remove_keyboard_callback(swallowing);
}

TEST(WindowsHooksTest, AHookTheDisplayRefusesIsLoggedInItsOwnWords) {
  tavelin::testing::LogLines lines;
  {
    auto hooks = WindowsHooks::instance().lock();
    ASSERT_TRUE(hooks);
    // No X server answers on this display.
    (*hooks)->init(":4093", [](std::function<void()>) {});
    (*hooks)->uninit();
  }
  EXPECT_EQ(
      lines.With("5 Failed to set keyboard hook: Failed to set keyboard hook"),
      std::vector<std::string>{
          "5 Failed to set keyboard hook: Failed to set keyboard hook"});
}

TEST(WindowsHooksTest, KeysymsMapToVirtualKeys) {
  EXPECT_EQ(vk_of_keysym('c'), kVkC);
  EXPECT_EQ(vk_of_keysym('C'), kVkC);
  EXPECT_EQ(vk_of_keysym(0xFFE3), kVkLeftControl);
  EXPECT_EQ(vk_of_keysym(0xFFE4), kVkRightControl);
  EXPECT_EQ(vk_of_keysym(0xFF63), kVkInsert);
  EXPECT_GT(vk_of_keysym(0xFF0D), 0xFFFFu);  // Return collides with nothing
}

// A device whose messages the test sends.
class FakeDevice : public MouseDevice {
 public:
  ShellResult<void> hook(MouseSink sink) override {
    std::lock_guard<std::mutex> lock(mutex);
    this->sink = std::move(sink);
    ready.notify_all();
    return {};
  }
  ShellResult<std::pair<int32_t, int32_t>> position() override {
    if (fail_position)
      return ShellError::OperationFailed("no pointer");
    return std::pair<int32_t, int32_t>{11, 22};
  }
  ShellResult<void> unhook_all() override {
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
    ++unhooks;
    return {};
  }
  void Send(MouseMessage m, uint32_t time = 0) {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return sink != nullptr; });
    sink(m, time);
  }
  std::mutex mutex;
  std::condition_variable ready;
  MouseSink sink;
  std::atomic<bool> fail_position{false};
  int unhooks = 0;
};

struct Seen {
  MouseMessage message;
  int32_t x, y;
  uint32_t time = 0;  // what the callback is told of its message's time
  friend bool operator==(const Seen&, const Seen&) = default;
};

class Recorder {
 public:
  void Add(MouseMessage m, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({m, x, y, current_mouse_message_time()});
    if (m != MouseMessage::kInit)
      thread_name_ = util::current_thread_name();
    changed_.notify_all();
  }
  std::vector<Seen> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::string thread_name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_name_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::string thread_name_;
};

TEST(MouseHookTest, LeftButtonOrderIsKeptAndPositionsAttached) {
  tavelin::testing::LogLines lines;
  auto device = std::make_unique<FakeDevice>();
  FakeDevice* fake = device.get();
  MouseHook hook(std::move(device));
  Recorder recorder;
  ASSERT_TRUE(hook.add_callback(
      [&](MouseMessage m, int32_t x, int32_t y) { recorder.Add(m, x, y); }));
  ASSERT_TRUE(hook.start());
  EXPECT_TRUE(hook.is_running());
  using M = MouseMessage;
  // Each with the server time of its event, 101 onwards.
  uint32_t time = 100;
  for (M m : {M::kMouseLeftRelease, M::kMouseLeftPress, M::kMouseLeftPress,
              M::kMouseMove, M::kMouseScroll, M::kMouseLeftRelease,
              M::kMouseLeftRelease})
    fake->Send(m, ++time);
  recorder.WaitFor(5);
  fake->fail_position = true;
  fake->Send(M::kMouseRightPress, ++time);
  const std::vector<Seen> expected = {{M::kInit, 0, 0, 0},
                                      {M::kMouseLeftPress, 11, 22, 102},
                                      {M::kMouseMove, 11, 22, 104},
                                      {M::kMouseScroll, 11, 22, 105},
                                      {M::kMouseLeftRelease, 11, 22, 106},
                                      {M::kMouseRightPress, -1, -1, 108}};
  EXPECT_EQ(recorder.WaitFor(expected.size()), expected);
  EXPECT_EQ(recorder.thread_name(), "select-text-thread");
  ASSERT_TRUE(hook.stop());
  EXPECT_FALSE(hook.is_running());
  const std::vector<Seen> all = recorder.WaitFor(expected.size() + 1);
  ASSERT_EQ(all.size(), expected.size() + 1);
  EXPECT_EQ(all.back(), (Seen{M::kUninit, 0, 0, 0}));
  EXPECT_EQ(current_mouse_message_time(), 0u);  // only while calling back
  EXPECT_EQ(lines.With("mouse release state error").size(), 2u);
  EXPECT_EQ(lines.With("mouse press state error").size(), 1u);
  EXPECT_EQ(fake->unhooks, 1);
}

TEST(MouseHookTest, StopWithoutAThreadStillUnhooks) {
  tavelin::testing::LogLines lines;
  auto device = std::make_unique<FakeDevice>();
  FakeDevice* fake = device.get();
  MouseHook hook(std::move(device));
  EXPECT_TRUE(hook.stop());
  EXPECT_EQ(lines.With("sender is None").size(), 1u);
  EXPECT_EQ(fake->unhooks, 1);
}

TEST(MouseHookTest, ASecondStartEndsTheFirstThread) {
  tavelin::testing::LogLines lines;
  auto device = std::make_unique<FakeDevice>();
  FakeDevice* fake = device.get();
  MouseHook hook(std::move(device));
  Recorder recorder;
  ASSERT_TRUE(hook.add_callback(
      [&](MouseMessage m, int32_t x, int32_t y) { recorder.Add(m, x, y); }));
  ASSERT_TRUE(hook.start());
  recorder.WaitFor(1);
  ASSERT_TRUE(hook.start());
  recorder.WaitFor(2);
  // The first thread's channel lost its senders: it ends, without spinning.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return !lines.With("mouse event channel closed").empty(); }, 2000));
  EXPECT_EQ(lines.With("mouse event channel closed").size(), 1u);
  fake->Send(MouseMessage::kMouseLeftPress);
  EXPECT_EQ(recorder.WaitFor(3).size(), 3u);
  ASSERT_TRUE(hook.stop());
}

}  // namespace
}  // namespace hooks_test
}  // namespace tavelin::text_marker
