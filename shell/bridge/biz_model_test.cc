// The bridge bound to the stand-in library (tests/shell): calls, answers and
// events on GTK's main thread, key-value stores, analytics, view models. Each
// case binds in a child process of its own, with an application on an X
// server of the test's own.
#include "bridge/biz_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_support.h"
#include "bridge/kevda_functions.h"
#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "bridge/zkv.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"

namespace tavelin::bridge {
namespace {

const auto* const kDisplay = webshell::testing::AddDisplayEnvironment();

using base::json::JsonValue;
using testing::LinesWith;
using testing::PrivateTree;
using testing::RunInChildProcess;
using webshell::testing::RunMainLoopUntil;

constexpr char kAllRows[] =
    "kCommon,kBlurWindow,kAnalytics,kSignpost,kWindowState,kUploadLog,kZkv,"
    "kDynamicManager,vm1";

JsonValue Json(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
  return json;
}

// Counts the callbacks that were destroyed: each descriptor's release
// destroys its callback once.
struct ReleaseCounter {
  std::atomic<int> made{0};
  std::atomic<int> released{0};
};
struct Tracker {
  explicit Tracker(ReleaseCounter* counter) : counter(counter) {
    ++counter->made;
  }
  ~Tracker() { ++counter->released; }
  ReleaseCounter* counter;
};

// One child's set-up: the private tree, the stand-ins, an application whose
// main thread is this one, and the bound library.
class BoundStandIns {
 public:
  explicit BoundStandIns(const char* rows = kAllRows) {
    record_ = tree_.root() + "/calls.txt";
    setenv("SHELL_MODELS_FOR_TEST_ROWS", rows, 1);
    setenv("SHELL_MODELS_FOR_TEST_RECORD", record_.c_str(), 1);
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.bridge";
    app_ = webshell::App::Create(options, &error);
    EXPECT_TRUE(app_) << error;
    attach_main_thread_app(app_.get());
    bound_ = bind_kevda(tree_.Inputs(SHELL_MODELS_LIBRARY_FILE));
  }
  ~BoundStandIns() {
    shutdown_kevda();
    attach_main_thread_app(nullptr);
    app_.reset();
  }

  const ShellResult<void>& bound() const { return bound_; }
  webshell::App& app() { return *app_; }
  const PrivateTree& tree() const { return tree_; }

  std::vector<std::string> Calls() const {
    return bridge::testing::RecordedCalls(record_);
  }
  // The calls after the binding's last one.
  std::vector<std::string> CallsAfterBinding() const {
    std::vector<std::string> calls = Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "kBlurWindow 3 null")
        return {calls.begin() + i + 1, calls.end()};
    }
    return {};
  }
  // Waits until a recorded call starts with `prefix`.
  bool WaitForCall(const std::string& prefix) {
    return RunMainLoopUntil([&] {
      for (const std::string& line : Calls()) {
        if (line.rfind(prefix, 0) == 0)
          return true;
      }
      return false;
    });
  }
  // Runs the main loop until what was posted before now has run.
  void Drain() {
    bool reached = false;
    ASSERT_TRUE(post_to_main_thread(FROM_HERE, [&] { reached = true; }));
    ASSERT_TRUE(RunMainLoopUntil([&] { return reached; }));
  }

 private:
  PrivateTree tree_;
  std::string record_;
  std::unique_ptr<webshell::App> app_;
  ShellResult<void> bound_;
};

