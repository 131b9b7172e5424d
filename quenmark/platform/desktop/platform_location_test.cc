#include "quenmark/platform/desktop/platform_location.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/location.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace platform_location_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::WaitUntil;

struct Answer {
  uint64_t access;
  double latitude;
  double longitude;
  uint64_t type;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "(" << a.access << ", " << a.latitude << ", " << a.longitude
             << ", " << a.type << ")";
}

// The callback is a plain function: what it receives is kept here, one list
// per receiving function.
std::mutex g_mutex;
std::vector<Answer> g_first;
std::vector<Answer> g_second;

void First(uint64_t access, double lat, double lon, uint64_t type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_first.push_back({access, lat, lon, type});
}
void Second(uint64_t access, double lat, double lon, uint64_t type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_second.push_back({access, lat, lon, type});
}
std::vector<Answer> FirstAnswers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_first;
}
std::vector<Answer> SecondAnswers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_second;
}

// A platform half whose requests end as the test scripts them, each one when
// its gate opens.
class FakeLocation : public Location {
 public:
  struct Outcome {
    uint64_t access;
    double latitude;
    double longitude;
    bool final;
    std::shared_future<void> gate;
  };

  explicit FakeLocation(Options options) : Location(std::move(options)) {}

  void Script(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(outcome));
  }

  // The platform reports the location status as ready.
  void StatusReady() {
    if (IsStatusWatched())
      HandleGetGeolocation(kSelfStarted);
  }

  using Location::HasPendingTimeOut;
  using Location::IsStatusWatched;
  std::atomic<int> subscribes{0};
  std::atomic<int> unsubscribes{0};

 protected:
  void HandleGetGeolocation(int callback_type) override {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ASSERT_FALSE(script_.empty());
      outcome = script_.front();
      script_.pop_front();
    }
    std::weak_ptr<Location> weak = weak_from_this();
    WorkerLooper()->PostTask(FROM_HERE, [weak, outcome, callback_type] {
      if (outcome.gate.valid())
        outcome.gate.wait();
      if (auto self = std::static_pointer_cast<FakeLocation>(weak.lock())) {
        self->Complete(callback_type, outcome.access, outcome.latitude,
                       outcome.longitude, outcome.final);
      }
    });
  }
  void SubscribeStatusChanged() override { ++subscribes; }
  void UnsubscribeStatusChanged() override { ++unsubscribes; }

 private:
  std::mutex mutex_;
  std::deque<Outcome> script_;
};

const FakeLocation::Outcome kAllowed{1, 31.25, 121.5, true, {}};
const FakeLocation::Outcome kDenied{2, 0.0, 0.0, false, {}};

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_first.clear();
    g_second.clear();
  }
  void TearDown() override {
    location_.reset();
    worker_->Quit();
    main_->Quit();
  }

  FakeLocation& Make(uint64_t timeout_ms) {
    location_ = std::make_shared<FakeLocation>(
        Location::Options{main_, worker_, timeout_ms});
    return *location_;
  }

  // Lets the pending time-out fire (or be dropped) and every answer arrive.
  void AwaitTimeOut() {
    ASSERT_TRUE(WaitUntil([&] { return !location_->HasPendingTimeOut(); }));
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(worker_));
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main_));
  }

  std::shared_ptr<base::threading::Looper> main_ =
      LooperThread::Create("loc-main");
  std::shared_ptr<base::threading::Looper> worker_ =
      LooperThread::Create("loc-worker");
  std::shared_ptr<FakeLocation> location_;
};

TEST_F(LocationTest, FinalAnswersEndTheRequestBeforeTheTimeOut) {
  struct Case {
    const char* what;
    FakeLocation::Outcome outcome;
    Answer answer;
  };
  const Case cases[] = {
      {"position obtained", kAllowed, {1, 31.25, 121.5, 1}},
      {"position request failed", {1, 0.0, 0.0, true, {}}, {1, 0.0, 0.0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FakeLocation& location = Make(2000);
    location.Script(c.outcome);
    location.GetGeolocation(&First, Location::kRequested);
    AwaitTimeOut();
    EXPECT_EQ(FirstAnswers(), std::vector<Answer>{c.answer});
    EXPECT_EQ(location.subscribes.load(), 0);
  }
}

TEST_F(LocationTest, DenialWatchesTheStatusUntilTheTimeOut) {
  FakeLocation& location = Make(2000);
  location.Script(kDenied);
  location.GetGeolocation(&First, Location::kRequested);
  AwaitTimeOut();
  EXPECT_EQ(FirstAnswers(),
            (std::vector<Answer>{{2, 0.0, 0.0, 1}, {2, 0.0, 0.0, 2}}));
  EXPECT_EQ(location.subscribes.load(), 1);
  EXPECT_EQ(location.unsubscribes.load(), 1);
  EXPECT_FALSE(location.IsStatusWatched());
}

TEST_F(LocationTest, TwoDenialsInARowWatchOnceAndTheTimeOutEndsTheWatch) {
  FakeLocation& location = Make(2000);
  location.Script(kDenied);
  location.Script(kDenied);
  location.GetGeolocation(&First, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return FirstAnswers().size() == 1; }));
  location.GetGeolocation(&First, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return FirstAnswers().size() == 2; }));
  EXPECT_EQ(location.subscribes.load(), 1);
  AwaitTimeOut();
  EXPECT_EQ(FirstAnswers().back(), (Answer{2, 0.0, 0.0, 2}));
  EXPECT_EQ(location.unsubscribes.load(), 1);
  EXPECT_FALSE(location.IsStatusWatched());
}

