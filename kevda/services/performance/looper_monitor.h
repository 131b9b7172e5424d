// Turns the base watchdog's reports on the library's loopers (ids 1 main,
// 2 IO, 3 file, 4 worker) into quality events and log lines. The watchdog
// decides every time limit; the callbacks run on its thread and keep no
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/threading/watchdog.h"

namespace kevda {

class LooperMonitor : public base::threading::Watchdog::Monitor {
 public:
  ~LooperMonitor() override = default;

  // Sets the limits of loopers 1 to 4 and registers this monitor for them
  // (and for the message checks of looper 1).
  void Run();
  // Removes every registration of ids 1 to 7.
  void Stop();

  void OnLooperOverdueDetect(int32_t looper_id,
                             uint64_t checker_id,
                             uint64_t overdue_ms) override;
  void OnLooperOverdue(int32_t looper_id,
                       uint64_t checker_id,
                       uint64_t overdue_ms) override;
  void OnMessageOverdue(int32_t looper_id,
                        const std::string& message,
                        uint64_t overdue_ms) override;
  void OnLooperSevereOverdue(int32_t looper_id,
                             uint64_t ignored,
                             uint64_t duration_ms) override;

  static std::optional<std::string> GetLooperName(int32_t looper_id);

 private:
  static void ReportLooperOverdue(int32_t looper_id,
                                  const char* phase,
                                  uint64_t overdue_ms);
};

// Both watchdog checks off (on pause) or on (on resume).
void PauseLooperWatchdog();
void ResumeLooperWatchdog();

}  // namespace kevda
