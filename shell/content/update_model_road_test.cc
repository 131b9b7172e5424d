// The update model road: the callbacks of the "kUpdate" events against a
// road of the test's own, the initialisation and the subscriptions without a
// library, and the whole road against the stand-in library's recording
// "kUpdate" (its method 50 fires the events the tests name).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/biz_model.h"
#include "bridge/bridge_test_support.h"
#include "bridge/kevda_functions.h"
#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "content/updater.h"
#include "path/path.h"
#include "tavelin/build_info.h"
#include "util/core_test_support.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"

namespace tavelin::content {
namespace {

const auto* const kDisplay = webshell::testing::AddDisplayEnvironment();

using base::json::JsonValue;
using Params = bridge::AnalyticsParams;
using tavelin::testing::LogLines;

struct Reported {
  std::string code;
  Params params;
  bool operator==(const Reported&) const = default;
};

// A road over flags of its own that records what reaches the pages and the
// reports. Its lists are written from the main thread and read by the test.
class RecordingRoad {
 public:
  RecordingRoad() : road_(std::make_shared<UpdateModelRoad>()) {
    road_->kevda_update_ability = &ability;
    road_->wait_for_ability_change = &wait;
    road_->notify_upgrade_failure = &notify;
    road_->notify_ability_changed = [this] { ++ability_notices; };
    road_->emit_upgrade_event = [this](const update_tasks::UpgradeInfo& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      emitted_.push_back(info);
    };
    road_->notify_upgrade_failed = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_.push_back(text);
    };
    road_->emit_check_failed = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      checks_failed_.push_back(text);
    };
    road_->report = [this](std::string_view code, Params params) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back({std::string(code), std::move(params)});
    };
  }

  UpdateModelRoad& road() { return *road_; }
  std::shared_ptr<const UpdateModelRoad> shared() const { return road_; }

  std::vector<update_tasks::UpgradeInfo> emitted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> checks_failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_failed_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::vector<Reported> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  std::atomic<bool> ability{false};
  std::atomic<bool> wait{true};
  std::atomic<bool> notify{false};
  std::atomic<int> ability_notices{0};

 private:
  std::shared_ptr<UpdateModelRoad> road_;
  mutable std::mutex mutex_;
  std::vector<update_tasks::UpgradeInfo> emitted_;
  std::vector<std::string> checks_failed_;
  std::vector<std::string> failures_;
  std::vector<Reported> reports_;
};

ShellResult<std::string> Payload(const std::string& text) {
  return text;
}
ShellResult<std::string> BridgeFailure() {
  return ShellError::OperationFailed("string encode type");
}

TEST(UpdateModelEventsTest, ACheckThatFoundAnUpdateReachesThePages) {
  RecordingRoad r;
  on_check_update_result(
      r.road(), Payload(R"({"success":true,"policy":"2","version":"1.2.3"})"));
  ASSERT_EQ(r.emitted().size(), 1u);
  const update_tasks::UpgradeInfo info = r.emitted()[0];
  EXPECT_EQ(info.update_type, "0");
  EXPECT_EQ(info.update_policy, "2");
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.main_description, "");
  EXPECT_EQ(info.description, "");
  EXPECT_EQ(info.positive_text, "");
  EXPECT_EQ(info.negative_text, "");
  EXPECT_TRUE(info.show_version);
  // The policy and version go to the reports as JSON texts, quotation marks
  // and all.
  EXPECT_EQ(
      r.reports(),
      (std::vector<Reported>{
          {"check_update_success", {{"MV505", "plugin"}}},
          {"start_download_update",
           {{"MV505", "plugin"}, {"MV502", "\"2\""}, {"MV503", "\"1.2.3\""}}},
          {"trigger_update_event",
           {{"MV505", "plugin"},
            {"MV502", "\"2\""},
            {"MV503", "\"1.2.3\""},
            {"MV501", "false"}}},
      }));

  // On the model road, with failures shown, and with values that are not
  // strings: the page sees empty texts, the reports the values as they came.
  r.ability = true;
  r.notify = true;
  on_check_update_result(
      r.road(),
      Payload(
          R"({"success":true,"policy":3,"update_text":"New","update_sub_text":"Fixes"})"));
  ASSERT_EQ(r.emitted().size(), 2u);
  EXPECT_EQ(r.emitted()[1].update_policy, "");
  EXPECT_EQ(r.emitted()[1].version, "");
  EXPECT_EQ(r.emitted()[1].main_description, "New");
  EXPECT_EQ(r.emitted()[1].description, "Fixes");
  EXPECT_EQ(r.reports().back(), (Reported{"trigger_update_event",
                                          {{"MV505", "kevda"},
                                           {"MV502", "3"},
                                           {"MV503", "null"},
                                           {"MV501", "true"}}}));
}

