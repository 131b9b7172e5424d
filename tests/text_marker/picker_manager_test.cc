#include "text_marker/picker_manager_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text_marker/picker_manager_impl_helper.h"
#include "util/core_test_support.h"

namespace tavelin::text_marker {
namespace {

// A desktop whose foreground window and captured text the test sets; it
// records the capture requests the manager makes.
class ScriptedHandler : public PickerHandler {
 public:
  void prepare_thread() override {}
  void uninit_thread() override {}
  void after_mouse_press() override {}
  std::optional<std::string> icon_path(const std::string&) override {
    return std::nullopt;
  }
  std::optional<AppInfo> foreground_app() override { return app; }
  std::pair<bool, uint64_t> cursor_handle() override { return {true, 7}; }
  SelectedTextResult get_selected_text(
      const SelectedTextRequest& request) override {
    requests.push_back(request);
    return result;
  }
  bool text_cursor_shown() override { return true; }
  void on_submit() override {}
  void set_window_shown(bool) override {}
  void do_notify_event(const std::string& name,
                       const std::optional<base::json::JsonValue>&) override {
    events.push_back(name);
  }

  std::optional<AppInfo> app;
  SelectedTextResult result;
  std::vector<SelectedTextRequest> requests;
  std::vector<std::string> events;
};

class RecordingTasks : public PickerMainTasks {
 public:
  void emit_picker_selection(AppHandle, PickerSelection selection) override {
    selections.push_back(std::move(selection));
  }
  void emit_pick_in_app(AppHandle, bool, int64_t, uint64_t id) override {
    in_app_picks.push_back(id);
  }
  void emit_note_mouseup(AppHandle, int64_t) override {}
  void apply_hide_rule_at(AppHandle, int32_t, int32_t, bool, bool) override {}
  void subscribe_model_config(AppHandle,
                              std::weak_ptr<PickerManagerImpl>) override {}
  void load_app_list(AppHandle, std::weak_ptr<PickerManagerImpl>) override {}
  void unsubscribe_model_config(AppHandle) override {}

