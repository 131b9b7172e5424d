/*
 * Counts down the user's idle seconds on a timer and answers through a promise. Each tick judges
 * the local hour, begins watching on the first tick inside the window, polls the idle source and
 * takes one off the count; input found by the poll comes back through UserActive, which draws a
 * new count. The promise's continuation runs as a later task on the looper that called Start, ends
 * the watching and calls the callback. The timer itself ticks on until Stop, which also drops the
 * promise so that a queued answer is not delivered.
 */
#include "kevda/services/update/update_core/update_operation/upgrade_check_auto_relaunch_operation.h"

#include <atomic>
#include <ctime>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "util/crypto/crypto.h"

namespace UPDATE_CORE {
namespace {

constexpr char kTag[] = "UDC ";
constexpr int64_t kSecondsPerMinute = 60;

}  // namespace

int AutoRelaunchTiming::ClockLocalHour() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local))
    return -1;
  return local.tm_hour;
}

// Start reads this once, so a new value affects only checks started later; MaxExtra is read at
// each draw of the count and Hour at each tick.
std::atomic<uint64_t>& AutoRelaunchTiming::Tick() {
  static std::atomic<uint64_t> tick_ms{kAutoRelaunchTickMs};
  return tick_ms;
}

std::atomic<int64_t>& AutoRelaunchTiming::MaxExtra() {
  static std::atomic<int64_t> seconds{kAutoRelaunchMaxExtraSeconds};
  return seconds;
}

std::atomic<int (*)()>& AutoRelaunchTiming::Hour() {
  static std::atomic<int (*)()> hour{&AutoRelaunchTiming::ClockLocalHour};
  return hour;
}

UserIdleActiveEventObserver::~UserIdleActiveEventObserver() {
  StopObserve();
}

bool UserIdleActiveEventObserver::StartObserve(IUserActiveDelegate* delegate) {
  auto* read = kevda::GetRuntimeHooks().user_idle_ms;
  if (!read)
    return false;
  delegate_ = delegate;
  // The first reading is only a baseline for Poll and may be empty. The delegate is held as a
  // plain pointer, so StopObserve must come before it is destroyed.
  last_idle_ms_ = read();
  return true;
}

void UserIdleActiveEventObserver::StopObserve() {
  delegate_ = nullptr;
  last_idle_ms_.reset();
}

void UserIdleActiveEventObserver::Poll() {
  auto* read = kevda::GetRuntimeHooks().user_idle_ms;
  if (!delegate_ || !read)
    return;
  const std::optional<uint64_t> idle = read();
  if (!idle) {
    if (!unknown_logged_) {
      KLOG(4) << kTag << "user idle time unknown; counted as activity";
    }
    unknown_logged_ = true;
    // The next readable value becomes a new baseline instead of being compared with an old one:
    // after 5000, unknown, 3000, only the unknown reading reports activity.
    last_idle_ms_.reset();
    delegate_->UserActive();
    return;
  }
  unknown_logged_ = false;
  // The idle time only grows until the next input starts it over.
  const bool active = last_idle_ms_ && *idle < *last_idle_ms_;
  last_idle_ms_ = idle;
  if (active)
    delegate_->UserActive();
}

UpgradeCheckAutoRelaunchOperation::UpgradeCheckAutoRelaunchOperation()
    : observer_(std::make_shared<UserIdleActiveEventObserver>()) {
  KLOG(6) << kTag << "UpgradeCheckAutoRelaunchOperation alloc";
}

UpgradeCheckAutoRelaunchOperation::~UpgradeCheckAutoRelaunchOperation() {
  Stop();
  KLOG(6) << kTag << "UpgradeCheckAutoRelaunchOperation dealloc";
}

void UpgradeCheckAutoRelaunchOperation::ComputeRestartCount() {
  // A duration of 10 minutes with an extra of 90 gives 690 ticks. The extra is drawn again after
  // each input.
  restart_count_ =
      param_.duration * kSecondsPerMinute +
      util::crypto::GenerateRandomInt(0, AutoRelaunchTiming::MaxExtra().load());
}

