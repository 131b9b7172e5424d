#include "base/threading/watchdog.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/threading/looper.h"
#include "base/threading/looper_internal.h"

namespace base::threading {
namespace {

using Clock = std::chrono::steady_clock;

// Looks per limit: a report comes at most a quarter of the tightest limit
// late, and an idle watchdog wakes rarely.
constexpr uint64_t kMinTickMs = 5;
constexpr uint64_t kMaxTickMs = 250;

uint64_t ToMs(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

Clock::duration FromMs(uint64_t ms) {
  // Limits beyond this are as good as never; the cut keeps the sum with a
  // time point from overflowing.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;
  return std::chrono::milliseconds(std::min(ms, kMaxMs));
}

void AddOnce(std::vector<std::shared_ptr<Watchdog::Monitor>>& list,
             const std::shared_ptr<Watchdog::Monitor>& monitor) {
  if (monitor && std::find(list.begin(), list.end(), monitor) == list.end())
    list.push_back(monitor);
}

void RemoveFrom(std::vector<std::shared_ptr<Watchdog::Monitor>>& list,
                const std::shared_ptr<Watchdog::Monitor>& monitor) {
  list.erase(std::remove(list.begin(), list.end(), monitor), list.end());
}

// Starts the looper's bookkeeping at once rather than at the watchdog's next
// look, so that a task posted right after registering is already seen.
void WatchNow(int32_t looper_id) {
  if (std::shared_ptr<Looper> looper = LooperThread::LooperById(looper_id))
    internal::SetWatched(*looper, true);
}

}  // namespace

struct Watchdog::Watch {
  std::unique_ptr<Config> config;
  std::vector<std::shared_ptr<Monitor>> monitors;
  std::vector<std::shared_ptr<Monitor>> message_monitors;

  // The looper last looked at and the task followed on it.
  std::weak_ptr<Looper> looper;
  const Looper* looper_seen = nullptr;
  uint64_t seq = 0;
  Clock::time_point started;
  bool detected = false;
  bool messaged = false;
  bool severe = false;
  uint64_t checker_id = 0;

  bool Empty() const { return monitors.empty() && message_monitors.empty(); }
  void Forget() {
    seq = 0;
    detected = messaged = severe = false;
    checker_id = 0;
  }
};

struct Watchdog::Report {
  enum Kind { kDetect, kEnd, kMessage, kSevere } kind;
  std::vector<std::shared_ptr<Monitor>> monitors;
  int32_t looper_id;
  uint64_t checker_id;
  uint64_t ms;
  std::string message;
};

Watchdog::Watchdog() = default;

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  wake_.notify_all();
  if (!thread_.joinable())
    return;
  // Destroyed from one of its own callbacks: the thread can only be let go.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Watchdog::AddMonitor(int32_t looper_id,
                          const std::shared_ptr<Monitor>& monitor) {
  WatchNow(looper_id);
  std::lock_guard<std::mutex> lock(mu_);
  AddOnce(watches_[looper_id].monitors, monitor);
  UpdateThreadLocked();
}

void Watchdog::RemoveMonitor(int32_t looper_id,
                             const std::shared_ptr<Monitor>& monitor) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = watches_.find(looper_id);
  if (it == watches_.end())
    return;
  RemoveFrom(it->second.monitors, monitor);
  UpdateThreadLocked();
  JoinIfStoppedLocked(lock);
}

void Watchdog::AddMessageMonitor(int32_t looper_id,
                                 const std::shared_ptr<Monitor>& monitor) {
  WatchNow(looper_id);
  std::lock_guard<std::mutex> lock(mu_);
  AddOnce(watches_[looper_id].message_monitors, monitor);
  UpdateThreadLocked();
}

void Watchdog::RemoveMessageMonitor(int32_t looper_id,
                                    const std::shared_ptr<Monitor>& monitor) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = watches_.find(looper_id);
  if (it == watches_.end())
    return;
  RemoveFrom(it->second.message_monitors, monitor);
  UpdateThreadLocked();
  JoinIfStoppedLocked(lock);
}

void Watchdog::SetConfig(int32_t looper_id, std::unique_ptr<Config> config) {
  std::lock_guard<std::mutex> lock(mu_);
  watches_[looper_id].config = std::move(config);
  wake_.notify_all();  // the tick may have become shorter
}

void Watchdog::SetLooperCheckEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  looper_check_ = enabled;
}

void Watchdog::SetMessageCheckEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  message_check_ = enabled;
}

std::string Watchdog::Describe(const Location& from) {
  std::string text = from.file() ? from.file() : "";
  text += ':';
  text += std::to_string(from.line());
  if (from.function() && *from.function()) {
    text += ' ';
    text += from.function();
  }
  if (*from.description()) {
    text += ' ';
    text += from.description();
  }
  return text;
}

void Watchdog::UpdateThreadLocked() {
  const bool wanted =
      std::any_of(watches_.begin(), watches_.end(),
                  [](const auto& entry) { return !entry.second.Empty(); });
  if (wanted && !running_) {
    running_ = true;
    if (!alive_) {
      // A thread that left its loop only has to return; it needs no lock.
      if (thread_.joinable())
        thread_.join();
      alive_ = true;
      thread_ = std::thread(&Watchdog::ThreadMain, this);
    }
  } else if (!wanted && running_) {
    running_ = false;
  }
  wake_.notify_all();
}

