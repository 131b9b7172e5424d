// The launch report and the signposts through the recording stand-ins of
// kAnalytics and kSignpost; each case binds in a child process of its own.
#include "launch_report/launch_report.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "cppext/kevda_signpost.h"
#include "window/window_test_support.h"

namespace tavelin::launch_report {
namespace {

using base::json::JsonValue;
using bridge::testing::RunInChildProcess;
using window::testing::ShellHarness;

// The properties of the analytics calls of `code`, in order.
std::vector<JsonValue> Reports(const ShellHarness& shell,
                               const std::string& code) {
  std::vector<JsonValue> out;
  for (const std::string& line : shell.CallsWith("kAnalytics 3 ")) {
    JsonValue json;
    std::string text = line.substr(line.find('{'));
    if (json.ParseFromJson(text, text.size()) != 0)
      continue;
    if (json["event_code"].AsString() == code)
      out.push_back(json["properties"]);
  }
  return out;
}

uint64_t Number(const JsonValue& properties, const char* key) {
  return std::stoull(properties[key].AsString());
}

TEST(LaunchReportTest, EveryRecordCarriesTenParametersAndItsValidity) {
  RunInChildProcess([] {
    ShellHarness shell;
    testing::reset_launch_report();
    record_launch_start();
    // MV503 measures from here: a creation time later than now minus it
    // is invalid.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t now = current_time_millis();
    struct Case {
      const char* what;
      std::vector<std::string> arguments;
      // Unset when empty.
      std::string create_time;
      const char* cold;
      bool pause;
      uint64_t mask;
    };
    const std::vector<Case> cases = {
        {"valid", {"tavelin"}, std::to_string(now - 60000), "1", false, 0},
        {"automatic start",
         {"tavelin", "--autolaunch"},
         std::to_string(now - 60000),
         "0",
         false,
         16},
        {"no creation time", {"tavelin"}, "", "0", false, 8},
        {"created after now",
         {"tavelin"},
         std::to_string(now + 3600000),
         "0",
         false,
         1},
        {"created after the start",
         {"tavelin"},
         std::to_string(now),
         "0",
         false,
         2},
        // The pause stays for the rest of the process.
        {"paused", {"tavelin"}, std::to_string(now - 60000), "0", true, 4},
        {"paused, automatic, no time",
         {"--autolaunch"},
         "",
         "0",
         false,
         4 + 8 + 16},
    };
    for (const Case& c : cases) {
      testing::set_process_arguments(c.arguments);
      if (c.create_time.empty())
        unsetenv("SHELL_MODELS_FOR_TEST_CREATE_TIME");
      else
        setenv("SHELL_MODELS_FOR_TEST_CREATE_TIME", c.create_time.c_str(), 1);
      setenv("SHELL_MODELS_FOR_TEST_COLD", c.cold, 1);
      if (c.pause) {
        subscribe_launch_pause();
        ASSERT_TRUE(bridge::biz_model_call_json(
                        "kSignpost", 50,
                        [] {
                          JsonValue args(base::json::kJsonObject);
                          args.SetJsonObject("event", JsonValue(2));
                          args.SetJsonObject("count", JsonValue(1));
                          return args;
                        }())
                        .ok());
        ASSERT_TRUE(webshell::testing::RunMainLoopUntil(
            [] { return testing::paused(); }));
      }
      const uint64_t before = current_time_millis();
      report_launch_trace(c.what, 7);
      const uint64_t after = current_time_millis();
      std::vector<JsonValue> reports = Reports(shell, "trace_web_chain");
      ASSERT_FALSE(reports.empty()) << c.what;
      const JsonValue& p = reports.back();
      EXPECT_EQ(p.Size(), 10u) << c.what;
      EXPECT_EQ(p["MV501"].AsString(), c.what);
      EXPECT_GE(Number(p, "MV502"), before) << c.what;
      EXPECT_LE(Number(p, "MV502"), after) << c.what;
      EXPECT_GE(Number(p, "MV503"), 30u) << c.what;
      EXPECT_EQ(p["MV505"].AsString(), "7");
      EXPECT_EQ(p["MV506"].AsString(), c.mask == 0 ? "1" : "0") << c.what;
      EXPECT_EQ(p["MV507"].AsString(), c.cold) << c.what;
      EXPECT_EQ(p["MV508"].AsString(), "0");
      const uint64_t created =
          c.create_time.empty() ? 0 : std::stoull(c.create_time);
      EXPECT_EQ(Number(p, "MV509"), created) << c.what;
      // Unsigned arithmetic: wraps when the creation lies ahead.
      EXPECT_EQ(Number(p, "MV504"), Number(p, "MV502") - created) << c.what;
      EXPECT_EQ(p["MV5010"].AsString(), std::to_string(c.mask)) << c.what;
    }
  });
}

TEST(LaunchReportTest, TheFirstLaunchSceneEndsTheReport) {
  RunInChildProcess([] {
    ShellHarness shell;
    testing::reset_launch_report();
    on_launch_scene("home");
    on_launch_scene("chat");
    report_launch_trace("late_step", 0);
    std::vector<JsonValue> reports = Reports(shell, "trace_web_chain");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["MV501"].AsString(), "home");
    EXPECT_EQ(shell.CallsWith(R"(kSignpost 3 {"enable":false})").size(), 1u);
    EXPECT_EQ(shell.log().With("is_enabled_report: false").size(), 1u);
    EXPECT_FALSE(launch_report_enabled());
  });
}

TEST(LaunchReportTest, WithoutAStartTimeTheRecordSaysZero) {
  RunInChildProcess([] {
    ShellHarness shell;
    testing::reset_launch_report();
    report_launch_trace("early", 0);
    std::vector<JsonValue> reports = Reports(shell, "trace_web_chain");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["MV503"].AsString(), "0");
    EXPECT_EQ(shell.log().With("START_TIME not initialized").size(), 1u);
  });
}

