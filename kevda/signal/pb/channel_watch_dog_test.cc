/*
 * Drives the watchdog with hand-moved time and checks the exact delays it asks for. ManualTime
 * supplies both the timers and the clock, the test Handler records when pings and failures happen,
 * and the tests feed replies back through HandleBuffer. Because the step tables, the timeout
 * counter and the server clock belong to the process, the fixture resets them around each test.
 */
#include "kevda/signal/pb/channel_watch_dog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "util/time/time_util.h"

namespace kevda::signal {
namespace channel_watch_dog_test {
namespace {

// Timers and a clock the test moves by hand: Advance runs every timer that
// falls due, in time order, so the exact delays of the ladders are visible.
class ManualTime {
 public:
  class FakeTimer : public ChannelWatchDogImpl::Timer {
   public:
    FakeTimer(ManualTime* time, std::function<void()> task)
        : time_(time), task_(std::move(task)) {}
    void Start(uint64_t delay_ms) override {
      running_ = true;
      // The due time is absolute, so a delay of 0 is due at the current moment and Advance(0) runs
      // it.
      due_ = time_->now + delay_ms;
      delays.push_back(delay_ms);
    }
    void Stop() override { running_ = false; }
    bool IsRunning() const override { return running_; }

    bool Fire(uint64_t until) {
      if (!running_ || due_ > until)
        return false;
      time_->now = due_;
      // Cleared before the task runs, because the ping task starts this same timer again; clearing
      // it afterwards would lose that new start.
      running_ = false;
      task_();
      return true;
    }
    uint64_t due() const { return due_; }
    std::vector<uint64_t> delays;

   private:
    ManualTime* time_;
    std::function<void()> task_;
    bool running_ = false;
    uint64_t due_ = 0;
  };

  ChannelWatchDogImpl::TimerMaker Maker() {
    return [this](std::function<void()> task) {
      auto timer = std::make_unique<FakeTimer>(this, std::move(task));
      // The watchdog owns the timer and this list only borrows it, so Advance must not be called
      // once the watchdog is gone.
      timers.push_back(timer.get());
      return timer;
    };
  }
  ChannelWatchDogImpl::Clock Clock() {
    return [this] { return now; };
  }
  // Runs due timers until `ms` from now has passed.
  void Advance(uint64_t ms) {
    const uint64_t until = now + ms;
    bool fired = true;
    // The timers are searched again after each run, since a task may have started one that also
    // falls due within the span. The loop ends when the earliest timer lies beyond until, or none
    // is running.
    while (fired) {
      fired = false;
      FakeTimer* next = nullptr;
      for (FakeTimer* t : timers) {
        if (t->IsRunning() && (!next || t->due() < next->due()))
          next = t;
      }
      if (next)
        fired = next->Fire(until);
    }
    now = until;
  }
  // Starting well above 0 tells a recorded time from an unset one, and lets the first congestion
  // shake pass the 2000 ms gap measured from 0.
  uint64_t now = 100000;
  std::vector<FakeTimer*> timers;  // auth, then ping
};

class Handler : public ChannelWatchDog::Handler {
 public:
  explicit Handler(ManualTime* time) : time_(time) {}
  void OnHeartbeatBroken() override {
    events.push_back("broken");
    broken_at = time_->now;
  }
  void OnAuthTimeout() override { events.push_back("auth timeout"); }
  std::string SendPing(const std::string& body) override {
    EXPECT_EQ(body, "");
    // Stored before the id is built, so ids count from 1: the first ping is "ping-1".
    ping_times.push_back(time_->now);
    return "ping-" + std::to_string(ping_times.size());
  }
  std::vector<std::string> events;
  std::vector<uint64_t> ping_times;
  uint64_t broken_at = 0;

 private:
  ManualTime* time_;
};

// Leaves the timestamp unset, so this pong does not move the server clock.
std::string Pong(uint32_t heart_interval) {
  vrpc::tavelin::conn_common::PingRsp pong;
  pong.set_heart_interval(heart_interval);
  return pong.SerializeAsString();
}

// Leaves the heart interval unset, so this pong does not raise the step tables.
std::string PongAt(uint64_t server_seconds) {
  vrpc::tavelin::conn_common::PingRsp pong;
  pong.set_timestamp(server_seconds);
  return pong.SerializeAsString();
}

class ChannelWatchDogTest : public ::testing::Test {
 protected:
  void SetUp() override { ChannelWatchDogTestPeer::ResetTables(); }
  void TearDown() override {
    ChannelWatchDogTestPeer::ResetTables();
    // The server clock is the process's; a pong may have moved it.
    util::time::SetServerTimestamp(util::time::GetTimestamp());
  }

