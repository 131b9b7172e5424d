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

}  // namespace
}  // namespace base::analytics