TEST(SignpostTest, BeginsAndEndsTellTheModelAndReportTheirSpan) {
  RunInChildProcess([] {
    ShellHarness shell;
    testing::reset_launch_report();
    cppext::testing::clear_signposts();
    record_launch_start();
    cppext::signpost_begin_event("drummel_core", "setup", 200005);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t second_begin = current_time_millis();
    cppext::signpost_begin_event("drummel_core", "setup", 200005);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cppext::signpost_end_event("drummel_core", "setup", 200005);
    const uint64_t after_end = current_time_millis();
    // Never begun: the span is the whole clock.
    cppext::signpost_end_event("drummel_core", "never", 7);

    EXPECT_EQ(
        shell
            .CallsWith(
                R"(kSignpost 5 {"category":"drummel_core","name":"setup",)"
                R"("code":200005})")
            .size(),
        2u);
    EXPECT_EQ(
        shell
            .CallsWith(
                R"(kSignpost 6 {"category":"drummel_core","name":"setup",)"
                R"("code":200005})")
            .size(),
        1u);
    std::vector<JsonValue> reports = Reports(shell, "trace_web_chain");
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0]["MV501"].AsString(), "drummel_core_setup_begin");
    EXPECT_EQ(reports[0]["MV505"].AsString(), "0");
    EXPECT_EQ(reports[2]["MV501"].AsString(), "drummel_core_setup_end");
    // Measured from the second begin.
    EXPECT_GE(Number(reports[2], "MV505"), 20u);
    EXPECT_LE(Number(reports[2], "MV505"), after_end - second_begin);
    EXPECT_EQ(reports[3]["MV501"].AsString(), "drummel_core_never_end");
    EXPECT_GE(Number(reports[3], "MV505"), after_end);
  });
}

TEST(LaunchReportTest, TheLaunchLinksSourceIsReported) {
  RunInChildProcess([] {
    ShellHarness shell;
    struct Case {
      std::vector<std::string> arguments;
      const char* kind;
      const char* source;
    };
    const Case cases[] = {
        {{}, "1", ""},
        {{"/usr/bin/tavelin"}, "1", ""},
        {{"/usr/bin/tavelin", "tavelin://launch?from_source=desk"},
         "2",
         "desk"},
        {{"tavelin://launch?a=1&from_source=web%20page&from_source=x"},
         "2",
         "web page"},
        {{"tavelin://launch?launch_id=1"}, "2", ""},
        {{"tavelin://launch"}, "2", ""},
        // Not a URL after the prefix: still reported as a launch link.
        {{"tavelin://launch^^ bad?from_source=%zz"}, "2", "%zz"},
        // Only the first link counts; another case of the prefix is none.
        {{"TAVELIN://launch?from_source=a", "tavelin://launchx?from_source=b",
          "tavelin://launch?from_source=c"},
         "2",
         "b"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
      report_applaunched(c.arguments);
      std::vector<JsonValue> reports = Reports(shell, "vyd_applaunched");
      ASSERT_EQ(reports.size(), ++n);
      EXPECT_EQ(reports.back()["MV58"].AsString(), c.kind) << n;
      EXPECT_EQ(reports.back()["MV59"].AsString(), c.source) << n;
    }
    EXPECT_EQ(
        shell.log().With("report_applaunched: app startup url empty").size(),
        1u);
  });
}

TEST(LaunchReportTest, AWebViewCrashIsReportedWithPageAndAddress) {
  RunInChildProcess([] {
    ShellHarness shell;
    report_event_webview_crash("main", "halvenor://tavelin/launch.html");
    std::vector<JsonValue> reports = Reports(shell, "event_webview_crash");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["MV501"].AsString(), "main");
    EXPECT_EQ(reports[0]["MV502"].AsString(), "halvenor://tavelin/launch.html");
  });
}

}  // namespace
}  // namespace tavelin::launch_report
