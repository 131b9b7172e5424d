#include "text_marker/picker_delegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/x11/cursor_image.h"
#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/xtest_keys.h"
#include "text_marker/picker_manager_impl.h"
#include "util/core_test_support.h"

namespace tavelin::text_marker {
namespace {

class MemoryStore : public PickerStore {
 public:
  std::string read(const std::string& key) override { return values[key]; }
  void save(const std::string& key, const std::string& text) override {
    values[key] = text;
  }
  std::map<std::string, std::string> values;
};

// A delegate without a display or a mouse: the commands' bookkeeping only.
struct DelegateFixture {
  DelegateFixture() {
    auto guard = lock.lock();
    PickerDelegate& d = **guard;
    d.picker = PickerWindows::create(PickerWindows::Parts{}, nullptr);
    auto owned = std::make_unique<MemoryStore>();
    store = owned.get();
    PickerManagerEnv env;
    env.process_alive = [](const std::string&, uint32_t) { return true; };
    d.manager = std::make_unique<PickerManager>(d.picker->impl(), d.picker,
                                                std::move(owned), env);
  }
  bool initialized() { return (*lock.lock())->initialized; }
  DelegateLock lock;
  MemoryStore* store = nullptr;
};

TEST(PickerDelegateTest, ASelectionIsInEffectOnlyWhenItCanBeRead) {
  struct Case {
    const char* name;
    bool submitted;
    bool poison_delegate;
    bool poison_data;
    bool in_effect;
  } cases[] = {
      {"submitted", true, false, false, true},
      {"not submitted", false, false, false, false},
      {"delegate lock poisoned", true, true, false, false},
      {"picker data poisoned", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavelin::testing::LogLines logs;
    DelegateFixture f;
    auto& data = (*f.lock.lock())->picker->impl()->picker_data();
    (*data.lock())->set_submitted(c.submitted);
    if (c.poison_data) {
      try {
        auto held = data.lock_ignoring_poison();
        throw 1;
      } catch (int) {
      }
    }
    if (c.poison_delegate)
      testing::poison_delegate_lock(f.lock);
    EXPECT_EQ(selection_in_effect(f.lock), c.in_effect);
    EXPECT_EQ(logs.With("No selection in effect, need not show").size(),
              c.in_effect ? 0u : 1u);
  }
}

TEST(PickerDelegateTest, PerApplicationSwitchNeedsAMatchingName) {
  struct Case {
    bool enable;
    const char* name;
  } cases[] = {{false, "gedit"}, {true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelegateFixture f;
    f.store->values["disable_app_list"] =
        R"([{"app_name":"gedit","process_name":"gedit","process_id":0}])";
    base::json::JsonValue before = check_select_text_status(f.lock, nullptr);
    const std::string stored = f.store->values["disable_app_list"];
    EXPECT_EQ(
        enable_select_text(f.lock, nullptr, false, c.enable, c.name, false),
        c.enable);
    EXPECT_EQ(f.store->values["disable_app_list"], stored);
  }
}

TEST(PickerDelegateTest, StatusInitialisesOnceAndReportsTheStore) {
  DelegateFixture f;
  f.store->values["status"] =
      R"({"enable":true,"enable_history":true,"app_start_time":2})";
  f.store->values["disable_app_list"] =
      R"([{"app_name":"a","process_name":"a","process_id":0},)"
      R"({"app_name":"b","process_name":"b","process_id":9}])";
  EXPECT_FALSE(f.initialized());
  base::json::JsonValue status = check_select_text_status(f.lock, nullptr);
  EXPECT_TRUE(f.initialized());
  EXPECT_EQ(status["code"].AsUInt64(), 0u);
  const base::json::JsonValue& data = status["data"];
  EXPECT_TRUE(data["is_enable"].AsBoolean());
  EXPECT_TRUE(data["enabled_history"].AsBoolean());
  EXPECT_EQ(data["app_start_time"].AsInteger(), 3);
  ASSERT_EQ(data["block_app_list"].Size(), 1u);
  EXPECT_EQ(data["block_app_list"][0]["app_name"].AsString(), "a");
  ASSERT_EQ(data["block_once_app_list"].Size(), 1u);
  EXPECT_TRUE(data["is_open_accessibility"].AsBoolean());
  // Initialised once: the start counter does not move again.
  status = check_select_text_status(f.lock, nullptr);
  EXPECT_EQ(status["data"]["app_start_time"].AsInteger(), 3);
}

TEST(PickerDelegateTest, APoisonedLockAnswersTheFailureRecord) {
  tavelin::testing::LogLines logs;
  DelegateFixture f;
  testing::poison_delegate_lock(f.lock);
  base::json::JsonValue status = check_select_text_status(f.lock, nullptr);
  EXPECT_EQ(status["code"].AsUInt64(), 1u);
  EXPECT_EQ(status["message"].AsString(), "Failed to lock PickerDelegate");
  EXPECT_FALSE(status["data"]["is_open_accessibility"].AsBoolean());
  EXPECT_EQ(status["data"]["block_app_list"].Size(), 0u);
  select_text_startup(f.lock, nullptr);
  EXPECT_EQ(logs.With("Failed to acquire PickerDelegate lock during startup: ")
                .size(),
            1u);
}

TEST(PickerDelegateTest, ShutdownWhileNothingRunsStillUninitialises) {
  tavelin::testing::LogLines logs;
  DelegateFixture f;
  select_text_startup(f.lock, nullptr);
  EXPECT_TRUE(f.initialized());
  select_text_shutdown(f.lock);
  EXPECT_FALSE(f.initialized());
  EXPECT_EQ(
      logs.With("Attempted to stop text picker that was not running").size(),
      1u);
  EXPECT_EQ(logs.With("Select text service stopped successfully").size(), 1u);
  auto guard = f.lock.lock();
  ShellResult<void> started = start_text_picker(**guard);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "text picker not inited!");
}

TEST(PickerDelegateTest, UninitialisingTakesBackTheMouseCallback) {
  tavelin::testing::LogLines logs;
  // Declared first: the manager gives its callback back when it goes.
  MouseHook hook(nullptr);
  DelegateFixture f;
  {
    auto guard = f.lock.lock();
    PickerDelegate& d = **guard;
    PickerManagerEnv env;
    env.process_alive = [](const std::string&, uint32_t) { return true; };
    env.mouse_hook = &hook;
    d.manager = std::make_unique<PickerManager>(
        d.picker->impl(), d.picker, std::make_unique<MemoryStore>(), env);
    // Twice round: a second start must not leave the first callback behind.
    for (int round = 0; round < 2; ++round) {
      init_text_picker(d, nullptr);
      ASSERT_TRUE(d.initialized);
      uninit_text_picker(d);
      ASSERT_FALSE(d.initialized);
    }
  }
  EXPECT_EQ(logs.With("Removing callback with id: 1").size(), 1u);
  EXPECT_EQ(logs.With("Removing callback with id: 2").size(), 1u);
}

TEST(PickerDelegateTest, SelectedTextIsMaskedInTheCommandsLog) {
  tavelin::testing::LogLines logs;
  DelegateFixture f;
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("pick_id", 3);
  data.SetJsonObject("text", "my bank password");
  notify_selected_text(f.lock, data);
  EXPECT_EQ(logs.With("notify_selected_text: ").size(), 1u);
  EXPECT_TRUE(logs.With("bank password").empty());
}

// What the delayed display showed, by release point.
class ShownBars {
 public:
  ShownBars() {
    testing::set_bar_shower([this](const PickerPositionParams& params) {
      std::lock_guard<std::mutex> lock(mutex_);
      shown_.push_back(params.release_pos ? params.release_pos->x : -1);
      changed_.notify_all();
    });
  }
  ~ShownBars() { testing::set_bar_shower(nullptr); }
  // Waits for `n` shows, then a further `settle` for any that should not
  // come.
  std::vector<int32_t> After(size_t n, std::chrono::milliseconds settle) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return shown_.size() >= n; });
    lock.unlock();
    std::this_thread::sleep_for(settle);
    lock.lock();
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> shown_;
};

base::json::JsonValue bar_params(int32_t release_x, uint64_t target_time) {
  base::json::JsonValue params(base::json::kJsonObject);
  params.SetJsonObject("press_pos", point_to_json(Point{10, 10}));
  params.SetJsonObject("release_pos", point_to_json(Point{release_x, 40}));
  params.SetJsonObject("target_time", target_time);
  return params;
}

void set_submitted(DelegateFixture& f, bool submitted) {
  auto& data = (*f.lock.lock())->picker->impl()->picker_data();
  (*data.lock())->set_submitted(submitted);
}

// A newer request replaces a display still waiting: within the first's
// target time only the second shows.
TEST(PickerDelegateTest, ANewerBarRequestReplacesThePendingOne) {
  ShownBars bars;
  DelegateFixture f;
  set_submitted(f, true);
  show_picker_bar_window(f.lock, true, bar_params(1, 300));
  show_picker_bar_window(f.lock, true, bar_params(2, 0));
  EXPECT_EQ(bars.After(1, std::chrono::milliseconds(500)),
            std::vector<int32_t>{2});
}

// A display waits for its target time and shows only a selection still in
// effect then.
TEST(PickerDelegateTest, TheDelayedDisplayShowsOnlyASelectionStillInEffect) {
  struct Case {
    const char* name;
    bool submitted_at_request;
    bool cleared_during_wait;
    const char* params_json;  // null: readable parameters
    size_t shows;
    const char* log;
  } cases[] = {
      {"in effect", true, false, nullptr, 1, "target time: 150"},
      {"cleared while waiting", true, true, nullptr, 0, "target time: 150"},
      {"nothing in effect", false, false, nullptr, 0,
       "No selection in effect, need not show"},
      {"unreadable parameters", true, false, R"({"press_pos":"x"})", 0,
       "show_picker_bar_window: params is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavelin::testing::LogLines logs;
    ShownBars bars;
    DelegateFixture f;
    set_submitted(f, c.submitted_at_request);
    base::json::JsonValue params = bar_params(7, 150);
    if (c.params_json) {
      ASSERT_EQ(params.ParseFromJson(c.params_json, strlen(c.params_json)),
                base::json::kJsonParseOk);
    }
    show_picker_bar_window(f.lock, true, params);
    if (c.cleared_during_wait)
      set_submitted(f, false);
    EXPECT_EQ(bars.After(c.shows, std::chrono::milliseconds(350)).size(),
              c.shows);
    EXPECT_FALSE(logs.With(c.log).empty());
  }
}

TEST(PickerDelegateTest, NotePlacementAnswersAndItsFallbacks) {
  struct Case {
    const char* name;
    bool poison;
    bool is_show;
    const char* params_json;
    const char* answer;
  } cases[] = {
      {"lock poisoned", true, true, "{}",
       R"({"code":1,"message":"","data":{}})"},
      {"hide", false, false, "{}", R"({"code":0,"message":"","data":{}})"},
      {"unreadable params, no tool bar", false, true, R"({"press_pos":1})",
       R"({"code":0,"message":"","data":{"grow":"down"}})"},
      {"params, no tool bar", false, true,
       R"({"press_pos":{"x":1,"y":2},"release_pos":{"x":3,"y":4}})",
       R"({"code":0,"message":"","data":{"grow":"down"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelegateFixture f;
    if (c.poison)
      testing::poison_delegate_lock(f.lock);
    base::json::JsonValue params;
    ASSERT_EQ(params.ParseFromJson(c.params_json, strlen(c.params_json)),
              base::json::kJsonParseOk);
    base::json::JsonValue answer =
        adjust_note_position(f.lock, nullptr, c.is_show, params);
    base::json::JsonValue expected;
    ASSERT_EQ(expected.ParseFromJson(c.answer, strlen(c.answer)),
              base::json::kJsonParseOk);
    EXPECT_EQ(answer.ToCompactString(), expected.ToCompactString());
    // Placing the note initialises the picker, as the status does.
    if (!c.poison) {
      EXPECT_TRUE(f.initialized());
    }
  }
}

// Showing the note without the focus tells the picker; a broken lock only
// costs that step.
TEST(PickerDelegateTest, AnUnfocusedNoteMarksThePickerWindowShown) {
  tavelin::testing::LogLines logs;
  DelegateFixture f;
  show_picker_note_window(f.lock, true, false);
  EXPECT_EQ(logs.With("do_notify_event: picker_window_show").size(), 1u);
  show_picker_note_window(f.lock, true, true);
  EXPECT_EQ(logs.With("do_notify_event: picker_window_show").size(), 1u);
  testing::poison_delegate_lock(f.lock);
  show_picker_note_window(f.lock, true, false);
  EXPECT_EQ(logs.With("Failed to acquire PickerDelegate lock: ").size(), 1u);
}

// The user's own Ctrl+C after a selection: copied again only for a round
// the clipboard road finished (status, method) within the last second, or
// for a newer round in the same window.
TEST(PickerWindowsTest, TheUsersCtrlCIsCopiedAgainOnlyForAFreshCopyRound) {
  struct Case {
    const char* name;
    uint8_t status;
    uint8_t method;
    uint32_t age_ms;           // since the release
    bool newer_round;          // a later round than the selection
    int64_t newer_round_hwnd;  // its press window
    const char* log;           // the deciding line
    bool copies;
  } cases[] = {
      {"fresh copy round", 3, 2, 100, false, 0, "copy start", true},
      {"failed copy round", 2, 2, 100, false, 0, "copy start", true},
      {"status unset", 1, 2, 100, false, 0, "result not match: 1", false},
      {"automation road", 3, 1, 100, false, 0, "mode not match: 1", false},
      // The logged age is measured when the key is handled, so a loaded
      // machine may add a millisecond or two: the line only starts alike.
      {"too old", 3, 2, 1500, false, 0, "time not match: 1", false},
      {"newer round, same window", 1, 1, 100, true, 77, "is same window: 77",
       true},
      {"newer round, other window", 3, 2, 100, true, 78, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavelin::testing::LogLines logs;
    auto picker = PickerWindows::create(PickerWindows::Parts{}, nullptr);
    PickDataItem selected;
    selected.id = 10;
    selected.status = c.status;
    selected.method = c.method;
    selected.records[PickKind::kPress].app.win_info.hwnd = 77;
    selected.records[PickKind::kRelease].time = now_millis32() - c.age_ms;
    {
      auto data = picker->impl()->picker_data().lock();
      (*data)->last_selected() = selected;
      if (c.newer_round) {
        PickDataItem newer = selected;
        newer.id = 11;
        newer.records[PickKind::kPress].app.win_info.hwnd = c.newer_round_hwnd;
        (*data)->last_empty() = newer;
      }
    }
    picker->do_notify_event("picker_ctrl_c_key_pressed", std::nullopt);
    EXPECT_EQ(!logs.With("copy start").empty(), c.copies);
    if (c.log) {
      EXPECT_FALSE(logs.With(c.log).empty());
    }
    for (const std::string& line : logs.With("time not match: ")) {
      const auto age = std::stoul(line.substr(line.rfind(": ") + 2));
      EXPECT_GE(age, c.age_ms);
      EXPECT_LT(age, c.age_ms + 1000);
    }
  }
}

}  // namespace
}  // namespace tavelin::text_marker