// The page that asked hears the end of its check and why, with nothing
// offered.
TEST(UpdateModelEventsTest, AFailedCheckIsReportedAndOffersNothing) {
  const struct {
    ShellResult<std::string> payload;
    std::string mv504;
  } cases[] = {
      {Payload(R"({"success":false,"error_message":"no network"})"),
       "no network"},
      {Payload(R"({"error_message":7})"), ""},
      {Payload(R"({"success":"true"})"), ""},
      {Payload(R"({"success":1})"), ""},
      {Payload("not json"), ""},
      {Payload(""), ""},
      {BridgeFailure(), ""},
  };
  for (const auto& c : cases) {
    RecordingRoad r;
    r.notify = true;
    on_check_update_result(r.road(), c.payload);
    EXPECT_TRUE(r.emitted().empty());
    EXPECT_EQ(r.checks_failed(),
              std::vector<std::string>{c.mv504.empty() ? kUnreadableCheckText
                                                       : c.mv504});
    EXPECT_TRUE(r.failures().empty());
    EXPECT_EQ(
        r.reports(),
        (std::vector<Reported>{{"check_update_failed",
                                {{"MV504", c.mv504}, {"MV505", "plugin"}}}}))
        << (c.payload.ok() ? c.payload.value() : "bridge failure");
  }
}

TEST(UpdateModelEventsTest, DownloadOutcomes) {
  const struct {
    ShellResult<std::string> payload;
    std::vector<Reported> reports;
    std::vector<std::string> failures;
  } cases[] = {
      // The texts of the last successful check (below) name the download.
      {Payload(R"({"result":1,"path":"/tmp/x"})"),
       {{"download_success",
         {{"MV502", "\"1\""}, {"MV503", "\"3.0.0\""}, {"MV505", "plugin"}}}},
       {}},
      {Payload(R"({"result":3})"),
       {{"download_update_failed",
         {{"MV504", R"({"result":3})"}, {"MV505", "plugin"}}}},
       {"download failed:3"}},
      {Payload(R"({"result":-2})"),
       {{"download_update_failed",
         {{"MV504", R"({"result":-2})"}, {"MV505", "plugin"}}}},
       {"download failed:-2"}},
      {Payload(R"({"result":"1"})"), {}, {"Unexpected result value type"}},
      {Payload(R"({"result":1.0})"), {}, {"Unexpected result value type"}},
      {Payload(R"({"result":18446744073709551615})"),
       {},
       {"Unexpected result value type"}},
      {BridgeFailure(), {}, {"Unexpected result value type"}},
  };
  for (const auto& c : cases) {
    RecordingRoad r;
    on_check_update_result(
        r.road(),
        Payload(R"({"success":true,"policy":"1","version":"3.0.0"})"));
    const size_t before = r.reports().size();
    on_update_download_complete(r.road(), c.payload);
    const std::vector<Reported> all = r.reports();
    EXPECT_EQ(std::vector<Reported>(all.begin() + before, all.end()), c.reports)
        << (c.payload.ok() ? c.payload.value() : "bridge failure");
    EXPECT_EQ(r.failures(), c.failures);
  }
}