  // The first gap runs from the start of the test to the first ping, each later one from ping to
  // ping.
  std::vector<uint64_t> Gaps() const {
    std::vector<uint64_t> gaps;
    uint64_t from = start_;
    for (uint64_t t : handler_.ping_times) {
      gaps.push_back(t - from);
      from = t;
    }
    return gaps;
  }
  // Answers every ping at once, for `pings` pings.
  void AnswerPings(size_t pings, uint32_t heart_interval = 0) {
    while (handler_.ping_times.size() < pings) {
      const size_t before = handler_.ping_times.size();
      // Steps of 1000 ms divide the delays used here and are shorter than the smallest nonzero
      // one, 3000. So at most one ping falls into a step, and its answer comes at the very moment
      // it was sent.
      time_.Advance(1000);
      if (handler_.ping_times.size() > before) {
        dog_.HandleBuffer(0, "ping-" + std::to_string(before + 1),
                          Pong(heart_interval));
      }
    }
  }

  ManualTime time_;
  Handler handler_{&time_};
  // Declared after the time and the handler it points to, so it is built after them and destroyed
  // before them.
  ChannelWatchDogImpl dog_{&handler_, time_.Maker(), time_.Clock()};
  uint64_t start_ = time_.now;
};

TEST_F(ChannelWatchDogTest, AnsweredPingsWalkUpThenSilenceWalksDownToBroken) {
  dog_.StartAliveWatch();
  AnswerPings(7);
  EXPECT_EQ(Gaps(), (std::vector<uint64_t>{8000, 8000, 13000, 21000, 34000,
                                           55000, 75000}));
  EXPECT_GT(dog_.GetLastPongTime(), handler_.ping_times.back() - 1);
  // Silence: the first unanswered tick only marks the ping outstanding, each
  // later one steps the interval down, and 0 is the end.
  time_.Advance(400000);
  const std::vector<uint64_t> gaps = Gaps();
  // After the seventh pong the interval is 75000. The next tick keeps it and the one after makes
  // it 55000, which gives two gaps of 75000 before the descent. The whole walk takes 253 s, well
  // inside the 400 s that were advanced.
  EXPECT_EQ(std::vector<uint64_t>(gaps.begin() + 7, gaps.end()),
            (std::vector<uint64_t>{75000, 75000, 55000, 25000, 13000, 7000}));
  EXPECT_EQ(handler_.events, (std::vector<std::string>{"broken"}));
  // The tick that steps 3000 down to 0 sends no ping, so the break comes 3000 ms after the last
  // one.
  EXPECT_EQ(handler_.broken_at - handler_.ping_times.back(), 3000u);
}

TEST_F(ChannelWatchDogTest, APongOfAnotherPingOrAFailedOneChangesNothing) {
  dog_.StartAliveWatch();
  time_.Advance(8000);  // first ping
  ASSERT_EQ(handler_.ping_times.size(), 1u);
  // Three replies, each stopped at a different check: a foreign id, a nonzero status, and a body
  // that ends in the middle of a protobuf tag.
  dog_.HandleBuffer(0, "ping-0", Pong(0));
  dog_.HandleBuffer(500, "ping-1", Pong(0));
  dog_.HandleBuffer(0, "ping-1", "\xff");
  EXPECT_EQ(dog_.GetLastPongTime(), 0u);
  time_.Advance(8000);  // unanswered: steps down from 8000 to 7000
  EXPECT_EQ(dog_.pingpong_timeout(), 7000u);
  // The third ping goes out after 7000 and sets the interval to 3000; that tick then reaches 0 and
  // reports the break.
  time_.Advance(7000 + 3000);
  EXPECT_EQ(Gaps(), (std::vector<uint64_t>{8000, 8000, 7000}));
  EXPECT_EQ(handler_.events, (std::vector<std::string>{"broken"}));
}

// The server's time in a pong corrects the process's server clock; a pong
// without one (0, the field's default) leaves the clock learnt before instead
// of putting it at 1970.
TEST_F(ChannelWatchDogTest, OnlyAPongThatCarriesTheServersTimeSetsTheClock) {
  const int64_t learnt = util::time::GetTimestamp() + 3600;
  util::time::SetServerTimestamp(learnt);
  dog_.StartAliveWatch();
  time_.Advance(8000);
  ASSERT_EQ(handler_.ping_times.size(), 1u);
  dog_.HandleBuffer(0, "ping-1", Pong(0));
  ASSERT_GT(dog_.GetLastPongTime(), 0u);
  // The clock keeps running during the test, so the checks allow a window of 60 seconds instead of
  // an exact value.
  EXPECT_GE(util::time::GetServerTimestamp(), learnt);
  EXPECT_LE(util::time::GetServerTimestamp(), learnt + 60);

  time_.Advance(8000);
  ASSERT_EQ(handler_.ping_times.size(), 2u);
  // Two hours back, while the learnt time was an hour ahead, so the two windows cannot overlap.
  const int64_t told = util::time::GetTimestamp() - 7200;
  dog_.HandleBuffer(0, "ping-2", PongAt(static_cast<uint64_t>(told)));
  EXPECT_GE(util::time::GetServerTimestamp(), told);
  EXPECT_LE(util::time::GetServerTimestamp(), told + 60);
}

TEST_F(ChannelWatchDogTest,
       TheServersHeartIntervalRaisesTheCeilingWithinABound) {
  struct Case {
    uint32_t heart_interval;
    uint64_t ceiling;
  };
  // 60 s changes nothing; 100 s raises both ladders; a huge value (whose
  // product overflows 32 bits) is held at the bound.
  const Case cases[] = {
      {60, 75000}, {100, 100000}, {4294968, 600000}, {100000, 600000}};
  // 4294968 s is 4294968000 ms, 704 more than 32 bits can hold. A wrapped product would leave the
  // ceiling at 75000 instead of 600000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heart_interval);
    ChannelWatchDogTestPeer::ResetTables();
    ManualTime time;
    Handler handler(&time);
    ChannelWatchDogImpl dog(&handler, time.Maker(), time.Clock());
    dog.StartAliveWatch();
    size_t answered = 0;
    // Ten answered pings are enough to climb the whole ladder, which reaches its last step with
    // the fifth pong.
    while (handler.ping_times.size() < 10) {
      time.Advance(1000);
      if (handler.ping_times.size() > answered) {
        ++answered;
        dog.HandleBuffer(0, "ping-" + std::to_string(answered),
                         Pong(c.heart_interval));
      }
    }
    EXPECT_EQ(dog.pingpong_timeout(), c.ceiling);
    EXPECT_EQ(ChannelWatchDogImpl::GetTables().up_steps.back(), c.ceiling);
    EXPECT_EQ(ChannelWatchDogImpl::GetTables().down_steps.front(),
              std::max<uint64_t>(c.ceiling, 75000));
  }
}

TEST_F(ChannelWatchDogTest, AuthTimeoutsGrowAndASuccessResetsThem) {
  auto* auth_timer = time_.timers[0];
  for (int i = 0; i < 4; ++i) {
    dog_.StartAuthorizeWatch();
    // Longer than the longest timeout, so each round ends in exactly one timeout.
    time_.Advance(40000);
  }
  EXPECT_EQ(auth_timer->delays,
            (std::vector<uint64_t>{15000, 20000, 30000, 30000}));
  EXPECT_EQ(handler_.events.size(), 4u);
  EXPECT_EQ(ChannelWatchDogImpl::AuthTimeoutCounter(), 4u);
  // The counter is the process's: a new watchdog starts at 30000 too.
  {
    ManualTime time;
    Handler handler(&time);
    ChannelWatchDogImpl other(&handler, time.Maker(), time.Clock());
    other.StartAuthorizeWatch();
    EXPECT_EQ(time.timers[0]->delays, (std::vector<uint64_t>{30000}));
    // This stop zeroes the shared counter, which is why dog_ starts at 15000 again below.
    other.StopAuthorizeWatch();
  }
  dog_.StartAuthorizeWatch();
  EXPECT_EQ(auth_timer->delays.back(), 15000u);
  dog_.StopAuthorizeWatch();
  time_.Advance(40000);
  EXPECT_EQ(handler_.events.size(), 4u);
}

TEST_F(ChannelWatchDogTest, ShakeUpPingsAtOnceOrStepsDownOncePerTwoSeconds) {
  dog_.StartAliveWatch();
  AnswerPings(6);  // interval now 75000
  ASSERT_EQ(dog_.pingpong_timeout(), 75000u);
  const size_t before = handler_.ping_times.size();
  dog_.ShakeUp(1);
  time_.Advance(0);
  EXPECT_EQ(handler_.ping_times.size(), before + 1);
  // ShakeUp cut 75000 to 30000, and the immediate tick stepped that down to 25000.
  EXPECT_EQ(dog_.pingpong_timeout(), 25000u);
  dog_.ShakeUp(1);  // 25000 is short enough: nothing
  EXPECT_EQ(dog_.pingpong_timeout(), 25000u);

  dog_.ShakeUp(2);
  EXPECT_EQ(dog_.pingpong_timeout(), 13000u);
  time_.now += 1000;
  dog_.ShakeUp(2);  // within 2 s of the last shake
  EXPECT_EQ(dog_.pingpong_timeout(), 13000u);
  // Now 2500 ms after the shake that counted; the ignored one did not restart the gap.
  time_.now += 1500;
  dog_.ShakeUp(2);
  EXPECT_EQ(dog_.pingpong_timeout(), 7000u);
}

TEST_F(ChannelWatchDogTest, AnyOtherPacketKeepsTheIntervalFromSteppingDown) {
  dog_.StartAliveWatch();
  time_.Advance(8000);
  dog_.MarkAlive();
  time_.Advance(8000);
  // Without MarkAlive the second tick would have stepped 8000 down to 7000.
  EXPECT_EQ(dog_.pingpong_timeout(), 8000u);
  dog_.StopAliveWatch();
  time_.Advance(100000);
  EXPECT_EQ(handler_.ping_times.size(), 2u);
  EXPECT_TRUE(handler_.events.empty());
}

}  // namespace
}  // namespace channel_watch_dog_test
}  // namespace kevda::signal
