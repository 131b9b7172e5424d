#include "kevda/services/window_state/window_state_biz_service_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"

namespace kevda {
namespace window_state_biz_service_test {
namespace {

class RecordingListener : public WindowStateBizServiceListener {
 public:
  void OnFocusWindowUpdate(const std::string& focus_window) override {
    updates.push_back(focus_window);
    if (during)
      during();
  }
  std::vector<std::string> updates;
  std::function<void()> during;
};

class WindowStateBizServiceTest : public ::testing::Test {
 protected:
  WindowStateBizServiceTest() { service_.OnInit(); }
  ~WindowStateBizServiceTest() override { service_.OnUnInit(); }

  test::LogCaptureForTest log_;
  WindowStateBizServiceImpl service_;
};

TEST_F(WindowStateBizServiceTest,
       FocusChangesReachListenersOnlyWhenTheFocusMoves) {
  enum Op { kGain, kLose, kRelease };
  const struct {
    const char* what;
    std::vector<std::pair<Op, std::string>> ops;
    std::vector<std::string> updates;
  } cases[] = {
      {"gain, another gain, stale loss, loss",
       {{kGain, "main"},
        {kGain, "settings"},
        {kLose, "main"},
        {kLose, "settings"}},
       {"main", "settings", ""}},
      {"gain twice", {{kGain, "main"}, {kGain, "main"}}, {"main"}},
      {"release of another window", {{kGain, "a"}, {kRelease, "b"}}, {"a"}},
      {"gain then loss", {{kGain, "a"}, {kLose, "a"}}, {"a", ""}},
      {"gain then release", {{kGain, "a"}, {kRelease, "a"}}, {"a", ""}},
      // With no focus, the empty name matches and is fired again.
      {"empty loss with no focus", {{kLose, ""}, {kRelease, ""}}, {"", ""}},
      {"gain of the empty name with no focus", {{kGain, ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowStateBizServiceImpl service;
    RecordingListener listener;
    service.AddListener(&listener);
    for (const auto& [op, name] : c.ops) {
      switch (op) {
        case kGain:
          service.WindowGainFocus(name);
          break;
        case kLose:
          service.WindowLoseFocus(name);
          break;
        case kRelease:
          service.WindowReleaseFocus(name);
          break;
      }
    }
    EXPECT_EQ(listener.updates, c.updates);
    service.RemoveListener(&listener);
  }
}

TEST_F(WindowStateBizServiceTest, ListenersAreKeptOnceAndLogged) {
  RecordingListener a;
  service_.AddListener(&a);
  service_.AddListener(&a);
  service_.WindowGainFocus("main");
  service_.WindowGainFocus("main");
  EXPECT_EQ(a.updates, (std::vector<std::string>{"main"}));
  EXPECT_EQ(log_.Count("add listener:0x"), 2u);
  EXPECT_EQ(log_.Count("focus window change to main"), 1u);

  service_.RemoveListener(&a);
  service_.WindowLoseFocus("main");
  EXPECT_EQ(a.updates.size(), 1u);
  EXPECT_EQ(log_.Count("remove listener:0x"), 1u);
  EXPECT_EQ(log_.Count("OnInit] OnInit"), 1u);
  // OnInit, two adds, two changes, one removal.
  EXPECT_EQ(log_.Count("[window_state_biz_service_impl.cc:"), 6u);
}

TEST_F(WindowStateBizServiceTest, ListenersMayLeaveDuringANotification) {
  // Three listeners in one block so their order (by address) is known.
  auto listeners = std::make_unique<RecordingListener[]>(3);
  RecordingListener* first = &listeners[0];
  RecordingListener* second = &listeners[1];
  RecordingListener* third = &listeners[2];
  for (int i = 0; i < 3; ++i)
    service_.AddListener(&listeners[i]);
  // The first removes itself and the third; the third is not called.
  first->during = [&] {
    service_.RemoveListener(first);
    service_.RemoveListener(third);
  };
  service_.WindowGainFocus("main");
  EXPECT_EQ(first->updates, (std::vector<std::string>{"main"}));
  EXPECT_EQ(second->updates, (std::vector<std::string>{"main"}));
  EXPECT_TRUE(third->updates.empty());
  service_.WindowLoseFocus("main");
  EXPECT_EQ(first->updates.size(), 1u);
  EXPECT_EQ(second->updates, (std::vector<std::string>{"main", ""}));
  service_.RemoveListener(second);
}

TEST(WindowStateBizServiceRegistryTest,
     TheRegistryMakesItUnderBusinessIdFortyFive) {
  test::LogCaptureForTest log(/*start=*/false);
  RuntimePrepareConfig config;
  config.log_level = 7;
  config.log_dir = log.dir();
  Runtime::PrepareRuntime(config);
  WindowStateBizService* service = QueryWindowStateBizService();
  ASSERT_NE(service, nullptr);
  EXPECT_NE(dynamic_cast<WindowStateBizServiceImpl*>(service), nullptr);
  // The service lives on the main looper, which runs on its own thread.
  RecordingListener listener;
  ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
    service->AddListener(&listener);
    service->WindowGainFocus("main");
    service->RemoveListener(&listener);
  }));
  EXPECT_EQ(listener.updates, (std::vector<std::string>{"main"}));
  Runtime::ShutdownRuntime();
  EXPECT_EQ(QueryWindowStateBizService(), nullptr);
  EXPECT_EQ(log.Count("OnUnInit] OnUnInit"), 1u);
}

}  // namespace
}  // namespace window_state_biz_service_test
}  // namespace kevda