bool UpgradeCheckAutoRelaunchOperation::Start(
    const UpgradeAutoRelaunchCheckParam& param,
    std::function<void(bool)>&& callback) {
  param_ = param;
  ComputeRestartCount();
  KLOG(6) << kTag << "first restart count:" << restart_count_;

  promise_ = std::make_shared<base::threading::Promise<bool>>();
  // The operation owns the timer and the promise, so strong captures in their callbacks would form
  // a cycle and keep it alive for ever.
  std::weak_ptr<UpgradeCheckAutoRelaunchOperation> weak = weak_from_this();
  std::weak_ptr<base::future::FutureClient<bool>> client = promise_->client();
  promise_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [weak, client, callback = std::move(callback)](bool value) {
        std::shared_ptr<UpgradeCheckAutoRelaunchOperation> self = weak.lock();
        // Stop releases the promise; a value already on its way is then
        // not delivered.
        if (!self || !self->promise_ ||
            self->promise_->client() != client.lock())
          return;
        self->StopObserve();
        // Cleared before the callback, so later ticks find no promise to set. `self` keeps the
        // operation alive even if the callback releases it.
        self->promise_.reset();
        callback(value);
      });

  timer_ = base::threading::CreateTimer(
      [weak] {
        if (auto self = weak.lock())
          self->OnTick();
      },
      FROM_HERE);
  timer_->Start(AutoRelaunchTiming::Tick().load(), true);
  return true;
}

void UpgradeCheckAutoRelaunchOperation::OnTick() {
  const bool in_range = IsInTimeRangeNow();
  if (in_range && !observing_) {
    StartObserve();
  }
  if (!observing_)
    return;
  // Polled before the decrement, so a tick that sees input still counts: a fresh 60 becomes 59 at
  // once.
  observer_->Poll();
  --restart_count_;
  // Only the tick that brings the count to exactly 0 can answer true.
  if (restart_count_ == 0 && promise_ && in_range)
    promise_->SetValue(true);
  if (!in_range && promise_)
    promise_->SetValue(false);
}

bool UpgradeCheckAutoRelaunchOperation::Stop() {
  StopObserve();
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  promise_.reset();
  return true;
}

void UpgradeCheckAutoRelaunchOperation::UserActive() {
  if (!timer_)
    return;
  ComputeRestartCount();
  KLOG(6) << kTag << "UserActive: restart count:" << restart_count_;
}

void UpgradeCheckAutoRelaunchOperation::StartObserve() {
  if (observer_->StartObserve(this)) {
    KLOG(6) << kTag << "StartObserve";
    observing_ = true;
    return;
  }
  // Without a source of activity an idle user cannot be told from a busy
  // one: the window stays closed and nothing relaunches on its own.
  if (!no_source_logged_) {
    KLOG(4) << kTag << "no user activity source";
  }
  no_source_logged_ = true;
}

void UpgradeCheckAutoRelaunchOperation::StopObserve() {
  KLOG(6) << kTag << "StopObserve";
  // `observing_` stays set, so ticks after the answer do not begin watching again.
  observer_->StopObserve();
}

bool UpgradeCheckAutoRelaunchOperation::IsInTimeRangeNow() {
  return IsTimeInRange(param_.start_hour, param_.end_hour,
                       AutoRelaunchTiming::Hour().load()());
}

bool UpgradeCheckAutoRelaunchOperation::IsTimeInRange(int start_hour,
                                                      int end_hour,
                                                      int hour) {
  // The cast turns a negative hour into a huge number, so one comparison refuses both -1 and 24.
  if (static_cast<unsigned>(start_hour) > 23 ||
      static_cast<unsigned>(end_hour) > 23) {
    KLOG(3) << kTag << "hour invalid";
    return false;
  }
  if (start_hour == end_hour) {
    KLOG(3) << kTag << "start_hour == end_hour";
    return false;
  }
  // The window crosses midnight: for 22 to 6, hours 23 and 3 are inside, 6 and 12 outside.
  if (end_hour < start_hour)
    return hour >= start_hour || hour < end_hour;
  return start_hour <= hour && hour < end_hour;
}

}  // namespace UPDATE_CORE