void Watchdog::JoinIfStoppedLocked(std::unique_lock<std::mutex>& lock) {
  // From a callback the thread cannot wait for itself; it is joined when it
  // is started again or with the watchdog.
  if (running_ || !thread_.joinable() ||
      thread_.get_id() == std::this_thread::get_id()) {
    return;
  }
  exited_.wait(lock, [&] { return !alive_ || running_; });
  if (!alive_ && thread_.joinable())
    thread_.join();  // it has left its loop and needs the lock no more
}

uint64_t Watchdog::TickMsLocked() const {
  uint64_t tightest = kMaxTickMs * 4;
  const Config defaults;
  for (const auto& [id, watch] : watches_) {
    if (watch.Empty())
      continue;
    const Config& c = watch.config ? *watch.config : defaults;
    tightest = std::min({tightest, c.looper_overdue_ms, c.message_overdue_ms,
                         c.severe_overdue_ms});
  }
  return std::clamp<uint64_t>(tightest / 4, kMinTickMs, kMaxTickMs);
}

void Watchdog::ThreadMain() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) {
    std::vector<Report> reports;
    std::vector<std::shared_ptr<Looper>> held;
    CheckLocked(reports, held);
    if (!reports.empty() || !held.empty()) {
      // Monitors run, and loopers may be let go, without the lock: either
      // may come back to the watchdog.
      lock.unlock();
      for (const Report& r : reports) {
        for (const auto& monitor : r.monitors) {
          switch (r.kind) {
            case Report::kDetect:
              monitor->OnLooperOverdueDetect(r.looper_id, r.checker_id, r.ms);
              break;
            case Report::kEnd:
              monitor->OnLooperOverdue(r.looper_id, r.checker_id, r.ms);
              break;
            case Report::kMessage:
              monitor->OnMessageOverdue(r.looper_id, r.message, r.ms);
              break;
            case Report::kSevere:
              monitor->OnLooperSevereOverdue(r.looper_id, r.checker_id, r.ms);
              break;
          }
        }
      }
      reports.clear();
      held.clear();
      lock.lock();
    }
    if (!running_)
      break;
    wake_.wait_for(lock, std::chrono::milliseconds(TickMsLocked()));
  }
  // Nobody listens any more. The loopers keep their bookkeeping: another
  // watchdog may be reading it, and it costs them next to nothing.
  std::vector<std::shared_ptr<Looper>> held;
  for (auto& [id, watch] : watches_) {
    if (std::shared_ptr<Looper> looper = watch.looper.lock())
      held.push_back(std::move(looper));
    watch.Forget();
    watch.looper.reset();
    watch.looper_seen = nullptr;
  }
  alive_ = false;
  exited_.notify_all();
  lock.unlock();
  // `held` lets the loopers go here, without the lock.
}

void Watchdog::CheckLocked(std::vector<Report>& reports,
                           std::vector<std::shared_ptr<Looper>>& held) {
  const Config defaults;
  for (auto& [id, watch] : watches_) {
    std::shared_ptr<Looper> looper =
        watch.Empty() ? nullptr : LooperThread::LooperById(id);
    const Clock::time_point now = Clock::now();
    std::shared_ptr<Looper> previous = watch.looper.lock();
    if (looper.get() != watch.looper_seen || (looper && previous != looper)) {
      // Unwatched, or the looper was made anew: what was followed on the old
      // one ends here, as far as anyone can tell.
      if (watch.detected && !watch.monitors.empty()) {
        reports.push_back({Report::kEnd,
                           watch.monitors,
                           id,
                           watch.checker_id,
                           ToMs(now - watch.started),
                           {}});
      }
      watch.Forget();
      watch.looper = looper;
      watch.looper_seen = looper.get();
    }
    if (previous)
      held.push_back(std::move(previous));
    if (!looper)
      continue;
    held.push_back(looper);
    internal::SetWatched(*looper, true);

    const Config& c = watch.config ? *watch.config : defaults;
    const bool looper_checks = looper_check_ && !watch.monitors.empty();
    const bool message_checks =
        message_check_ && !watch.message_monitors.empty();
    const internal::TaskActivity task = internal::ReadActivity(
        *looper, now,
        looper_checks ? FromMs(c.looper_overdue_ms) : Clock::duration::max());

    if (watch.detected && (!task.busy || task.seq != watch.seq)) {
      const Clock::duration ran =
          task.marked_done ? task.marked_ran : now - watch.started;
      if (!watch.monitors.empty()) {
        reports.push_back({Report::kEnd,
                           watch.monitors,
                           id,
                           watch.checker_id,
                           ToMs(ran),
                           {}});
      }
      watch.Forget();
    }
    if (!task.busy)
      continue;
    if (task.seq != watch.seq) {
      watch.Forget();
      watch.seq = task.seq;
      watch.started = task.started;
    }
    const Clock::duration ran = now - task.started;
    if (looper_checks && !watch.detected &&
        ran >= FromMs(c.looper_overdue_ms)) {
      watch.detected = true;
      watch.checker_id = next_checker_id_++;
      reports.push_back({Report::kDetect,
                         watch.monitors,
                         id,
                         watch.checker_id,
                         ToMs(ran),
                         {}});
    }
    if (message_checks && !watch.messaged &&
        ran >= FromMs(c.message_overdue_ms)) {
      watch.messaged = true;
      reports.push_back({Report::kMessage, watch.message_monitors, id, 0,
                         ToMs(ran), Describe(task.from)});
    }
    if (looper_checks && !watch.severe && ran >= FromMs(c.severe_overdue_ms)) {
      watch.severe = true;
      reports.push_back({Report::kSevere,
                         watch.monitors,
                         id,
                         watch.checker_id,
                         ToMs(ran),
                         {}});
    }
  }
}

}  // namespace base::threading