TEST(BridgeBoundTest, BindingReadsTheStartUpSwitches) {
  RunInChildProcess([] {
    std::string logs;
    {
      BoundStandIns lib;
      ASSERT_TRUE(lib.bound().ok()) << lib.bound().error().Display();
      EXPECT_TRUE(launch_ability_switch_enabled());
      const std::string key =
          R"({"key":"infra.platform.auto_lanch_hide_main_switch"})";
      // Library start-up may call models of its own first.
      std::vector<std::string> calls = lib.Calls();
      calls.erase(calls.begin(),
                  std::find(calls.begin(), calls.end(), "kCommon 9 null"));
      EXPECT_EQ(calls, (std::vector<std::string>{
                           "kCommon 9 null", "kCommon 10 " + key,
                           "kCommon 11 " + key, "kBlurWindow 3 null"}));
      shutdown_kevda();
      logs = lib.tree().ReadLogs();
    }
    const std::vector<std::string> expected = {
        "[trace] cppext init start", "[trace] cppext init end",
        "[trace] ENABLE_BLUR_WINDOW: true"};
    size_t at = 0;
    for (const std::string& text : expected) {
      size_t found = logs.find(text, at);
      ASSERT_NE(found, std::string::npos) << text << "\n" << logs;
      at = found;
    }
  });
}

TEST(BridgeBoundTest, AnswersAndEventsReachTheMainThreadInOrder) {
  RunInChildProcess([] {
    ReleaseCounter counter;
    {
      BoundStandIns lib;
      ASSERT_TRUE(lib.bound().ok()) << lib.bound().error().Display();
      struct Received {
        std::string text;
        bool on_main;
      };
      std::vector<Received> answers;
      constexpr int kCalls = 20;
      // Started from several threads at once, each in its own order.
      std::vector<std::thread> callers;
      std::vector<std::vector<Received>> per_thread(4);
      for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < kCalls; ++i) {
            JsonValue args(base::json::kJsonObject);
            args.SetJsonObject("t", JsonValue(t));
            args.SetJsonObject("i", JsonValue(i));
            auto tracker = std::make_shared<Tracker>(&counter);
            ShellResult<void> started = biz_model_async_call_with_callback(
                "kSignpost", 5, args,
                [&, t, tracker](ShellResult<std::string> result) {
                  ASSERT_TRUE(result.ok());
                  per_thread[t].push_back(
                      {result.value(), lib.app().IsMainThread()});
                });
            EXPECT_TRUE(started.ok());
          }
        });
      }
      for (std::thread& caller : callers)
        caller.join();
      ASSERT_TRUE(RunMainLoopUntil([&] {
        size_t total = 0;
        for (const auto& got : per_thread)
          total += got.size();
        return total == 4 * kCalls;
      }));
      for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < kCalls; ++i) {
          EXPECT_TRUE(per_thread[t][i].on_main);
          EXPECT_EQ(Json(per_thread[t][i].text)["echo"]["i"].AsInteger(), i);
        }
      }

      std::vector<Received> events;
      auto tracker = std::make_shared<Tracker>(&counter);
      auto on_event = [&, tracker](ShellResult<std::string> result) {
        ASSERT_TRUE(result.ok());
        events.push_back({result.value(), lib.app().IsMainThread()});
      };
      ShellResult<bool> subscribed =
          subscribe_biz_model_event("kSignpost", 2, 0, on_event);
      ASSERT_TRUE(subscribed.ok());
      EXPECT_TRUE(subscribed.value());
      ShellResult<bool> twice =
          subscribe_biz_model_event("kSignpost", 2, 0, on_event);
      ASSERT_TRUE(twice.ok());
      EXPECT_FALSE(twice.value());  // the first subscription stays
      tracker.reset();
      ASSERT_TRUE(biz_model_call_json("kSignpost", 50,
                                      Json(R"({"event":2,"count":100})"))
                      .ok());
      ASSERT_TRUE(RunMainLoopUntil([&] { return events.size() == 100; }));
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(events[i].on_main);
        EXPECT_EQ(events[i].text, R"({"seq":)" + std::to_string(i) + "}");
      }
      ShellResult<bool> removed =
          unsubscribe_biz_model_event("kSignpost", 2, 0);
      ASSERT_TRUE(removed.ok());
      EXPECT_TRUE(removed.value());
      ASSERT_TRUE(
          biz_model_call_json("kSignpost", 50, Json(R"({"event":2,"count":5})"))
              .ok());
      lib.Drain();
      EXPECT_EQ(events.size(), 100u);

      // A model the library does not know: refused, descriptor released.
      ShellResult<void> refused = biz_model_async_call_with_callback(
          "kNoSuchModel", 7, JsonValue(),
          [tracker = std::make_shared<Tracker>(&counter)](
              ShellResult<std::string>) { ADD_FAILURE(); });
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().Display(),
                "Result Error: Failed to call async biz model method 7");
      lib.Drain();
    }
    // Every descriptor was released, once (a second release would have been
    // a double free).
    EXPECT_EQ(counter.made.load(), 4 * 20 + 2);
    EXPECT_EQ(counter.released.load(), counter.made.load());
  });
}

