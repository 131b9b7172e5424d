// The implementation of the device-identity service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kevda/services/lorvid/lorvid_biz_service.h"

namespace base {
class AsyncTaskScope;
}  // namespace base

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

// Any thread: the device identity, its listener and the device-key
// requests are read and written under their mutexes, since request headers
// and the remote configuration ask for them wherever they are made; so it
// has no looper check. The start-up work (OnInit) runs on the thread of the
// first lookup, and the device-key requests are handed to the main looper,
// where their reply and time-out meet.
class LorvidBizServiceImpl
    : public LorvidBizService,
      public std::enable_shared_from_this<LorvidBizServiceImpl> {
 public:
  static constexpr uint64_t kStartupWatchdogMs = 60000;
  static constexpr uint64_t kUSKeyTimeoutMs = 5000;
  static constexpr int64_t kCacheLifetimeMs = 172800000;  // 48 hours

  LorvidBizServiceImpl();
  ~LorvidBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void SetLorvidInfoCallback(LorvidInfoCallback callback) override;
  void UnInitLorvidService() override;
  std::string GetLorvid36() override;
  void GetUSKeyInfo(USKeyCallback callback) override;
  USKeyInfo QueryUSKeyInfo(std::string lorvid36) override;
  USKeyInfo GetCurrentUSKeyInfo() override;

 private:
  friend class LorvidBizServiceTestPeer;
  // The app key of services started from now on: the build's.
  static std::string BuildAppKey();
  static std::mutex& AppKeyMutex();
  static std::string& AppKeyOfNewServices();
  static std::string AppKey();

  struct USKeyTask {
    USKeyTask();
    ~USKeyTask();
    USKeyTask(USKeyTask&&);
    USKeyTask& operator=(USKeyTask&&);
    std::shared_ptr<base::threading::Timer> timer;
    std::unique_ptr<base::AsyncTaskScope> scope;
  };

  void InitLorvidService();
  void OnRealtimeConfigureChange();
  void FetchDataAsync();
  bool LoadLorvidCache();
  void SaveLorvidCache(const LorvidQuery::LorvidQueryData& data);
  void MakeSureZkvDbCreated();
  void SetLorvidInfo(const std::string& lorvid16, const std::string& lorvid36);
  void NotifyLorvidInfo();
  void MakeSureLorvid36Valid();
  void OnStartupWatchdog();
  void StartUSKeyTask(int64_t id,
                      std::string lorvid36,
                      std::shared_ptr<USKeyCallback> callback);

  std::mutex identity_mutex_;
  LorvidQuery::LorvidQueryData identity_;
  std::string app_key_;
  std::string cache_dir_;
  std::unique_ptr<base::zkv::ZKV> cache_;
  LorvidQuery query_;
  bool need_refresh_ = false;
  std::mutex callback_mutex_;
  LorvidInfoCallback callback_;
  std::shared_ptr<base::threading::Timer> startup_timer_;
  uint64_t startup_delay_ms_ = 0;
  std::mutex task_mutex_;
  std::map<int64_t, USKeyTask> tasks_;
  int64_t next_request_id_ = 0;
  int64_t last_request_id_ = -1;
};

}  // namespace kevda
