/*
 * Keeps the QUIC library's log in one file per hour with a timer that is armed anew after each
 * switch. Start builds the process-wide instance and runs Update; Update names the file from the
 * clock, hands the path to the log switch and arms the timer, whose task is Update again. Clock
 * and switch are passed in, so the same loop runs on real time or on a test's.
 */
#include "kevda/net/quic/quic_log_service.h"

#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/runtime.h"
#include "pelorn.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::net {

QuicLogService::QuicLogService(std::string prefix,
                               std::string log_dir,
                               Clock clock,
                               LogSwitch log_switch,
                               std::shared_ptr<base::threading::Looper> looper)
    : prefix_(std::move(prefix)),
      log_dir_(std::move(log_dir)),
      clock_(std::move(clock)),
      log_switch_(std::move(log_switch)) {
  // The service outlives its timer, which it owns and stops on destruction.
  auto task = [this] { Update(); };
  if (looper)
    timer_ = base::threading::CreateTimer(std::move(looper), task, FROM_HERE);
  else
    timer_ = base::threading::CreateTimer(task, FROM_HERE);
}

QuicLogService::~QuicLogService() {
  if (timer_)
    timer_->Stop();
}

void QuicLogService::Start() {
  static std::once_flag once;
  // A thread that arrives during the first call waits here until that call's Update has run.
  std::call_once(once, [] {
    std::shared_ptr<base::threading::Looper> looper =
        base::threading::LooperThread::CurrentLooper();
    if (!looper)
      looper = base::threading::LooperThread::IOLooper();
    // One per process, never destroyed: the QUIC library writes to its file
    // up to the end of the process.
    static QuicLogService* service = new QuicLogService(
        "quic", Runtime::PrepareConfig().log_dir,
        [] { return util::time::GetTimestamp(); },
        [](const std::string& path) { pelorn::SetPelornLog(path, 0, 1); },
        std::move(looper));
    service->Update();
  });
}

void QuicLogService::Update() {
  // One reading serves both the name and the delay. With two, an hour could turn in between: the
  // old hour's file would stay open through the whole new hour.
  const int64_t now = clock_();
  const std::string path = MakeLogFilePath(log_dir_, prefix_, now);
  if (log_dir_.empty()) {
    KLOG(4) << "no log directory, the QUIC library keeps no log file";
  } else {
    log_switch_(path);
  }
  // Worked out afresh on each run, so a late firing doesn't shift the later switches: at 11:00:05
  // the delay is 3595000 ms.
  last_delay_ms_ = DelayToNextHourMs(now);
  if (!timer_ || !timer_->Start(last_delay_ms_, false)) {
    KLOG(4) << "no looper for the QUIC log timer, the file stays " << path;
  }
}

std::string QuicLogService::MakeLogFilePath(const std::string& dir,
                                            const std::string& prefix,
                                            int64_t seconds) {
  return util::file::MakeFilePath(
      dir,
      prefix + "_" +
          base::log::FormatLogFileName(util::time::MakeBeijingTime(seconds)) +
          ".log");
}

uint64_t QuicLogService::DelayToNextHourMs(int64_t seconds) {
  // The division drops the begun hour and the +1 moves to the next: 39599 gives 11 * 3600 = 39600,
  // so 1000 ms remain. UTC+8 is a whole number of hours off, so its hours turn at the same
  // seconds.
  const int64_t next = (seconds / 3600 + 1) * 3600;
  return static_cast<uint64_t>(next - seconds) * 1000;
}

}  // namespace kevda::net
