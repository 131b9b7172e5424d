#include "text_marker/picker_manager_impl.h"

#include <map>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text_marker/picker_manager.h"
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
    in_effect_when_told.push_back(InEffect());
  }
  void emit_pick_in_app(AppHandle, bool, int64_t, uint64_t id) override {
    in_app_picks.push_back(id);
    in_effect_when_told.push_back(InEffect());
  }
  void emit_note_mouseup(AppHandle, int64_t) override {}
  void apply_hide_rule_at(AppHandle, int32_t, int32_t, bool, bool, uint32_t)
      override {}
  void subscribe_model_config(AppHandle,
                              std::weak_ptr<PickerManagerImpl>) override {}
  void load_app_list(AppHandle, std::weak_ptr<PickerManagerImpl>) override {}
  void unsubscribe_model_config(AppHandle) override {}
  void make_picker_windows(AppHandle) override {
    window_requests.push_back(selections.size());
  }

  // What a page's answer to the task would find on the main thread: the
  // task may run before the select-text thread goes on.
  bool InEffect() {
    auto alive = picker.lock();
    auto data = alive ? alive->picker_data().lock() : std::nullopt;
    return data && (*data)->submitted();
  }

  std::weak_ptr<PickerManagerImpl> picker;
  std::vector<PickerSelection> selections;
  std::vector<uint64_t> in_app_picks;
  // Per selection or in-app pick handed on, whether its round had ended.
  std::vector<bool> in_effect_when_told;
  // Per request for the tool bar's windows, how many selections had been
  // handed on before it.
  std::vector<size_t> window_requests;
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
    picker = std::make_shared<PickerManagerImpl>(handler, tasks,
                                                 [this] { return now; });
    tasks->picker = picker;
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

