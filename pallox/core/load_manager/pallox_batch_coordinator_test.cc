#include "pallox/core/load_manager/pallox_batch_coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Started {
  std::function<void()> For(const std::string& id) {
    return [this, id] {
      std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(id);
    };
  }
  std::vector<std::string> Ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }
  std::mutex mutex;
  std::vector<std::string> ids;
};

struct Ask {
  std::string id;
  int32_t order;
};

struct BatchCase {
  const char* name;
  std::vector<Ask> asks;
  std::vector<std::string> started;
};

class PalloxBatchOrderTest : public ::testing::TestWithParam<BatchCase> {};

// Nothing starts until the last member has asked; then all start by order,
// whatever order they asked in.
TEST_P(PalloxBatchOrderTest, StartsAllByOrderOnceTheLastHasAsked) {
  const BatchCase& c = GetParam();
  PalloxBatchCoordinator batch;
  for (const auto& ask : c.asks) {
    batch.addResource(ask.id);
  }
  Started started;
  for (size_t i = 0; i < c.asks.size(); ++i) {
    EXPECT_TRUE(started.Ids().empty()) << "before " << c.asks[i].id;
    batch.requestStart(c.asks[i].id, c.asks[i].order,
                       started.For(c.asks[i].id));
  }
  EXPECT_EQ(started.Ids(), c.started);
  // The batch is spent: asking again starts at once, once.
  batch.requestStart(c.asks[0].id, 9, started.For("again"));
  EXPECT_EQ(started.Ids().back(), "again");
  EXPECT_EQ(started.Ids().size(), c.started.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders,
    PalloxBatchOrderTest,
    ::testing::Values(BatchCase{"TwoZeroOne",
                                {{"a", 2}, {"b", 0}, {"c", 1}},
                                {"b", "c", "a"}},
                      BatchCase{"PreloadFirst",
                                {{"a", 0}, {"b", 5}, {"pre", -1}},
                                {"pre", "a", "b"}},
                      BatchCase{"One", {{"only", 3}}, {"only"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PalloxBatchCoordinatorTest, AResourceTheBatchDoesNotKnowStartsAtOnce) {
  PalloxBatchCoordinator batch;
  batch.addResource("a");
  Started started;
  batch.requestStart("stranger", 0, started.For("stranger"));
  EXPECT_EQ(started.Ids(), std::vector<std::string>{"stranger"});
  // An empty start is skipped.
  batch.requestStart("other", 0, nullptr);
}

TEST(PalloxBatchCoordinatorTest, AFinishedResourceIsNotWaitedFor) {
  // Shared with the thread below, which may outlive a failing test.
  auto batch = std::make_shared<PalloxBatchCoordinator>();
  auto started = std::make_shared<Started>();
  for (const char* id : {"a", "b", "local"}) {
    batch->addResource(id);
  }
  batch->requestStart("b", 1, started->For("b"));
  batch->finishResource("");
  batch->finishResource("unknown");
  EXPECT_TRUE(started->Ids().empty());
  batch->requestStart("a", 0, started->For("a"));
  EXPECT_TRUE(started->Ids().empty());
  // Run where a deadlock shows as a failure, not a hung test.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, batch, started] {
    batch->finishResource("local");
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)),
            std::future_status::ready)
      << "finishResource did not return";
  EXPECT_EQ(started->Ids(), (std::vector<std::string>{"a", "b"}));
}

// Members asking from many threads at once: each start runs exactly once,
// and only after every member has asked.
TEST(PalloxBatchCoordinatorTest, EachStartRunsOnceAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    PalloxBatchCoordinator batch;
    constexpr int kMembers = 8;
    for (int i = 0; i < kMembers; ++i) {
      batch.addResource("r" + std::to_string(i));
    }
    Started started;
    std::vector<std::thread> threads;
    for (int i = 0; i < kMembers; ++i) {
      threads.emplace_back([&, i] {
        const std::string id = "r" + std::to_string(i);
        batch.requestStart(id, kMembers - i, started.For(id));
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    std::vector<std::string> expected;
    for (int i = kMembers - 1; i >= 0; --i) {
      expected.push_back("r" + std::to_string(i));
    }
    ASSERT_EQ(started.Ids(), expected) << "round " << round;
  }
}

}  // namespace