  std::vector<PickerSelection> selections;
  std::vector<uint64_t> in_app_picks;
};

AppInfo Editor() {
  AppInfo app;
  app.app_name = "gedit";
  app.process_name = "gedit";
  app.process_id = 4242;
  app.win_info.hwnd = 0x1200001;
  app.win_info.win_rect = {0, 0, 800, 600};
  app.win_info.client_rect = {0, 30, 800, 570};
  return app;
}

struct Fixture {
  Fixture() {
    handler->app = Editor();
    handler->result.text = "selected words";
    handler->result.method = GetTextMethod::kAutomation;
    handler->result.status = GetTextStatus::kSuccess;
    picker = std::make_shared<PickerManagerImpl>(
        handler, tasks, [this] { return now; });
    static int fake_app;
    picker->init(reinterpret_cast<AppHandle>(&fake_app));
  }
  // Press at `from`, `millis` later release at `to`.
  void Gesture(Point from, Point to, uint32_t millis) {
    picker->on_press(from.x, from.y);
    now += millis;
    picker->on_release(to.x, to.y);
    now += 1000;  // keeps the next gesture apart from this one
  }
  std::shared_ptr<ScriptedHandler> handler =
      std::make_shared<ScriptedHandler>();
  std::shared_ptr<RecordingTasks> tasks = std::make_shared<RecordingTasks>();
  std::shared_ptr<PickerManagerImpl> picker;
  uint32_t now = 1'000'000;
};

TEST(PickerManagerTest, OnlyDragsAndDoubleClicksAreCaptured) {
  struct Case {
    const char* name;
    Point to;
    uint32_t millis;
    bool captured;
  } cases[] = {
      {"101 ms, 21 px across", {121, 100}, 101, true},
      {"100 ms, 21 px across", {121, 100}, 100, false},
      {"3 px across, 6 px down", {103, 106}, 200, true},
      {"3 px across, 5 px down", {103, 105}, 200, false},
      {"6 px up", {100, 94}, 200, true},
      {"still click", {100, 100}, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines logs;
    Fixture f;
    f.Gesture({100, 100}, c.to, c.millis);
    EXPECT_EQ(f.handler->requests.size(), c.captured ? 1u : 0u);
    EXPECT_EQ(f.tasks->selections.size(), c.captured ? 1u : 0u);
    EXPECT_EQ(logs.With("start to text picking: ").size(),
              c.captured ? 1u : 0u);
  }
}

TEST(PickerManagerTest, DoubleClickWithinPlaceAndTimeIsCapturedLater) {
  Fixture f;
  f.picker->on_press(100, 100);
  f.now += 50;
  f.picker->on_release(100, 100);
  f.now += 100;
  f.picker->on_press(103, 100);
  f.now += 50;
  f.picker->on_release(103, 100);
  ASSERT_EQ(f.tasks->selections.size(), 1u);
  // Shown once the rest of the double-click interval has passed.
  EXPECT_EQ(f.tasks->selections[0].delay_ms, 0u);
  EXPECT_EQ(f.handler->requests.size(), 1u);
}

TEST(PickerManagerTest, ReleaseRulesBlockTheCapture) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    const char* log;
  } cases[] = {
      {"full screen",
       [](Fixture& f) { f.handler->app->is_full_screen = true; },
       "app in full screen: gedit"},
      {"press on the title bar",
       [](Fixture& f) {
         f.picker->on_press(100, 10);
         f.now += 200;
         f.picker->on_release(160, 200);
       },
       "press in nclient area"},
      {"disabled once",
       [](Fixture& f) {
         ASSERT_TRUE(f.picker->set_disable_once("gedit", 4242, false));
       },
       "blocked selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines logs;
    Fixture f;
    c.arrange(f);
    if (f.tasks->selections.empty() && f.handler->requests.empty() &&
        logs.With(c.log).empty())
      f.Gesture({100, 100}, {160, 200}, 200);
    EXPECT_TRUE(f.handler->requests.empty());
    EXPECT_TRUE(f.tasks->selections.empty());
    EXPECT_FALSE(logs.With(c.log).empty());
  }
}

TEST(PickerManagerTest, MovedWindowIsBlocked) {
  testing::LogLines logs;
  Fixture f;
  f.picker->on_press(100, 100);
  f.handler->app->win_info.win_rect.left = 40;
  f.now += 200;
  f.picker->on_release(160, 200);
  EXPECT_TRUE(f.handler->requests.empty());
  EXPECT_EQ(logs.With("foreground app is moved").size(), 1u);
}

TEST(PickerManagerTest, FullScreenNotBlockListLetsTheCaptureRun) {
  Fixture f;
  f.handler->app->is_full_screen = true;
  {
    auto config = f.picker->picker_config().lock();
    ASSERT_TRUE(config);
    add_default_app_list(**config, "not_block", {"gedit"});
  }
  f.Gesture({100, 100}, {160, 200}, 200);
  EXPECT_EQ(f.tasks->selections.size(), 1u);
}

TEST(PickerManagerTest, DragInOwnWindowAsksThePageInsteadOfShowing) {
  Fixture f;
  {
    auto config = f.picker->picker_config().lock();
    ASSERT_TRUE(config);
    add_default_app_list(**config, "self_app", {"gedit"});
  }
  f.Gesture({100, 100}, {160, 200}, 200);
  EXPECT_TRUE(f.tasks->selections.empty());
  ASSERT_EQ(f.tasks->in_app_picks.size(), 1u);
  EXPECT_GT(f.tasks->in_app_picks[0], 0u);
}

TEST(PickerManagerTest, CapturedSelectionCarriesTextAndPositions) {
  Fixture f;
  f.Gesture({100, 100}, {160, 200}, 200);
  ASSERT_EQ(f.tasks->selections.size(), 1u);
  const PickerSelection& shown = f.tasks->selections[0];
  EXPECT_EQ(shown.text, "selected words");
  EXPECT_EQ(shown.press_pos, (Point{100, 100}));
  EXPECT_EQ(shown.release_pos, (Point{160, 200}));
  EXPECT_EQ(shown.press_hwnd, 0x1200001);
  ASSERT_EQ(f.handler->requests.size(), 1u);
  EXPECT_EQ(f.handler->requests[0].window, 0x1200001);
  EXPECT_EQ(f.handler->requests[0].app_name, "gedit");
}

TEST(PickerManagerTest, PageReadyShowsTheLastSelectionOnce) {
  Fixture f;
  f.Gesture({100, 100}, {160, 200}, 200);
  ASSERT_EQ(f.tasks->selections.size(), 1u);
  base::json::JsonValue ready(base::json::kJsonObject);
  ready.SetJsonObject("value", true);
  f.picker->notify_event("picker_page_ready", ready);
  f.picker->notify_event("picker_page_ready", ready);
  EXPECT_EQ(f.tasks->selections.size(), 2u);
  EXPECT_EQ(f.handler->events.size(), 2u);  // both forwarded
}

TEST(PickerManagerTest, PageEventLogsNeverCarryTheSelectedText) {
  testing::LogLines logs;
  Fixture f;
  base::json::JsonValue value(base::json::kJsonObject);
  value.SetJsonObject("pick_id", 1);
  value.SetJsonObject("text", "secret passphrase");
  f.picker->notify_event("picker_selected_text", value);
  EXPECT_FALSE(logs.With("notify_event, name: picker_selected_text").empty());
  EXPECT_TRUE(logs.With("secret passphrase").empty());
}

TEST(PickerManagerTest, DisableCurrentAppKeepsOrDropsTheProcess) {
  for (bool once : {true, false}) {
    SCOPED_TRACE(once);
    Fixture f;
    f.Gesture({100, 100}, {160, 200}, 200);
    auto app = f.picker->disable_current_app(once);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->process_id, once ? 4242u : 0u);
    f.handler->requests.clear();
    f.Gesture({100, 100}, {160, 200}, 200);
    EXPECT_TRUE(f.handler->requests.empty());
  }
}

TEST(PickerManagerHelperTest, ReportedAddressesLoseQueryAndFragment) {
  struct Case {
    const char* url;
    const char* sent;
  } cases[] = {
      {"https://mail.example/inbox?token=abc", "https://mail.example/inbox"},
      {"https://docs.example/a#access_token=x", "https://docs.example/a"},
      {"https://x.example/p?q=1#f", "https://x.example/p"},
      {"https://plain.example/", "https://plain.example/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    testing::LogLines logs;
    SelectedTextResult result;
    result.url = c.url;
    AppInfo app = Editor();
    const bridge::AnalyticsParams params = text_picking_params(app, result, 1);
    EXPECT_EQ(params[7], (std::pair<std::string, std::string>{"MV71", c.sent}));
    report_text_picking(app, result, 1);
    EXPECT_EQ(logs.With("website url :" + std::string(c.sent)).size(), 1u);
    EXPECT_TRUE(logs.With("token").empty());
  }
}

TEST(PickerManagerHelperTest, AbortedCaptureReportsItsCodes) {
  SelectedTextResult result;
  result.status = GetTextStatus::kAbort;
  const bridge::AnalyticsParams params = text_picking_params(Editor(), result, -1);
  EXPECT_EQ(params[4].second, "3");
  EXPECT_EQ(params[5].second, "-1");
  EXPECT_EQ(params[6].second, "-1");
}

TEST(PickerManagerHelperTest, SelectionAreaNeedsOnePixelOnOneSide) {
  EXPECT_TRUE(is_selection_area_valid({0, 0, 0.5, 300}));
  EXPECT_TRUE(is_selection_area_valid({0, 0, 1.0, 0.2}));
  EXPECT_FALSE(is_selection_area_valid({0, 0, 0.5, 0.5}));
}

TEST(PickerManagerHelperTest, ModelListMustBeAStringMember) {
  util::PoisonedLock<PickerConfig> config;
  {
    auto guard = config.lock();
    add_default_app_list(**guard, "block", {"keep.exe"});
  }
  for (const char* text :
       {R"({"other": ""})", R"({"app_list": 3})", "not json", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(apply_model_app_list(config, text));
    auto guard = config.lock();
    EXPECT_TRUE(get_app_filters(**guard, "keep.exe", "block"));
  }
  EXPECT_EQ(apply_model_app_list(config, R"({"other": ""})").error().text(),
            "Invalid key");
  EXPECT_TRUE(apply_model_app_list(config, R"({"app_list": ""})"));
}

}  // namespace
}  // namespace tavelin::text_marker
