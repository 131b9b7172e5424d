#include "base/analytics/analyser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base::analytics {
namespace {

class CountingAnalyser : public Analyser {
 public:
  void LogEventWithProperties(
      const std::string& name,
      std::map<std::string, std::string>&& properties) override {
    if (name == "e" && properties.at("k") == "v")
      ++count;
  }
  std::atomic<int> count{0};
};

TEST(AnalyserTest, EventsReachTheInstalledAnalyserOnly) {
  RaiseEvent("e", {{"k", "v"}});  // nobody installed: dropped

  auto first = std::make_shared<CountingAnalyser>();
  auto second = std::make_shared<CountingAnalyser>();
  InitializeOstrelLogEventReport(first);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i)
        RaiseEvent("e", {{"k", "v"}});
    });
  }
  // Switching while events are raised: each goes to exactly one of the two.
  InitializeOstrelLogEventReport(second);
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(first->count + second->count, 400);

  InitializeOstrelLogEventReport(nullptr);
  RaiseEvent("e", {{"k", "v"}});
  EXPECT_EQ(first->count + second->count, 400);
}

// The program's adapter gives behaviour to the two report operations and
// leaves the rest to the base's empty ones.
class TwoOperationAdapter : public Analyser {
 public:
  void LogEventWithProperties(
      const std::string& name,
      std::map<std::string, std::string>&& properties) override {
    seen.push_back(name + ":" + properties["k"]);
  }
  void LogEventWithPropertiesImmediately(
      const std::string& name,
      std::map<std::string, std::string>&& properties) override {
    LogEventWithProperties(name, std::move(properties));
  }
  std::vector<std::string> seen;
};

TEST(AnalyserTest, AnAdapterOfTwoOperationsIgnoresTheOtherEight) {
  auto adapter = std::make_shared<TwoOperationAdapter>();
  Analyser& analyser = *adapter;
  analyser.LogEventWithProperties("batched", {{"k", "1"}});
  analyser.LogEventWithPropertiesImmediately("now", {{"k", "2"}});
  analyser.LogEvent("plain");
  analyser.LogTimingEvent("timing", 5, {{"k", "3"}});
  analyser.LogCounter("counter", 1);
  analyser.LogError("error", 7, "m");
  analyser.SetCommonProperty("k", "v");
  analyser.SetUserId("u");
  analyser.SetEnabled(false);
  analyser.Flush();
  EXPECT_EQ(adapter->seen, (std::vector<std::string>{"batched:1", "now:2"}));

  // The base library's own events arrive through the first of them.
  InitializeOstrelLogEventReport(adapter);
  RaiseEvent("raised", {{"k", "4"}});
  InitializeOstrelLogEventReport(nullptr);
  EXPECT_EQ(adapter->seen.back(), "raised:4");
}

}  // namespace
}  // namespace base::analytics
