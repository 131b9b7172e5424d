// The update core behind the entry object: it decides when the server is
// asked for a new version (one check in flight, later ones queued, a timed
// check whose period the server sets) and what happens with the answer (the
// running update policy is kept, replaced or created). Main looper only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kevda/services/update/update.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace UPDATE_CORE {

class IUpgradeRequestOperation;
class UpgradeResponse;
class UpdateInfo;
class UpdatePolicy;

// The delays of the check flow.
inline constexpr uint64_t kFirstCheckDelayMs = 28'800'000;  // eight hours
inline constexpr uint64_t kDefaultCheckPeriodS = 28'800;
// Ages of an answer below this are raised to it.
inline constexpr uint64_t kMinAnswerAgeS = 14'400;
// No timer is armed further ahead, and no stored or answered time holds a
// check back longer: a damaged store or answer still gives a monthly check.
inline constexpr uint64_t kMaxCheckDelayS = 30ull * 24 * 3600;
inline constexpr uint64_t kMaxCheckDelayMs = kMaxCheckDelayS * 1000;
inline constexpr size_t kMaxWaitingChecks = 20;
inline constexpr int64_t kQueueThrottleNs = 1'000'000'000;

// The checks asked for while one runs.
class UpgradeQueue {
 public:
  bool TryPush(Update::CheckUpdateFrom from);
  // The origin at the head; INT32_MIN when empty.
  int32_t Front() const;
  void Pop();
  size_t Size() const { return entries_.size(); }
  // Forgets when each origin was last taken; waiting entries stay.
  void ClearTakenTimes() { taken_.clear(); }

 private:
  struct Entry {
    int64_t time_ns;
    Update::CheckUpdateFrom from;
  };
  std::deque<Entry> entries_;
  std::map<int32_t, int64_t> taken_;
};

// No process-wide mark of its own: the running application is already
// marked by the single-instance lock that start-up takes in the user's
// runtime folder.
class UpdateCore : public std::enable_shared_from_this<UpdateCore> {
 public:
  UpdateCore();
  virtual ~UpdateCore();
  UpdateCore(const UpdateCore&) = delete;
  UpdateCore& operator=(const UpdateCore&) = delete;

  virtual void CheckUpdate(Update::CheckUpdateFrom from);
  virtual void StopUpdate();

 private:
  friend class UpdateCoreTestPeer;
  // Every timer the core arms waits `delay / divisor` (at least 1 ms); the
  // logged delays stay the real ones. 1: real time.
  static std::atomic<uint64_t>& DelayDivisor();

  void StartAutoCheck();
  void ExecuteUpgrade();
  void RestartUpdateCheckTimer();
  void RefreshUpgradeTimer(Update::CheckUpdateFrom from);
  void StartCheckUpgrade(Update::CheckUpdateFrom from);
  void OnCheckAnswer(const UpgradeResponse& response,
                     Update::CheckUpdateFrom from);
  void HandleUpgradeResponse(const UpgradeResponse& response,
                             Update::CheckUpdateFrom from);
  void UpdateCheckInfoInDBAndRestartTimer(const UpdateInfo& info,
                                          Update::CheckUpdateFrom from);
  void StartUpdateCheckTimer(uint64_t delay_ms);

  std::function<void()> auto_check_callback_;
  std::shared_ptr<IUpgradeRequestOperation> running_check_;
  UpgradeQueue queue_;
  std::unique_ptr<UpdatePolicy> upgrade_policy_;
  std::shared_ptr<base::threading::Timer> check_timer_;
};

// A fresh 12-letter nonce for each check address.
std::string GenerateNonce();
// The check address: `base` with the user id set (or appended) and every
// nonce value replaced by `nonce`.
std::string MakeCheckUrl(const std::string& base,
                         const std::string& user_id,
                         const std::string& nonce);

// The core of this build.
std::shared_ptr<UpdateCore> CreateUpdateCore();

}  // namespace UPDATE_CORE
