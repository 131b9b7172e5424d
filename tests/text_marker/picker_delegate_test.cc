#include "text_marker/picker_delegate.h"

#include <gtest/gtest.h>

#include <map>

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

}  // namespace
}  // namespace tavelin::text_marker