TEST(UpdateModelEventsTest, OnlyTheFourInstallFailuresReachThePages) {
  const struct {
    std::string payload;
    std::vector<std::string> failures;
  } cases[] = {
      {R"({"policy":"1","update_result":1})", {}},
      {R"({"update_result":2})", {"Privilege elevation error"}},
      {R"({"update_result":3})", {"Extraction error"}},
      {R"({"update_result":4})", {"Download error"}},
      {R"({"update_result":5})", {"Network error"}},
      {R"({"update_result":6})", {}},
      {R"({"update_result":0})", {}},
      {R"({"update_result":-1})", {}},
      {R"({"update_result":"2"})", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    RecordingRoad r;
    on_update_result(r.road(), Payload(c.payload));
    EXPECT_EQ(r.failures(), c.failures) << c.payload;
    EXPECT_TRUE(r.reports().empty());
  }
}

TEST(UpdateModelEventsTest, AbilityEventsChooseTheRoadAndWakeThePluginCheck) {
  RecordingRoad r;
  on_update_ability_change(r.road(), Payload(R"({"ability":1})"));
  EXPECT_TRUE(r.ability);
  EXPECT_TRUE(r.wait);
  EXPECT_EQ(r.ability_notices.load(), 0);

  // Not an integer: the flags stay, the pages may hear of it.
  r.notify = true;
  for (const char* payload :
       {R"({"ability":"1"})", R"({"ability":0.0})", R"({})", "no json"}) {
    on_update_ability_change(r.road(), Payload(payload));
    EXPECT_TRUE(r.ability) << payload;
    EXPECT_TRUE(r.wait) << payload;
  }
  on_update_ability_change(r.road(), BridgeFailure());
  EXPECT_TRUE(r.ability);
  EXPECT_EQ(r.failures(),
            std::vector<std::string>(5, "Unexpected result value type"));
  EXPECT_EQ(r.ability_notices.load(), 0);

  for (const char* payload : {R"({"ability":0})", R"({"ability":2})"}) {
    on_update_ability_change(r.road(), Payload(payload));
    EXPECT_FALSE(r.ability) << payload;
    EXPECT_FALSE(r.wait) << payload;
  }
  EXPECT_EQ(r.ability_notices.load(), 2);
  EXPECT_TRUE(r.emitted().empty());
  EXPECT_TRUE(r.reports().empty());
}

TEST(UpdateModelEventsTest, ProgressIsOnlyLogged) {
  LogLines lines;
  on_update_progress(Payload(R"({"type":2,"progress":40,"status":"x"})"));
  on_update_progress(Payload(R"({"type":"2","progress":4.5})"));
  EXPECT_EQ(lines.With("get update progress").size(), 2u);
  EXPECT_EQ(lines.With("3 get update progress type: 2").size(), 1u);
  EXPECT_EQ(lines.With("3 get update progress progress: 40").size(), 1u);
  EXPECT_EQ(lines.With("5 Unexpected success value type: \"2\"").size(), 1u);
  EXPECT_EQ(lines.With("5 Unexpected success value type: 4.5").size(), 1u);
}

TEST(UpdateModelEventsTest, PayloadFieldsAreReadOrNull) {
  EXPECT_EQ(read_payload_field(R"({"a":"x"})", "a").AsString(), "x");
  EXPECT_TRUE(read_payload_field(R"({"a":1})", "b").IsNull());
  EXPECT_TRUE(read_payload_field("[1]", "a").IsNull());
  EXPECT_TRUE(read_payload_field("{", "a").IsNull());
  EXPECT_TRUE(read_payload_field("", "a").IsNull());
}

// Without a library: the initialisation's failures and the subscriptions'
// order and failures.
TEST(UpdateModelSetupTest, InitialisationFailures) {
  tavelin::testing::PrivateXdgTree tree;
  RecordingRoad r;
  std::optional<UpdaterError> error = init_update_model(r.road(), "");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Display(), "Invalid input: Update URL cannot be empty");

  // A failed call is logged and handed to the pages' notice; the road stays.
  LogLines lines;
  r.ability = true;
  error = init_update_model(r.road(), "https://web.test/q");
  EXPECT_FALSE(error);
  EXPECT_TRUE(r.ability);
  ASSERT_EQ(r.failures().size(), 1u);
  EXPECT_EQ(r.failures()[0].rfind("biz_model_call failed, error ", 0), 0u)
      << r.failures()[0];
  EXPECT_EQ(lines.With("5 " + r.failures()[0]).size(), 1u);
  EXPECT_EQ(
      lines.With("3 biz_model_call, model kUpdate, method 1, params: ").size(),
      1u);

  // At start-up an empty address clears the road; the subscriptions are
  // still made.
  std::vector<uint32_t> events;
  r.road().subscribe = [&](std::string_view, uint32_t event, uint64_t,
                           bridge::BizModelCallback) -> ShellResult<bool> {
    events.push_back(event);
    return true;
  };
  setup_update_model_road(r.shared(), "");
  EXPECT_FALSE(r.ability);
  EXPECT_EQ(lines.With("5 Invalid input: Update URL cannot be empty").size(),
            1u);
  EXPECT_EQ(events, (std::vector<uint32_t>{1, 4, 2, 3, 6}));
}

TEST(UpdateModelSetupTest, FiveSubscriptionsInOrderEachFailureOnItsOwn) {
  LogLines lines;
  RecordingRoad r;
  r.ability = true;
  std::vector<uint32_t> events;
  std::set<uint64_t> tokens;
  r.road().subscribe = [&](std::string_view model, uint32_t event,
                           uint64_t token,
                           bridge::BizModelCallback) -> ShellResult<bool> {
    EXPECT_EQ(model, "kUpdate");
    events.push_back(event);
    tokens.insert(token);
    if (event == 4)
      return ShellError::InitFailed("Get T function");
    if (event == 3)
      return false;  // the library refused it
    return true;
  };
  subscribe_update_model_events(r.shared());
  EXPECT_EQ(events, (std::vector<uint32_t>{1, 4, 2, 3, 6}));
  EXPECT_EQ(tokens.size(), 5u);
  EXPECT_FALSE(r.ability);
  const std::vector<std::string> failed =
      lines.With("5 Failed to setup KEVDA update subscription ");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].find("setup_kevda_download_complete_subscription: "
                           "Initialize failed, operation:Get T function") !=
                std::string::npos,
            true)
      << failed[0];
  EXPECT_NE(failed[1].find("setup_kevda_update_complete_subscription: "),
            std::string::npos)
      << failed[1];

  // All made: the road is left as the ability events set it.
  r.ability = true;
  r.road().subscribe = [](std::string_view, uint32_t, uint64_t,
                          bridge::BizModelCallback) -> ShellResult<bool> {
    return true;
  };
  subscribe_update_model_events(r.shared());
  EXPECT_TRUE(r.ability);
}

