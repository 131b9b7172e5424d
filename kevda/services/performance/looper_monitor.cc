/*
 * Gives the watchdog a set of time limits per looper and turns its callbacks into quality events
 * and log lines. Run stores the limits and registers the monitor, and Stop takes the registrations
 * back. In between, the watchdog calls the four On... methods, which drop the report while a
 * debugger is attached and otherwise look up the looper's name afresh. Pausing and resuming act on
 * the watchdog itself and leave limits and registrations in place.
 */
#include "kevda/services/performance/looper_monitor.h"

#include <memory>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/util/report_util.h"
#include "util/system/system.h"

namespace kevda {

namespace {

using base::threading::LooperThread;
using base::threading::Watchdog;

struct LooperLimits {
  int32_t id;
  uint64_t looper_overdue_ms;
  uint64_t message_overdue_ms;
  uint64_t severe_overdue_ms;
};

// Fields follow the order of LooperLimits. Looper 3, for example, is overdue from 800 ms, has a
// message limit of 2000 ms and is severely overdue from 10000 ms.
constexpr LooperLimits kLimits[] = {
    {1, 200, 200, 1000},
    {2, 1000, 2000, 10000},
    {3, 800, 2000, 10000},
    {4, 1500, 2000, 10000},
};

// Upper bound of the loop in Stop, which covers more ids than kLimits lists.
constexpr int32_t kLastLooperId = 7;

// Logs show "nullptr" for a looper without a name, while the events carry an empty string in that
// case.
std::string NameForLog(int32_t looper_id) {
  return LooperMonitor::GetLooperName(looper_id).value_or("nullptr");
}

std::string ThreadText(int32_t looper_id) {
  std::optional<int32_t> tid = LooperThread::LooperThreadById(looper_id);
  return tid ? std::to_string(*tid) : std::string();
}

}  // namespace

// A missing looper and one with an empty name both give nullopt, so callers handle a single case.
// The local shared_ptr keeps the looper alive while its name is read.
std::optional<std::string> LooperMonitor::GetLooperName(int32_t looper_id) {
  std::shared_ptr<base::threading::Looper> looper =
      LooperThread::LooperById(looper_id);
  if (!looper || looper->name().empty())
    return std::nullopt;
  return looper->name();
}

// Needs an object already owned by a shared_ptr, because shared_from_this throws otherwise.
void LooperMonitor::Run() {
  KLOG(6) << "looper monitor beign running.";
  Watchdog* watchdog = LooperThread::GetWatchdog();
  std::shared_ptr<Watchdog::Monitor> self = shared_from_this();
  for (const LooperLimits& limits : kLimits) {
    // Ownership of the config moves to the watchdog, so each looper needs a new one.
    auto config = std::make_unique<Watchdog::Config>();
    config->looper_overdue_ms = limits.looper_overdue_ms;
    config->message_overdue_ms = limits.message_overdue_ms;
    config->severe_overdue_ms = limits.severe_overdue_ms;
    watchdog->SetConfig(limits.id, std::move(config));
    watchdog->AddMonitor(limits.id, self);
    // Message reports are requested for looper 1 alone, though a message limit is set for all
    // four.
    if (limits.id == 1)
      watchdog->AddMessageMonitor(limits.id, self);
  }
}

// Must run while a shared_ptr still owns the monitor, so it cannot be left to the destructor. Both
// kinds of registration are removed for each id, whether or not Run added them.
void LooperMonitor::Stop() {
  Watchdog* watchdog = LooperThread::GetWatchdog();
  std::shared_ptr<Watchdog::Monitor> self = shared_from_this();
  for (int32_t id = 1; id <= kLastLooperId; ++id) {
    watchdog->RemoveMonitor(id, self);
    watchdog->RemoveMessageMonitor(id, self);
  }
}

void LooperMonitor::OnLooperOverdueDetect(int32_t looper_id,
                                          uint64_t checker_id,
                                          uint64_t overdue_ms) {
  // A looper halted at a breakpoint would look overdue, so nothing is reported under a debugger.
  // The other callbacks start with the same check.
  if (util::system::IsDebuggerConnected())
    return;
  // The hold is still going on, so the "begin" event carries 0 as its duration; the figure known
  // so far goes to the log only.
  ReportLooperOverdue(looper_id, "begin", 0);
  KLOG(5) << NameForLog(looper_id) << " Overdue Detecting... loop checker id "
          << checker_id << " overdue " << overdue_ms << "ms";
}

void LooperMonitor::OnLooperOverdue(int32_t looper_id,
                                    uint64_t checker_id,
                                    uint64_t overdue_ms) {
  if (util::system::IsDebuggerConnected())
    return;
  ReportLooperOverdue(looper_id, "end", overdue_ms);
  KLOG(5) << NameForLog(looper_id) << " Overdue " << overdue_ms << " ms."
          << " loop checker id " << checker_id
          << " thread_id:" << ThreadText(looper_id);
}

void LooperMonitor::OnMessageOverdue(int32_t looper_id,
                                     const std::string& message,
                                     uint64_t overdue_ms) {
  if (util::system::IsDebuggerConnected())
    return;
  utils::ReportQualityEvent("toolkit_performance_message_overdue_ex",
                            {{"MV501", std::to_string(overdue_ms)},
                             {"MV502", message},
                             {"MV503", GetLooperName(looper_id).value_or("")}});
  KLOG(5) << NameForLog(looper_id) << " Message[" << message
          << "] execute overdue " << overdue_ms << " ms."
          << " thread_id:" << ThreadText(looper_id);
}

void LooperMonitor::OnLooperSevereOverdue(int32_t looper_id,
                                          uint64_t /*ignored*/,
                                          uint64_t duration_ms) {
  if (util::system::IsDebuggerConnected())
    return;
  // Run sets a severe limit for loopers 2 to 4 as well, but their severe reports end here without
  // an event or a log line.
  if (looper_id != 1)
    return;
  utils::ReportQualityEvent("looper_severe_overdue",
                            {{"MV501", std::to_string(duration_ms)},
                             {"MV502", GetLooperName(1).value_or("")}});
}

void LooperMonitor::ReportLooperOverdue(int32_t looper_id,
                                        const char* phase,
                                        uint64_t overdue_ms) {
  utils::ReportQualityEvent("toolkit_performance_looper_overdue",
                            {{"MV501", phase},
                             {"MV502", std::to_string(overdue_ms)},
                             {"MV503", GetLooperName(looper_id).value_or("")}});
}

void PauseLooperWatchdog() {
  base::threading::Watchdog* watchdog = LooperThread::GetWatchdog();
  watchdog->SetLooperCheckEnabled(false);
  watchdog->SetMessageCheckEnabled(false);
}

// Switches both checks on whatever their state was. Pauses are not counted, so one resume ends
// several pauses.
void ResumeLooperWatchdog() {
  base::threading::Watchdog* watchdog = LooperThread::GetWatchdog();
  watchdog->SetLooperCheckEnabled(true);
  watchdog->SetMessageCheckEnabled(true);
}

}  // namespace kevda
