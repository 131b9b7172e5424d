// Tests only: the clock the update download's progress reports are spaced
// by.
#pragma once

#include <cstdint>

#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"

namespace UPDATE_CORE {

class UpdateDownloadOperationTestPeer {
 public:
  // Forgets the process-wide time of the last progress report.
  static void ResetProgressClock() {
    UpdateDownloadOperation::LastProgressMs() = 0;
  }
  // The clock from now on; null: the local one.
  static void SetProgressClock(int64_t (*now_ms)()) {
    UpdateDownloadOperation::ProgressClock() =
        now_ms ? now_ms : &UpdateDownloadOperation::ClockNowMs;
  }
};

}  // namespace UPDATE_CORE