// A call the model takes and never answers still gets one answer, the
// failure; a refused one gets none through its callback.
TEST(BridgeBoundTest, CallsTakenWithoutAnAnswerStillGetOne) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok()) << lib.bound().error().Display();
    std::vector<ShellResult<std::string>> dropped;
    ASSERT_TRUE(biz_model_async_call_with_callback(
                    "kSignpost", 5, Json(R"({"drop":true})"),
                    [&](ShellResult<std::string> result) {
                      dropped.push_back(std::move(result));
                    })
                    .ok());
    ASSERT_TRUE(RunMainLoopUntil([&] { return !dropped.empty(); }));
    ASSERT_FALSE(dropped[0].ok());
    EXPECT_EQ(dropped[0].error(),
              ShellError::OperationFailed(
                  "the model let the call go without an answer"));

    // An answered call gets its answer only.
    std::vector<ShellResult<std::string>> answered;
    ASSERT_TRUE(biz_model_async_call_with_callback(
                    "kSignpost", 5, Json(R"({"i":1})"),
                    [&](ShellResult<std::string> result) {
                      answered.push_back(std::move(result));
                    })
                    .ok());
    ASSERT_TRUE(RunMainLoopUntil([&] { return !answered.empty(); }));
    int refused_answers = 0;
    EXPECT_FALSE(biz_model_async_call_with_callback(
                     "kNoSuchModel", 1, JsonValue(),
                     [&](ShellResult<std::string>) { ++refused_answers; })
                     .ok());
    lib.Drain();
    lib.Drain();
    EXPECT_EQ(dropped.size(), 1u);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_TRUE(answered[0].ok());
    EXPECT_EQ(Json(answered[0].value())["echo"]["i"].AsInteger(), 1);
    EXPECT_EQ(refused_answers, 0);
  });
}

TEST(BridgeBoundTest, TextThatIsNotUtf8BecomesAnError) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok());
    std::vector<ShellResult<std::string>> got;
    void* context = new_callback_context(
        [&](ShellResult<std::string> result) { got.push_back(result); });
    std::thread library_thread([context] {
      biz_model_result_callback("plain", context);
      biz_model_result_callback("bad \xc3\x28", context);
      biz_model_result_callback(nullptr, context);
      release_callback_context(context);  // before the posted tasks run
    });
    library_thread.join();
    ASSERT_TRUE(RunMainLoopUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got[0].value(), "plain");
    EXPECT_EQ(got[1].error(),
              ShellError::OperationFailed("string encode type"));
    EXPECT_EQ(got[2].value(), "");
  });
}

TEST(BridgeBoundTest, KeyValueStoresThroughTheModel) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok());
    const std::string path = lib.tree().root() + "/kv/deeper/store";
    ShellResult<uint64_t> store = zkv_create(path);
    ASSERT_TRUE(store.ok()) << store.error().Display();
    EXPECT_EQ(store.value(), 7u);
    EXPECT_TRUE(
        std::filesystem::is_directory(lib.tree().root() + "/kv/deeper"));
    EXPECT_EQ(zkv_get_value(7, "token").value(), "");
    EXPECT_FALSE(zkv_contains(7, "token"));
    ASSERT_TRUE(zkv_set_value(7, "token", R"({"a":"ü"})").ok());
    EXPECT_TRUE(zkv_contains(7, "token"));
    EXPECT_EQ(zkv_get_value(7, "token").value(), R"({"a":"ü"})");
    ASSERT_TRUE(zkv_remove(7, "token").ok());
    EXPECT_FALSE(zkv_contains(7, "token"));
    // A store the model does not take is not reported as stored.
    ShellResult<void> refused = zkv_set_value(7, "refused", "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ShellError::Kind::kOperationFailed);
    EXPECT_TRUE(zkv_close(7).value());

    // A parent that cannot be made.
    std::ofstream(lib.tree().root() + "/file") << "x";
    EXPECT_EQ(zkv_create(lib.tree().root() + "/file/store").error(),
              ShellError::InitFailed(lib.tree().root() + "/file"));
    size_t creations = 0;
    for (const std::string& line : lib.Calls())
      creations += line.rfind("kZkv 1 ", 0) == 0;
    EXPECT_EQ(creations, 1u);  // the refused parent never reached the model
  });
}

