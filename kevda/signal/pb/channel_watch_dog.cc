/*
 * Watches one channel with two one-shot timers: one limits the wait for authentication, the other
 * drives the pings. A ping tick steps the interval down if the previous ping is still outstanding,
 * otherwise marks a new one outstanding; then it sends and re-arms the timer. A matching pong
 * steps the interval up again. The step tables and the count of authentication timeouts are
 * process-wide, so what one watchdog learns from timeouts or from a server carries over to the
 * others.
 */
#include "kevda/signal/pb/channel_watch_dog.h"

#include <algorithm>

#include "base/log/log_writer.h"
#include "base/threading/timer.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

namespace pb = vrpc::tavelin::conn_common;

// NextLonger and NextShorter take the first match in their list, so up_steps has to ascend and
// down_steps to descend. The closing 0 is the value that ends the heartbeat.
ChannelWatchDogImpl::Tables DefaultTables() {
  return {{15000, 20000, 30000},
          {8000, 13000, 21000, 34000, 55000, 75000},
          {75000, 55000, 25000, 13000, 7000, 3000, 0}};
}

ChannelWatchDogImpl::Tables& MutableTables() {
  static ChannelWatchDogImpl::Tables tables = DefaultTables();
  return tables;
}

uint32_t& MutableAuthTimeoutCounter() {
  static uint32_t counter = 0;
  return counter;
}

// Both the limit and the new interval for kind 1: an interval of 34000 is cut to it, one of 21000
// is left alone.
constexpr uint64_t kShakeUpInterval = 30000;
constexpr uint64_t kShakeGapMs = 2000;

class BaseTimer : public ChannelWatchDogImpl::Timer {
 public:
  explicit BaseTimer(std::function<void()> task)
      : timer_(base::threading::CreateTimer(std::move(task), FROM_HERE)) {}
  ~BaseTimer() override { timer_->Stop(); }
  void Start(uint64_t delay_ms) override { timer_->Start(delay_ms, false); }
  void Stop() override { timer_->Stop(); }
  bool IsRunning() const override { return timer_->IsRunning(); }

 private:
  std::shared_ptr<base::threading::Timer> timer_;
};

}  // namespace

const ChannelWatchDogImpl::Tables& ChannelWatchDogImpl::GetTables() {
  return MutableTables();
}

uint32_t ChannelWatchDogImpl::AuthTimeoutCounter() {
  return MutableAuthTimeoutCounter();
}

void ChannelWatchDogImpl::SetTables(std::optional<Tables> tables) {
  // This also drops a ceiling raised by a server's heart_interval, since HandleBuffer writes into
  // the same tables.
  MutableTables() = tables ? std::move(*tables) : DefaultTables();
  MutableAuthTimeoutCounter() = 0;
}

ChannelWatchDogImpl::ChannelWatchDogImpl(Handler* handler,
                                         TimerMaker timer_maker,
                                         Clock clock)
    : handler_(handler), clock_(std::move(clock)) {
  if (!timer_maker) {
    timer_maker = [](std::function<void()> task) -> std::unique_ptr<Timer> {
      return std::make_unique<BaseTimer>(std::move(task));
    };
  }
  if (!clock_) {
    clock_ = [] {
      return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
    };
  }
  // Both tasks hold a bare this, so the destructor has to stop the timers before the members go.
  auth_timer_ = timer_maker([this] { HandleAuthTimeout(); });
  ping_timer_ = timer_maker([this] { HandlePingpongTimeout(); });
}

ChannelWatchDogImpl::~ChannelWatchDogImpl() {
  auth_timer_->Stop();
  ping_timer_->Stop();
}

// Returns the first step above value, or the last one when none is: 0 gives 8000, 25000 gives
// 34000 and 75000 stays 75000. The list must not be empty, as back() needs an element.
uint64_t ChannelWatchDogImpl::NextLonger(uint64_t value) {
  const auto& up = GetTables().up_steps;
  for (uint64_t step : up) {
    if (step > value)
      return step;
  }
  return up.back();
}

// With the default steps 75000 gives 55000, 30000 gives 25000 and 3000 gives 0. No step is below
// 0, so 0 stays 0.
uint64_t ChannelWatchDogImpl::NextShorter(uint64_t value) {
  const auto& down = GetTables().down_steps;
  for (uint64_t step : down) {
    if (step < value)
      return step;
  }
  return down.back();
}

void ChannelWatchDogImpl::StartAuthorizeWatch() {
  const uint32_t counter = AuthTimeoutCounter();
  KLOG(5) << "[Signal] Start auth watch. kAuthTimeoutCounter = " << counter;
  const auto& timeouts = GetTables().auth_timeouts;
  // Counts past the end reuse the last timeout: 0, 1, 2 and 5 give 15000, 20000, 30000 and 30000.
  auth_timer_->Start(timeouts[std::min<size_t>(counter, timeouts.size() - 1)]);
}

void ChannelWatchDogImpl::HandleAuthTimeout() {
  // Raised before the handler runs, so an attempt started from within OnAuthTimeout already gets
  // the longer wait.
  const uint32_t counter = ++MutableAuthTimeoutCounter();
  KLOG(3) << "[Signal] Authorize time out! counter = " << counter;
  if (handler_)
    handler_->OnAuthTimeout();
}

void ChannelWatchDogImpl::StopAuthorizeWatch() {
  MutableAuthTimeoutCounter() = 0;
  auth_timer_->Stop();
}

