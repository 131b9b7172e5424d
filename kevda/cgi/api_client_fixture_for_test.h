// Tests only: a started runtime, the HTTPS API peer behind the test host
// names, a fake remote configuration and a record of the quality events
// reported.
//
// The main looper runs on a thread of its own, as in production: the cases
// reach the services there through OnMain and take answers back through
// locals.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda::test {

struct ReportedEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest() : log_(/*start=*/false), peer_(log_.temp().Path("")) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    base::threading::LooperOptions options;
    options.create_compute = false;
    base::threading::LooperThread::InitializeLoopers("kevda", options);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
      BusinessEvents().clear();
    }
    // Set before the runtime's threads start: they read the hook.
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          std::lock_guard lock(EventsMutex());
          if (type == 1)
            Events().push_back({code, std::move(params)});
          else if (type == 0)
            BusinessEvents().push_back({code, std::move(params)});
        };
    StartRuntime();
  }

  void StartRuntime() {
    RuntimePrepareConfig prepare;
    prepare.log_level = log_level_;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    startup_.app_directory = log_.temp().Path("app");
    startup_.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup_);
    PlatformLogout();
    RunMain();
  }

  void TearDown() override {
    PlatformLogout();
    RunMain();
    Runtime::ShutdownRuntime();
    RunMain();
    MutableRuntimeHooks().report_event = nullptr;
    // The loopers go with the case: the next one makes its own, with its
    // main looper where it wants it.
    base::threading::LooperThread::UnInitializeLoopers();
  }

  // Runs `task` on the main looper and returns once it ran (at once on the
  // main looper's own thread).
  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(base::threading::test::RunOnMainLooper(std::move(task)));
  }
  // What `read` gives, asked on the main looper.
  template <typename Read>
  static auto FromMain(Read read) -> std::remove_cvref_t<decltype(read())> {
    using Value = std::remove_cvref_t<decltype(read())>;
    std::optional<Value> value;
    OnMain([&] { value.emplace(read()); });
    EXPECT_TRUE(value.has_value()) << "the main looper did not run the read";
    return value ? std::move(*value) : Value{};
  }
  // Lets the main looper run what is due: inline on its own thread, else
  // waiting for it.
  void RunMain() {
    if (auto main = base::threading::LooperThread::MainLooper())
      base::threading::test::RunLooperUntilIdle(main);
  }
  // Runs the main looper until `done` holds; false after 20 seconds. `done`
  // is asked on the main looper, where the services and their answers run.
  bool RunUntil(const std::function<bool()>& done) {
    return base::threading::test::WaitUntilOnMainLooper(done, 20000);
  }

  void SignIn(const std::string& user_id, const std::string& token) {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = user_id;
    info["token"] = token;
    PlatformLoginSucceeded(info);
    ASSERT_TRUE(
        RunUntil([&] { return utils::GetCurrentAccountToken() == token; }));
  }

  static std::vector<ReportedEvent> EventsOf(const std::string& code) {
    std::lock_guard lock(EventsMutex());
    std::vector<ReportedEvent> found;
    for (const auto& event : Events()) {
      if (event.code == code)
        found.push_back(event);
    }
    return found;
  }

  // The business (analytics) events of `code` so far.
  static std::vector<ReportedEvent> BusinessEventsOf(const std::string& code) {
    std::lock_guard lock(EventsMutex());
    std::vector<ReportedEvent> found;
    for (const auto& event : BusinessEvents()) {
      if (event.code == code)
        found.push_back(event);
    }
    return found;
  }

  static std::mutex& EventsMutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Quality events.
  static std::vector<ReportedEvent>& Events() {
    static std::vector<ReportedEvent> events;
    return events;
  }
  static std::vector<ReportedEvent>& BusinessEvents() {
    static std::vector<ReportedEvent> events;
    return events;
  }

  LogCaptureForTest log_;
  ApiPeer peer_;
  ScopedTestHosts hosts_;
  ScopedNetworkAdapters adapters_;
  RuntimeStartupConfig startup_;
  int32_t log_level_ = 7;
};

}  // namespace kevda::test
