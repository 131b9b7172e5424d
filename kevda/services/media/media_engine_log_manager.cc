#include "kevda/services/media/media_engine_log_manager.h"

#include <utility>

#include "base/location.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "util/time/time_util.h"

namespace kevda {

MediaEngineLogManager::MediaEngineLogManager(WallClock wall_clock)
    : wall_clock_(std::move(wall_clock)) {}

// The timer goes with the manager; an update still queued on the file looper
// finds the manager gone and leaves the library's path alone.
MediaEngineLogManager::~MediaEngineLogManager() = default;

void MediaEngineLogManager::Start() {
  CHECK_ON_LOOPER(checker_, "Start");
  KLOG(6) << "Starts vomrex log manager";
  started_.store(true);
  std::weak_ptr<MediaEngineLogManager> weak = weak_from_this();
  if (!timer_) {
    timer_ = base::threading::CreateTimer(
        base::threading::LooperThread::MainLooper(),
        [weak] { PostUpdate(weak); }, FROM_HERE);
  }
  PostUpdate(weak);
}

void MediaEngineLogManager::PostUpdate(
    const std::weak_ptr<MediaEngineLogManager>& weak) {
  std::shared_ptr<base::threading::Looper> file_looper =
      base::threading::LooperThread::FileLooper();
  if (!file_looper) {
    KLOG(4) << "no file looper, the vomrex log path stays";
    return;
  }
  file_looper->PostTask(FROM_HERE, [weak] {
    std::shared_ptr<MediaEngineLogManager> self = weak.lock();
    if (!self || !self->started_.load())
      return;
    const int32_t delay = self->UpdateLogPath();
    KLOG(6) << "Vomrex Log path will update after: " << delay << " ms";
    if (!self->timer_->Start(static_cast<uint64_t>(delay), false)) {
      KLOG(4) << "no main looper, the vomrex log path is not switched "
                 "at the next hour";
    }
  });
}

int32_t MediaEngineLogManager::UpdateLogPath() {
  CHECK_ON_LOOPER(file_checker_, "UpdateLogPath");
  const int64_t seconds =
      wall_clock_ ? wall_clock_() : util::time::GetTimestamp();
  const util::time::TimeStruct now = util::time::MakeBeijingTime(seconds);
  // The application's log directory, made when missing (the library only
  // opens its file there). Without one the library keeps writing where it
  // was rather than into the working directory.
  if (GetLogDirectoryPath().empty()) {
    KLOG(4) << "no log directory, the vomrex log path stays";
  } else {
    // Named as the engine's start names the first one.
    const std::string path = av::VomrexLogPathFor(seconds);
    const int64_t before = util::time::GetTimestampMsec();
    av::SetEngineLogPath(path);
    const int64_t after = util::time::GetTimestampMsec();
    KLOG(6) << "Vomrex Lag time trace: set_log_path: "
            << static_cast<uint64_t>(after > before ? after - before : 0);
  }
  return ((60 - now.minute) * 60 - now.second) * 1000;
}

}  // namespace kevda