TEST(BridgeBoundTest, AnalyticsResourcesAndLogCollection) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok());
    report_analytics_event(0, "OnPageClick", {{"page", "chat"}, {"n", "1"}});
    std::thread other(
        [] { report_analytics_event_on_main("crash_repaired", {}); });
    other.join();
    ASSERT_TRUE(lib.WaitForCall("kAnalytics 3 {\"type\":1"));
    ShellResult<uint64_t> subscription = first_load_handler("web_content_pkg");
    ASSERT_TRUE(subscription.ok()) << subscription.error().Display();
    EXPECT_EQ(subscription.value(), 42u);
    init_log_collect_files();
    ASSERT_TRUE(lib.WaitForCall("kUploadLog 3 "));
    ASSERT_TRUE(biz_model_call_json("kWindowState", 2,
                                    Json(R"({"window_name":"main"})"))
                    .ok());

    const std::vector<std::string> calls = lib.CallsAfterBinding();
    const std::string handler = std::to_string(
        reinterpret_cast<uintptr_t>(&on_dynamic_resource_updated));
    EXPECT_EQ(
        calls,
        (std::vector<std::string>{
            R"(kAnalytics 3 {"type":0,"event_code":"OnPageClick",)"
            R"("properties":{"page":"chat","n":"1"}})",
            R"(kAnalytics 3 {"type":1,"event_code":"crash_repaired",)"
            R"("properties":{}})",
            R"(kDynamicManager 1 {"res_id":"web_content_pkg",)"
            R"("first_load_handler":)" +
                handler + R"(,"update_handler":)" + handler + "}",
            "kUploadLog 3 null", R"(kWindowState 2 {"window_name":"main"})"}));
  });
}