void ChannelWatchDogImpl::StartAliveWatch() {
  KLOG(5) << "[Signal] Start alive watch.";
  last_pong_time_ = 0;
  ping_outstanding_ = false;
  // The interval survives a stop: a fresh watchdog goes from 0 to 8000, one stopped at 13000
  // resumes at 21000. The first ping goes out only after this delay.
  pingpong_timeout_ = NextLonger(pingpong_timeout_);
  ping_timer_->Start(pingpong_timeout_);
}

void ChannelWatchDogImpl::StopAliveWatch() {
  KLOG(5) << "[Signal] Stop alive watch!";
  ping_timer_->Stop();
}

void ChannelWatchDogImpl::HandlePingpongTimeout() {
  if (ping_outstanding_) {
    pingpong_timeout_ = NextShorter(pingpong_timeout_);
  } else {
    ping_outstanding_ = true;
  }
  if (pingpong_timeout_ == 0) {
    KLOG(3) << "[Signal] Ping pong heart broken!";
    if (handler_)
      handler_->OnHeartbeatBroken();
    // Leaving without Start keeps the one-shot timer idle, so the break is reported once.
    return;
  }
  if (!DoPing())
    return;
  last_ping_time_ = clock_();
  KLOG(5) << "[Signal] Start ping[" << current_ping_id_
          << "], interval value is " << pingpong_timeout_ << " ms.";
  ping_timer_->Start(pingpong_timeout_);
}

bool ChannelWatchDogImpl::DoPing() {
  if (!handler_)
    return false;
  pb::PingReq ping;
  std::string body;
  if (!ping.SerializeToString(&body)) {
    KLOG(2) << "[Signal] [Pb Ping] buffer serialize failed:"
            << ping.DebugString();
    return false;
  }
  // Each ping overwrites the id, so a late pong to an earlier ping fails the check in
  // HandleBuffer.
  current_ping_id_ = handler_->SendPing(body);
  return true;
}

void ChannelWatchDogImpl::HandleBuffer(int32_t status,
                                       const std::string& msg_id,
                                       const std::string& body) {
  if (msg_id != current_ping_id_) {
    KLOG(3) << "[Signal] Received the pong response that not matched the "
               "current ping\xef\xbc\x81";
    return;
  }
  if (status != 0) {
    KLOG(6) << "[Signal] ============= On PingRsp Failed ===============\n "
               "status:"
            << status;
    return;
  }
  pb::PingRsp pong;
  if (!pong.ParseFromString(body)) {
    KLOG(2) << "[Signal] [PingRsp] Parse buffer failed:"
            << util::crypto::EncodeHex(body);
    return;
  }
  KLOG(6) << "[Signal] ============= On PingRsp Received "
             "Parse===============\n"
          << pong.DebugString();
  const uint64_t now = clock_();
  KLOG(5) << "[Signal] Received pong[" << msg_id << "], RTT is "
          << (now - last_ping_time_) << " ms.";
  // In 64 bits, and bounded: a server value must not stop the detection of
  // a dead connection for days.
  const uint64_t asked = std::min<uint64_t>(
      uint64_t{pong.heart_interval()} * 1000, kMaxPingIntervalMs);
  Tables& tables = MutableTables();
  if (asked > tables.up_steps.back())
    tables.up_steps.back() = asked;
  if (asked > tables.down_steps.front())
    tables.down_steps.front() = asked;
  // A pong without the server's time leaves the learnt clock alone.
  if (pong.timestamp() > 0)
    util::time::SetServerTimestamp(static_cast<int64_t>(pong.timestamp()));
  last_pong_time_ = now;
  ping_outstanding_ = false;
  // The running timer keeps its old delay and the longer interval applies from the next tick. That
  // is why a fresh watch shows two gaps of 8000 before 13000 follows.
  pingpong_timeout_ = NextLonger(pingpong_timeout_);
}

void ChannelWatchDogImpl::MarkAlive() {
  // The interval itself stays as it is; only a pong makes it grow.
  ping_outstanding_ = false;
}

uint64_t ChannelWatchDogImpl::GetLastPongTime() const {
  return last_pong_time_;
}

void ChannelWatchDogImpl::ShakeUp(int32_t kind) {
  if (kind == 1) {
    if (pingpong_timeout_ <= kShakeUpInterval) {
      KLOG(6) << "[Signal] Donot need handle, cur pingpong_timeout = "
              << pingpong_timeout_;
      return;
    }
    if (!ping_timer_->IsRunning()) {
      KLOG(6) << "[Signal] Donot need handle cause timer is stopped";
      return;
    }
    // Set so that the immediate tick steps down once more: 75000 becomes 30000 here and 25000 in
    // HandlePingpongTimeout, which is then the delay after this ping.
    ping_outstanding_ = true;
    pingpong_timeout_ = kShakeUpInterval;
    ping_timer_->Stop();
    ping_timer_->Start(0);
    return;
  }
  const uint64_t now = clock_();
  if (now - last_shake_time_ < kShakeGapMs)
    return;
  ping_outstanding_ = true;
  // The running timer is not touched. With the flag set, its tick steps down again unless a pong
  // or another packet comes first: 25000 becomes 13000 now and 7000 at the tick.
  pingpong_timeout_ = NextShorter(pingpong_timeout_);
  KLOG(6) << "[Signal] Shake heartbeat when tcp congestion, pingpong_timeout = "
          << pingpong_timeout_;
  last_shake_time_ = now;
}

}  // namespace kevda::signal