// The road against the stand-in library: what method 1 receives, and each
// subscribed event reaching its callback on the main thread.
TEST(UpdateModelBoundTest, InitialisesAndFollowsTheModelsEvents) {
  bridge::testing::RunInChildProcess([] {
    // The shell's lines reach the test's sink, before and after the binding.
    LogLines lines;
    bridge::testing::PrivateTree tree;
    const std::string record = tree.root() + "/calls.txt";
    setenv("SHELL_MODELS_FOR_TEST_ROWS", "kUpdate,kAnalytics", 1);
    setenv("SHELL_MODELS_FOR_TEST_RECORD", record.c_str(), 1);
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.updatemodel";
    std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
    ASSERT_TRUE(app) << error;
    bridge::attach_main_thread_app(app.get());
    ASSERT_TRUE(
        bridge::bind_kevda(tree.Inputs(SHELL_MODELS_LIBRARY_FILE)).ok());
    {
      RecordingRoad r;
      std::vector<uint32_t> events;
      r.road().subscribe = [&](std::string_view model, uint32_t event,
                               uint64_t token,
                               bridge::BizModelCallback callback) {
        events.push_back(event);
        return bridge::subscribe_biz_model_event(model, event, token,
                                                 std::move(callback));
      };
      setup_update_model_road(r.shared(), "https://web.test/q?nonce=a&b=c");
      EXPECT_EQ(events, (std::vector<uint32_t>{1, 4, 2, 3, 6}));
      EXPECT_TRUE(r.failures().empty());

      const std::vector<std::string> inits =
          bridge::testing::RecordedCallsWith(record, "kUpdate 1 ");
      ASSERT_EQ(inits.size(), 1u);
      JsonValue params;
      const std::string text =
          inits[0].substr(std::string("kUpdate 1 ").size());
      ASSERT_EQ(params.ParseFromJson(text, text.size()), 0) << text;
      EXPECT_EQ(params.Size(), 4u);
      EXPECT_EQ(params["cgi_url"].AsString(), "https://web.test/q?nonce=a&b=c");
      EXPECT_EQ(
          params["data_path"].AsString(),
          path::resolve_app_dir(path::AppDirKind::kGlobalDatabase).value());
      EXPECT_EQ(params["temp_path"].AsString(),
                path::resolve_app_dir(path::AppDirKind::kTemp).value());
      EXPECT_EQ(params["app_version"].AsString(), build_info::kAppVersion);

      auto fire = [](int event, const std::string& payload) {
        JsonValue args;
        const std::string text = R"({"count":1,"event":)" +
                                 std::to_string(event) + R"(,"payload":)" +
                                 payload + "}";
        ASSERT_EQ(args.ParseFromJson(text, text.size()), 0);
        ASSERT_TRUE(bridge::biz_model_call_json("kUpdate", 50, args).ok());
      };
      using webshell::testing::RunMainLoopUntil;
      fire(6, R"({"ability":1})");
      EXPECT_TRUE(RunMainLoopUntil([&] { return r.ability.load(); }));
      fire(1, R"({"success":true,"policy":"1","version":"9.9.9"})");
      EXPECT_TRUE(RunMainLoopUntil([&] { return r.emitted().size() == 1; }));
      EXPECT_EQ(r.reports().at(0),
                (Reported{"check_update_success", {{"MV505", "kevda"}}}));
      fire(4, R"({"result":2})");
      fire(3, R"({"update_result":5})");
      EXPECT_TRUE(RunMainLoopUntil([&] { return r.failures().size() == 2; }));
      EXPECT_EQ(r.failures(), (std::vector<std::string>{"download failed:2",
                                                        "Network error"}));
      fire(2, R"({"type":1,"progress":50})");
      fire(6, R"({"ability":0})");
      EXPECT_TRUE(RunMainLoopUntil([&] { return !r.ability.load(); }));
      EXPECT_EQ(r.ability_notices.load(), 1);
      EXPECT_EQ(lines.With("get update progress progress: 50").size(), 1u);
    }
    bridge::shutdown_kevda();
    bridge::attach_main_thread_app(nullptr);
  });
}

}  // namespace
}  // namespace tavelin::content