TEST(BridgeBoundTest, ViewModelsFollowTheirWindows) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok());
    ShellResult<uint64_t> first_id = create_view_model("main", 1, 3);
    ShellResult<uint64_t> second_id = create_view_model("main", 1, 3);
    ShellResult<uint64_t> other_id = create_view_model("sysmenu", 1, 3);
    ASSERT_TRUE(first_id.ok() && second_id.ok() && other_id.ok());
    ShellResult<void*> first = view_model_of("main", first_id.value());
    ShellResult<void*> second = view_model_of("main", second_id.value());
    ShellResult<void*> other = view_model_of("sysmenu", other_id.value());
    ASSERT_TRUE(first.ok() && second.ok() && other.ok());
    // A window reaches only its own ids.
    EXPECT_FALSE(view_model_of("sysmenu", first_id.value()).ok());
    EXPECT_FALSE(view_model_of("main", other_id.value()).ok());
    EXPECT_EQ(view_model_count("main"), 2u);
    EXPECT_EQ(create_view_model("main", 999, 3).error(),
              ShellError::NotFound());

    for (int state : {1, 2, 3}) {
      pass_page_lifecycle("main", state);
      const std::string params =
          R"({"conversation_id":"c","msg_id":"m","message":"s)" +
          std::to_string(state) + R"(","timestamp":1})";
      for (void* handle : {first.value(), second.value()})
        ASSERT_TRUE(kevda_view_model_handle(handle, 0, params.c_str()).ok());
    }
    // The other window's view model still has the state it was made with.
    ASSERT_TRUE(
        kevda_view_model_handle(
            other.value(), 0,
            R"({"conversation_id":"c","msg_id":"m","message":"o","timestamp":1})")
            .ok());
    ASSERT_TRUE(lib.WaitForCall(R"(vm1 0 {"message":"o")"));
    std::vector<std::string> sent;
    for (const std::string& line : lib.Calls()) {
      if (line.rfind("vm1 0 ", 0) == 0)
        sent.push_back(line.substr(6));
    }
    EXPECT_EQ(sent,
              (std::vector<std::string>{R"({"message":"s1","page_state":1})",
                                        R"({"message":"s1","page_state":1})",
                                        R"({"message":"s2","page_state":2})",
                                        R"({"message":"s2","page_state":2})",
                                        R"({"message":"s3","page_state":3})",
                                        R"({"message":"s3","page_state":3})",
                                        R"({"message":"o","page_state":3})"}));

    on_window_reloaded_or_destroyed("main");
    EXPECT_EQ(view_model_count("main"), 0u);
    EXPECT_EQ(view_model_count("sysmenu"), 1u);
    EXPECT_FALSE(view_model_of("main", first_id.value()).ok());
    ASSERT_TRUE(RunMainLoopUntil([&] {
      size_t disposed = 0;
      for (const std::string& line : lib.Calls())
        disposed += line.rfind("vm1 -1 ", 0) == 0;
      return disposed == 2;
    }));
    // Released handles are gone from the library: nothing reaches them.
    on_window_reloaded_or_destroyed("main");
    pass_page_lifecycle("main", 1);
    EXPECT_FALSE(kevda_functions()->KEVDAViewModelRelease(first.value()));
    shutdown_kevda();
    const std::string logs = lib.tree().ReadLogs();
    const std::vector<std::string> released =
        LinesWith(logs, "on_window_reloaded_or_destroyed: main");
    ASSERT_EQ(released.size(), 2u) << logs;
    EXPECT_NE(released[0].find("[mod:"), std::string::npos) << released[0];
    EXPECT_TRUE(
        LinesWith(logs, "Removed label should match window label").empty());
  });
}

// A page's subscriptions are its window's: another window can neither take
// nor end them, and they end when the window reloads or closes, with no
// event after that and each callback released once.
TEST(BridgeBoundTest, PageSubscriptionsFollowTheirWindows) {
  RunInChildProcess([] {
    ReleaseCounter counter;
    {
      BoundStandIns lib;
      ASSERT_TRUE(lib.bound().ok());
      std::vector<std::string> main_events, other_events;
      auto tracker = std::make_shared<Tracker>(&counter);
      ShellResult<bool> mine = subscribe_page_event(
          "main", "kSignpost", 2, 11, [&, tracker](ShellResult<std::string> r) {
            main_events.push_back(r.ok() ? r.value() : "error");
          });
      ASSERT_TRUE(mine.ok() && mine.value());
      // Another window's page with the same token.
      ShellResult<bool> taken = subscribe_page_event(
          "sysmenu", "kSignpost", 2, 11,
          [tracker = std::make_shared<Tracker>(&counter)](
              ShellResult<std::string>) { ADD_FAILURE(); });
      ASSERT_FALSE(taken.ok());
      EXPECT_NE(taken.error().Display().find("token"), std::string::npos);
      EXPECT_FALSE(unsubscribe_page_event("sysmenu", "kSignpost", 2, 11).ok());
      ShellResult<bool> theirs = subscribe_page_event(
          "sysmenu", "kSignpost", 2, 12,
          [&, tracker](ShellResult<std::string> r) {
            other_events.push_back(r.ok() ? r.value() : "error");
          });
      ASSERT_TRUE(theirs.ok() && theirs.value());
      tracker.reset();
      EXPECT_EQ(page_subscription_count("main"), 1u);

      ASSERT_TRUE(
          biz_model_call_json("kSignpost", 50, Json(R"({"event":2,"count":3})"))
              .ok());
      ASSERT_TRUE(RunMainLoopUntil(
          [&] { return main_events.size() == 3 && other_events.size() == 3; }));

      on_window_reloaded_or_destroyed("main");
      EXPECT_EQ(page_subscription_count("main"), 0u);
      EXPECT_EQ(page_subscription_count("sysmenu"), 1u);
      ASSERT_TRUE(
          biz_model_call_json("kSignpost", 50, Json(R"({"event":2,"count":2})"))
              .ok());
      ASSERT_TRUE(RunMainLoopUntil([&] { return other_events.size() == 5; }));
      lib.Drain();
      EXPECT_EQ(main_events.size(), 3u);
      // The token is no longer the reloaded window's.
      EXPECT_FALSE(unsubscribe_page_event("main", "kSignpost", 2, 11).ok());
      ShellResult<bool> ended =
          unsubscribe_page_event("sysmenu", "kSignpost", 2, 12);
      ASSERT_TRUE(ended.ok());
      EXPECT_TRUE(ended.value());
      lib.Drain();
    }
    EXPECT_EQ(counter.made.load(), 2);
    EXPECT_EQ(counter.released.load(), counter.made.load());
  });
}

