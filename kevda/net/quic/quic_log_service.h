// The QUIC library's log file: one file per clock hour (UTC+8) in the log
// directory of the runtime's prepare configuration, named
// "quic_YYYYMMDDHH.log", switched at every full hour by a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base::threading {
class Looper;
class Timer;
}  // namespace base::threading

namespace kevda::net {

class QuicLogService {
 public:
  // Seconds since the epoch.
  using Clock = std::function<int64_t()>;
  // Sends the QUIC library's log to the file at the UTF-8 path.
  using LogSwitch = std::function<void(const std::string& path)>;

  // Both QUIC connection factories call this before they make a connection.
  // The first call in the process creates the service (the QUIC library's
  // log, the wall clock, a timer on the calling thread's looper) and opens
  // the file of the current hour; later calls do nothing.
  static void Start();

  // A service of its own, for tests: `clock` and `log_switch` stand for the
  // wall clock and the library's log switch; the timer runs on `looper`.
  QuicLogService(std::string prefix,
                 std::string log_dir,
                 Clock clock,
                 LogSwitch log_switch,
                 std::shared_ptr<base::threading::Looper> looper);
  ~QuicLogService();
  QuicLogService(const QuicLogService&) = delete;
  QuicLogService& operator=(const QuicLogService&) = delete;

  // Opens the file of the current hour and arms the timer for the next one.
  void Update();

  // The delay the timer was armed with last, in milliseconds.
  uint64_t last_delay_ms() const { return last_delay_ms_; }

  // "<dir>/<prefix>_YYYYMMDDHH.log" for `seconds`, the hour in UTC+8.
  static std::string MakeLogFilePath(const std::string& dir,
                                     const std::string& prefix,
                                     int64_t seconds);
  // Milliseconds from `seconds` to the next full hour (a full hour when
  // `seconds` is on one).
  static uint64_t DelayToNextHourMs(int64_t seconds);

 private:
  const std::string prefix_;
  const std::string log_dir_;
  const Clock clock_;
  const LogSwitch log_switch_;
  std::shared_ptr<base::threading::Timer> timer_;
  uint64_t last_delay_ms_ = 0;
};

}  // namespace kevda::net