// The tool bar's windows are made on first need: asked for at every press,
// ahead of the selection the press may begin; nothing is asked before the
// picker knows its application.
TEST(PickerManagerTest, EveryPressAsksForTheToolBarsWindowsFirst) {
  Fixture f;
  f.picker->on_press(100, 100);
  EXPECT_EQ(f.tasks->window_requests, (std::vector<size_t>{0}));
  f.now += 200;
  f.picker->on_release(160, 200);
  ASSERT_EQ(f.tasks->selections.size(), 1u);
  f.now += 1000;
  f.Gesture({100, 100}, {100, 100}, 200);  // a still click
  EXPECT_EQ(f.tasks->window_requests, (std::vector<size_t>{0, 1}));

  auto tasks = std::make_shared<RecordingTasks>();
  auto bare = std::make_shared<PickerManagerImpl>(f.handler, tasks,
                                                  [&f] { return f.now; });
  bare->on_press(100, 100);
  EXPECT_TRUE(tasks->window_requests.empty());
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
      {"full screen", [](Fixture& f) { f.handler->app->is_full_screen = true; },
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

// The tool bar's page asks to be shown as soon as it hears of a selection,
// and an own window's page answers a pick with its text: both are refused
// unless the round has ended with the selection in effect by then.
TEST(PickerManagerTest, APageIsToldOfASelectionOnlyOnceItIsInEffect) {
  for (const bool own_window : {false, true}) {
    SCOPED_TRACE(own_window ? "in our own window" : "elsewhere");
    Fixture f;
    if (own_window) {
      auto config = f.picker->picker_config().lock();
      ASSERT_TRUE(config);
      add_default_app_list(**config, "self_app", {"gedit"});
    }
    f.Gesture({100, 100}, {160, 200}, 200);
    EXPECT_EQ(f.tasks->selections.size(), own_window ? 0u : 1u);
    EXPECT_EQ(f.tasks->in_app_picks.size(), own_window ? 1u : 0u);
    EXPECT_EQ(f.tasks->in_effect_when_told, std::vector<bool>{true});
  }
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
  const bridge::AnalyticsParams params =
      text_picking_params(Editor(), result, -1);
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

class MapStore : public PickerStore {
 public:
  explicit MapStore(std::map<std::string, std::string>* values)
      : values_(values) {}
  std::string read(const std::string& key) override {
    auto found = values_->find(key);
    return found == values_->end() ? "" : found->second;
  }
  void save(const std::string& key, const std::string& text) override {
    (*values_)[key] = text;
  }

 private:
  std::map<std::string, std::string>* values_;
};

// The manager over a picker whose last selection was made in `app`.
struct ManagerFixture : Fixture {
  explicit ManagerFixture(std::map<std::string, std::string> stored = {})
      : values(std::move(stored)) {
    PickerManagerEnv env;
    env.emit = [this](const std::string& event, base::json::JsonValue payload) {
      events.emplace_back(event, payload);
    };
    env.process_alive = [](const std::string& name, uint32_t) {
      return name != "gone";
    };
    manager = std::make_unique<PickerManager>(
        picker, handler, std::make_unique<MapStore>(&values), env);
  }
  void SelectIn(const std::string& name, uint32_t pid) {
    handler->app->app_name = name;
    handler->app->process_name = name;
    handler->app->process_id = pid;
    Gesture({100, 100}, {160, 200}, 200);
  }
  base::json::JsonValue Stored(const std::string& key) {
    base::json::JsonValue json;
    EXPECT_EQ(json.ParseFromJson(values[key], values[key].size()),
              base::json::kJsonParseOk)
        << values[key];
    return json;
  }
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, base::json::JsonValue>> events;
  std::unique_ptr<PickerManager> manager;
};

std::string ListOf(const std::vector<std::pair<std::string, uint32_t>>& apps) {
  base::json::JsonValue list(base::json::kJsonArray);
  for (const auto& [name, pid] : apps) {
    AppInfo app;
    app.app_name = name;
    app.process_name = name;
    app.process_id = pid;
    list.AddaJsonObject(app_info_to_json(app));
  }
  return list.ToCompactString();
}

TEST(PickerManagerStoreTest, StartReadsAndCountsTheStoredStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    bool enable;
    uint32_t starts;
  } cases[] = {
      {"first start", std::nullopt, false, 0},
      {"fourth start",
       R"({"enable":true,"enable_history":true,"app_start_time":3})", true, 4},
      {"switched off", R"({"enable":false,"app_start_time":0})", false, 1},
      {"damaged status", "{enable", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> stored;
    if (c.status)
      stored["status"] = *c.status;
    ManagerFixture f(stored);
    ASSERT_TRUE(f.manager->start(nullptr));
    EXPECT_EQ(f.manager->enabled(), c.enable);
    base::json::JsonValue status = f.Stored("status");
    EXPECT_EQ(status["app_start_time"].AsUInt64(), c.starts);
    EXPECT_EQ(status["enable"].AsBoolean(), c.enable);
    ASSERT_FALSE(f.events.empty());
    const auto& last = f.events.back();
    EXPECT_EQ(last.first,
              "bridge_api://tavelin_sysmenu_select_text_status_event");
    EXPECT_EQ(last.second["data"]["enable"].AsBoolean(), c.enable);
    EXPECT_TRUE(last.second["data"]["is_open_accessibility"].AsBoolean());
  }
}

TEST(PickerManagerStoreTest, DamagedDisableListStillStartsAndKeepsTheText) {
  ManagerFixture f({{"disable_app_list", "[{\"app_name\": \"ged"},
                    {"status", R"({"enable":true,"app_start_time":1})"}});
  ASSERT_TRUE(f.manager->start(nullptr));
  EXPECT_TRUE(f.manager->enabled());
  EXPECT_TRUE(f.manager->disable_list().empty());
  EXPECT_EQ(f.values["disable_app_list"], "[{\"app_name\": \"ged");
  // The user's next change writes a sound list.
  f.SelectIn("gedit", 4242);
  ASSERT_TRUE(f.manager->disable_app(false));
  EXPECT_EQ(f.Stored("disable_app_list").Size(), 1u);
}

TEST(PickerManagerStoreTest, StartDropsOnceEntriesOfEndedProcesses) {
  ManagerFixture f({{"disable_app_list",
                     ListOf({{"gone", 77}, {"kept", 78}, {"always", 0}})}});
  ASSERT_TRUE(f.manager->start(nullptr));
  base::json::JsonValue list = f.Stored("disable_app_list");
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0]["app_name"].AsString(), "kept");
  const auto& event = f.events.front();
  EXPECT_EQ(event.first,
            "bridge_api://tavelin_sysmenu_disable_app_select_text_event");
  EXPECT_EQ(event.second["data"]["block_app_list"].Size(), 1u);
  EXPECT_EQ(event.second["data"]["block_once_app_list"].Size(), 1u);
  EXPECT_EQ(
      event.second["data"]["block_once_app_list"][0]["app_name"].AsString(),
      "kept");
}

TEST(PickerManagerStoreTest, TheHundredAndFirstAppPushesOutTheOldest) {
  std::vector<std::pair<std::string, uint32_t>> apps;
  for (int i = 0; i < 100; ++i)
    apps.emplace_back("app" + std::to_string(i), 0);
  ManagerFixture f({{"disable_app_list", ListOf(apps)}});
  ASSERT_TRUE(f.manager->start(nullptr));
  f.SelectIn("newcomer", 9);
  ASSERT_TRUE(f.manager->disable_app(false));
  base::json::JsonValue list = f.Stored("disable_app_list");
  ASSERT_EQ(list.Size(), 100u);
  EXPECT_EQ(list[0]["app_name"].AsString(), "app1");
  EXPECT_EQ(list[99]["app_name"].AsString(), "newcomer");
}

TEST(PickerManagerStoreTest, OnceAndAlwaysKeepOneEntry) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->start(nullptr));
  f.SelectIn("gedit", 4242);
  ASSERT_TRUE(f.manager->disable_app(true));
  EXPECT_EQ(f.manager->disable_once_list().size(), 1u);
  ASSERT_TRUE(f.manager->disable_app(false));
  EXPECT_TRUE(f.manager->disable_once_list().empty());
  ASSERT_EQ(f.manager->disable_list().size(), 1u);
  EXPECT_EQ(f.Stored("disable_app_list").Size(), 1u);

  ASSERT_TRUE(f.manager->enable_app("gedit"));
  EXPECT_TRUE(f.manager->disable_list().empty());
  f.handler->requests.clear();
  f.SelectIn("gedit", 4242);
  EXPECT_EQ(f.handler->requests.size(), 1u);  // captured again
}

TEST(PickerManagerStoreTest, ClearingTheOnceListKeepsTheAlwaysEntries) {
  ManagerFixture f(
      {{"disable_app_list", ListOf({{"once", 78}, {"always", 0}})}});
  ASSERT_TRUE(f.manager->start(nullptr));
  f.manager->clear_disable_once_list();
  ASSERT_EQ(f.Stored("disable_app_list").Size(), 1u);
  EXPECT_EQ(f.Stored("disable_app_list")[0]["app_name"].AsString(), "always");
  f.SelectIn("once", 78);
  EXPECT_EQ(f.handler->requests.size(), 1u);
}

}  // namespace
}  // namespace tavelin::text_marker
