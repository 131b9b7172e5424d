// The looper watchdog: notices a process-wide looper held by one task for
// longer than its limits and tells the monitors registered for that looper.
//
// One thread of its own looks at the watched loopers a few times per limit;
// it runs only while some monitor is registered. Loopers are named by their
// LooperId, so a looper made again after UnInitializeLoopers is watched
// again without registering anew. The looper's own cost is two clock reads
// and an uncontended lock per task once it has been watched, nothing before.
//
// For one task that holds its looper too long a monitor hears, each at most
// once and on the watchdog's thread:
//   OnLooperOverdueDetect  when the task has run `looper_overdue_ms`;
//   OnMessageOverdue       (message monitors only) when it has run
//                          `message_overdue_ms`, with the task's Location;
//   OnLooperSevereOverdue  when it has run `severe_overdue_ms`;
//   OnLooperOverdue        once it has ended, with how long it ran in all.
// The two detection callbacks of one task carry the same checker id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/location.h"

namespace base::threading {

class Looper;

class Watchdog {
 public:
  // Limits for one looper, in milliseconds of one task's run time.
  struct Config {
    uint64_t looper_overdue_ms = 1000;
    uint64_t message_overdue_ms = 2000;
    uint64_t severe_overdue_ms = 10000;
  };

  // Receives the reports; shared, so that a monitor removed while the
  // watchdog is calling it stays alive until the call returns.
  class Monitor : public std::enable_shared_from_this<Monitor> {
   public:
    virtual ~Monitor() = default;
    virtual void OnLooperOverdueDetect(int32_t /*looper_id*/,
                                       uint64_t /*checker_id*/,
                                       uint64_t /*overdue_ms*/) {}
    virtual void OnLooperOverdue(int32_t /*looper_id*/,
                                 uint64_t /*checker_id*/,
                                 uint64_t /*overdue_ms*/) {}
    // `message` names where the task was posted from: "file:line function",
    // then the posting place's description when it has one.
    virtual void OnMessageOverdue(int32_t /*looper_id*/,
                                  const std::string& /*message*/,
                                  uint64_t /*overdue_ms*/) {}
    virtual void OnLooperSevereOverdue(int32_t /*looper_id*/,
                                       uint64_t /*checker_id*/,
                                       uint64_t /*duration_ms*/) {}
  };

  Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Stops the thread; no monitor is called after it returns.
  ~Watchdog();

  // Adding a monitor twice for one looper keeps one registration; removing
  // one that is not registered does nothing. A monitor may add or remove
  // monitors from inside its callbacks.
  void AddMonitor(int32_t looper_id, const std::shared_ptr<Monitor>& monitor);
  void RemoveMonitor(int32_t looper_id,
                     const std::shared_ptr<Monitor>& monitor);
  // A looper without a configuration uses Config's defaults. Null restores
  // them.
  void SetConfig(int32_t looper_id, std::unique_ptr<Config> config);
  // Governs the looper reports (detect, severe); an overdue already detected
  // still gets its end report, so begin and end stay paired.
  void SetLooperCheckEnabled(bool enabled);
  // Governs the message reports.
  void SetMessageCheckEnabled(bool enabled);
  void AddMessageMonitor(int32_t looper_id,
                         const std::shared_ptr<Monitor>& monitor);
  void RemoveMessageMonitor(int32_t looper_id,
                            const std::shared_ptr<Monitor>& monitor);

  // "file:line function" of a posting place and its description (after a
  // blank, when it has one), as OnMessageOverdue gives it.
  static std::string Describe(const Location& from);

 private:
  struct Watch;
  struct Report;

  // Starts the thread when some monitor is registered and lets it end when
  // none is; `mu_` held.
  void UpdateThreadLocked();
  // Waits for a thread told to stop to end, so none is left behind.
  void JoinIfStoppedLocked(std::unique_lock<std::mutex>& lock);
  void ThreadMain();
  // One look at every watched looper; `mu_` held. Fills `reports` and keeps
  // the loopers looked at in `held`, to be let go once `mu_` is free.
  void CheckLocked(std::vector<Report>& reports,
                   std::vector<std::shared_ptr<Looper>>& held);
  uint64_t TickMsLocked() const;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::map<int32_t, Watch> watches_;
  bool looper_check_ = true;
  bool message_check_ = true;
  uint64_t next_checker_id_ = 1;
  bool running_ = false;  // the thread should keep going
  bool alive_ = false;    // the thread has not left its loop yet
  std::thread thread_;
};

}  // namespace base::threading