TEST_F(LocationTest, ReadyStatusAfterADenialAnswersOnItsOwnAndEndsTheWatch) {
  FakeLocation& location = Make(2000);
  location.Script(kDenied);
  location.Script(kAllowed);
  location.GetGeolocation(&First, Location::kRequested);
  ASSERT_TRUE(WaitUntil([] { return FirstAnswers().size() == 1; }));
  location.StatusReady();
  ASSERT_TRUE(WaitUntil([] { return FirstAnswers().size() == 2; }));
  EXPECT_FALSE(location.IsStatusWatched());
  EXPECT_EQ(location.unsubscribes.load(), 1);
  // A later status change starts nothing, and the time-out stays silent.
  location.StatusReady();
  AwaitTimeOut();
  EXPECT_EQ(FirstAnswers(),
            (std::vector<Answer>{{2, 0.0, 0.0, 1}, {1, 31.25, 121.5, 2}}));
}

TEST_F(LocationTest, AnswersGoToTheLatestCallbackEvenAfterTheTimeOut) {
  // Two requests in quick succession: both answers reach the second callback.
  {
    FakeLocation& location = Make(2000);
    std::promise<void> open;
    location.Script({1, 1.0, 2.0, true, open.get_future().share()});
    location.Script(kAllowed);
    location.GetGeolocation(&First, Location::kRequested);
    location.GetGeolocation(&Second, Location::kRequested);
    open.set_value();
    ASSERT_TRUE(WaitUntil([] { return SecondAnswers().size() == 2; }));
    EXPECT_TRUE(FirstAnswers().empty());
    AwaitTimeOut();
    EXPECT_EQ(SecondAnswers().size(), 2u);
  }
  // An answer slower than the time-out still arrives, after it.
  SetUp();
  {
    FakeLocation& location = Make(50);
    std::promise<void> open;
    location.Script({1, 1.0, 2.0, true, open.get_future().share()});
    location.GetGeolocation(&First, Location::kRequested);
    ASSERT_TRUE(WaitUntil([] { return FirstAnswers().size() == 1; }));
    open.set_value();
    ASSERT_TRUE(WaitUntil([] { return FirstAnswers().size() == 2; }));
    EXPECT_EQ(FirstAnswers(),
              (std::vector<Answer>{{2, 0.0, 0.0, 2}, {1, 1.0, 2.0, 1}}));
  }
}

// The first request's time-out is taken into the main looper's running
// batch behind a busy task, after which no other thread can withdraw it. A
// second request arrives meanwhile: when the stale time-out runs it must
// leave the newer request, and that request's own time-out, alone. (A time-
// out of 0 makes the time-outs plain tasks, so the order is the test's.)
TEST_F(LocationTest, AStaleTimeOutLeavesTheNewerRequestAlone) {
  FakeLocation& location = Make(0);
  std::promise<void> release_a, release_b, release_c, open_first, open_second;
  std::atomic<bool> a_running{false}, b_running{false}, c_running{false};
  auto hold = [](std::atomic<bool>& running, std::future<void> release) {
    return [&running, release = std::move(release)] {
      running = true;
      release.wait();
    };
  };
  main_->PostTask(FROM_HERE, hold(a_running, release_a.get_future()));
  ASSERT_TRUE(WaitUntil([&] { return a_running.load(); }));
  main_->PostTask(FROM_HERE, hold(b_running, release_b.get_future()));
  location.Script({1, 1.0, 1.0, true, open_first.get_future().share()});
  location.Script({1, 2.0, 2.0, true, open_second.get_future().share()});
  location.GetGeolocation(&First, Location::kRequested);
  main_->PostTask(FROM_HERE, hold(c_running, release_c.get_future()));
  release_a.set_value();
  // B, the first time-out and C now form the running batch.
  ASSERT_TRUE(WaitUntil([&] { return b_running.load(); }));

  location.GetGeolocation(&Second, Location::kRequested);
  release_b.set_value();
  // The stale time-out has run; the second request's waits behind C.
  ASSERT_TRUE(WaitUntil([&] { return c_running.load(); }));
  EXPECT_TRUE(FirstAnswers().empty());
  EXPECT_TRUE(SecondAnswers().empty()) << "a stale time-out answered";
  EXPECT_TRUE(location.HasPendingTimeOut());
  release_c.set_value();

  // The second request's own time-out answers, then both positions reach
  // the latest callback in the order the one worker finds them.
  ASSERT_TRUE(WaitUntil([] { return SecondAnswers().size() == 1; }));
  open_first.set_value();
  open_second.set_value();
  ASSERT_TRUE(WaitUntil([] { return SecondAnswers().size() == 3; }));
  AwaitTimeOut();
  EXPECT_EQ(SecondAnswers(),
            (std::vector<Answer>{
                {2, 0.0, 0.0, 2}, {1, 1.0, 1.0, 1}, {1, 2.0, 2.0, 1}}));
}

TEST_F(LocationTest, NullCallbackRunsTheRequestQuietly) {
  FakeLocation& location = Make(50);
  location.Script(kDenied);
  location.GetGeolocation(nullptr, Location::kRequested);
  AwaitTimeOut();
  EXPECT_EQ(location.subscribes.load(), 1);
  EXPECT_EQ(location.unsubscribes.load(), 1);
}

}  // namespace
}  // namespace platform_location_test
