// Tests only: the session ids of the read-aloud manager, and the clock and
// records of its data reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kevda/services/media/tts_data_report_manager.h"
#include "kevda/services/media/tts_manager.h"

namespace kevda {

class TTSManagerTestPeer {
 public:
  // An empty prefix, and the counter at `counter` (the next id ends in
  // counter + 1, or 1 once the counter is at its top).
  static void ResetSessionIds(uint64_t counter = 0) {
    {
      std::lock_guard lock(TTSManager::TTSSessionPrefixMutex());
      TTSManager::TTSSessionPrefix().clear();
    }
    TTSManager::TTSSessionCounter().store(counter);
  }
};

class TTSDataReportManagerTestPeer {
 public:
  // The wall clock the records and histories read (null: the real one).
  static void SetClock(uint64_t (*now_ms)()) {
    TTSDataReportManager::Clock().store(
        now_ms ? now_ms : &TTSDataReportManager::WallClockMs);
  }
  // Forgets every record and history, and the once-only lines.
  static void Reset(TTSDataReportManager& manager) {
    {
      std::lock_guard lock(manager.items_mutex_);
      manager.items_.clear();
    }
    {
      std::lock_guard lock(manager.app_state_mutex_);
      manager.app_state_history_.clear();
    }
    {
      std::lock_guard lock(manager.network_mutex_);
      manager.network_history_.clear();
    }
    {
      std::lock_guard lock(manager.signal_mutex_);
      manager.signal_history_.clear();
    }
    TTSDataReportManager::SecretTold() = false;
    TTSDataReportManager::OriginTold() = false;
  }
  // The report requests still running.
  static size_t live_clients(TTSDataReportManager& manager) {
    std::lock_guard lock(manager.clients_mutex_);
    return manager.clients_.size();
  }
};

}  // namespace kevda