// A page that releases its view model and another window's page that makes
// one: the first window's reload must leave the second's alone, and the
// released id must never reach the library again.
TEST(BridgeBoundTest, ReleasedViewModelIdsStayReleased) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok());
    ShellResult<uint64_t> released = create_view_model("main", 1, 3);
    ASSERT_TRUE(released.ok());
    EXPECT_EQ(release_view_model("main", released.value()).value(), true);
    EXPECT_EQ(view_model_count("main"), 0u);
    // Released once: a second release and every other use are refused here.
    EXPECT_FALSE(release_view_model("main", released.value()).ok());
    EXPECT_FALSE(view_model_of("main", released.value()).ok());

    ShellResult<uint64_t> kept = create_view_model("sysmenu", 1, 3);
    ASSERT_TRUE(kept.ok());
    EXPECT_NE(kept.value(), released.value());
    EXPECT_FALSE(release_view_model("main", kept.value()).ok());
    on_window_reloaded_or_destroyed("main");
    EXPECT_EQ(view_model_count("sysmenu"), 1u);
    ShellResult<void*> handle = view_model_of("sysmenu", kept.value());
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(
        kevda_view_model_handle(
            handle.value(), 0,
            R"({"conversation_id":"c","msg_id":"m","message":"k","timestamp":1})")
            .ok());
    ASSERT_TRUE(lib.WaitForCall(R"(vm1 0 {"message":"k")"));
    EXPECT_EQ(release_view_model("sysmenu", kept.value()).value(), true);
    shutdown_kevda();
    // The library never saw a handle twice.
    EXPECT_TRUE(
        LinesWith(lib.tree().ReadLogs(), "view model not exists!").empty());
  });
}

TEST(BridgeBoundTest, PanicReportsAndClipboardSizes) {
  RunInChildProcess([] {
    BoundStandIns lib;
    ASSERT_TRUE(lib.bound().ok());
    auto panic_files = [&] {
      size_t count = 0;
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(lib.tree().root())) {
        const std::string name = entry.path().filename().string();
        count += name.size() > 10 &&
                 name.compare(name.size() - 10, 10, "_panic.log") == 0;
      }
      return count;
    };
    EXPECT_EQ(
        report_panic(std::string("thread main\0x", 13), "frames", true).error(),
        ShellError::InvalidParam());
    EXPECT_EQ(panic_files(), 0u);
    // Written, whatever the crash agent answers.
    ShellResult<void> reported = report_panic("thread main", "frames", false);
    if (!reported.ok()) {
      EXPECT_EQ(reported.error(), ShellError::InitFailed(""));
    }
    EXPECT_EQ(panic_files(), 1u);
    ShellResult<size_t> size = safe_global_size(nullptr);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size.value(), 0u);
  });
}

}  // namespace
}  // namespace tavelin::bridge
