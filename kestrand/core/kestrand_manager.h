// Stands between the client's facade and its core: makes the core at Init,
// refuses what needs a core while there is none, keeps the listeners of
// running pulls alive, runs the periodic full pull on a thread of its own
// and relays the core's change notifications to any number of listeners.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrand/core/kestrand.h"
#include "kestrand/core/kestrand_listener.h"
#include "kestrand/core/log_impl.h"

namespace kestrand {

// Pull types of a full pull.
enum FullPullType : int32_t {
  kFullPullAtInit = 0,
  kFullPullPeriodic = 1,
  kFullPullByClient = 4,
};

inline constexpr int32_t kInitPullFlag = 1;
inline constexpr int32_t kInitScheduleFlag = 2;
// Periodic pulls come at most this often.
inline constexpr int32_t kMinUpdateIntervalSeconds = 60;
// The name of the thread that runs the periodic pull.
inline constexpr char kScheduleThreadName[] = "ks-schedule";

class IKestrandAPI {
 public:
  virtual ~IKestrandAPI() = default;
  virtual std::shared_ptr<KestrandData> GetKestrandDataByKey(
      const std::string& key) = 0;
  virtual void GetKestrandDataByKey(const std::string& key,
                                    ItemCallback callback) = 0;
  virtual bool RemoveKestrandDataByKey(const std::string& key) = 0;
  virtual bool GetKestrandAllDataMap(MapCallback callback) = 0;
  virtual DataMap SyncGetKestrandAllDataMap() = 0;
  virtual void RequestFullRemoteData(const Params& params,
                                     PullCallback callback) = 0;
  virtual void RequestFullRemoteData(int32_t pull_type,
                                     const Params& params,
                                     PullCallback callback) = 0;
  virtual void RequestBatchRemoteDataByScene(
      const std::vector<int64_t>& scene_ids,
      const Params& params,
      PullCallback callback) = 0;
  virtual void RequestRemoteDataByKeys(const std::vector<std::string>& keys,
                                       const Params& params,
                                       PullCallback callback) = 0;
  virtual void clearAllCache() = 0;
};

class KestrandManager : public IKestrandAPI,
                        public IDataChangeListener,
                        public std::enable_shared_from_this<KestrandManager> {
 public:
  KestrandManager();
  ~KestrandManager() override;
  KestrandManager(const KestrandManager&) = delete;
  KestrandManager& operator=(const KestrandManager&) = delete;

  // False, with the reason logged, when a component is missing (no core is
  // made) or the core's Init fails.
  bool Init(const std::string& data_directory,
            const KestrandSettingParams& params,
            const KestrandComponents& components);

  std::shared_ptr<KestrandData> GetKestrandDataByKey(
      const std::string& key) override;
  void GetKestrandDataByKey(const std::string& key,
                            ItemCallback callback) override;
  bool RemoveKestrandDataByKey(const std::string& key) override;
  bool GetKestrandAllDataMap(MapCallback callback) override;
  DataMap SyncGetKestrandAllDataMap() override;
  void RequestFullRemoteData(const Params& params,
                             PullCallback callback) override;
  void RequestFullRemoteData(int32_t pull_type,
                             const Params& params,
                             PullCallback callback) override;
  void RequestBatchRemoteDataByScene(const std::vector<int64_t>& scene_ids,
                                     const Params& params,
                                     PullCallback callback) override;
  void RequestRemoteDataByKeys(const std::vector<std::string>& keys,
                               const Params& params,
                               PullCallback callback) override;
  void clearAllCache() override;

  // Each registration is called once per change; one removal takes every
  // registration of the listener away.
  void AddDataChangeListener(std::shared_ptr<IDataChangeListener> listener);
  void RemoveDataChangeListener(
      const std::shared_ptr<IDataChangeListener>& listener);

  void AddLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener);
  void RemoveLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener);
  bool SwitchUserId(const std::string& user_id, ResultCallback callback);
  bool SwitchDeviceId(const std::string& device_id, ResultCallback callback);
  bool SwitchEnvironment(const std::string& environment,
                         ResultCallback callback);
  bool SwitchHostEnvironment(int32_t host_environment, ResultCallback callback);
  void SetTabConfig(const KestrandTabConfig& tab_config);
  // Stores the interval and restarts the periodic pull with it.
  void SetUpdateInterval(int32_t seconds);

  void RemoveFullListener(
      const std::shared_ptr<IRequestFullResultListener>& listener);
  void RemoveBatchListener(
      const std::shared_ptr<IRequestBatchResultListener>& listener);
  void RemoveSingleListener(
      const std::shared_ptr<IRequestSingleResultListener>& listener);

  // Intervals below the floor (60 s) are raised to it. Called from the
  // schedule thread itself (a pull's callback), the running loop takes the
  // new interval over: there is never more than one schedule thread.
  void StartScheduleThread(int32_t seconds);
  // Ends the schedule thread and waits for it; called from that thread, the
  // loop ends when its pull returns and is waited for by the next start or
  // the destructor.
  void StopScheduleThread();

  // When the schedule thread waits: the moment of its next pull.
  std::optional<std::chrono::steady_clock::time_point> NextScheduledPull();

  std::shared_ptr<IKestrand> core() const { return kestrand_; }
  // Pulls whose listeners still wait for their outcome.
  size_t PendingPulls();

  void OnDataAdd(std::string key, KestrandData value) override;
  void OnDataChange(std::string key,
                    KestrandData old_value,
                    KestrandData new_value) override;
  void OnDataDelete(std::string key) override;
  void OnBizDataUpdate(const std::string& biz_data) override;
  void OnAllDataUpdated() override;

 private:
  // Sets a finer floor for the periodic pull and a step before each of its
  // pulls (the schedule's tests).
  friend class KestrandManagerTestPeer;
  void ScheduleLoop();
  // The running loop takes `interval` over and starts its wait afresh.
  void HandOverLocked(std::chrono::milliseconds interval);
  std::vector<std::shared_ptr<IDataChangeListener>> ChangeListeners();
  template <typename Call>
  void Relay(const char* name, const Call& call);
  template <typename Listener, typename Interface, typename Start>
  bool StartPull(std::vector<std::shared_ptr<Interface>>& listeners,
                 const char* name,
                 PullCallback callback,
                 const Start& start);

  std::unique_ptr<std::thread> schedule_thread_;
  std::mutex schedule_mutex_;
  std::condition_variable schedule_wakeup_;
  bool stop_ = false;
  std::chrono::milliseconds schedule_interval_{0};
  // Counts hand-overs, so that the waiting loop sees one.
  uint64_t schedule_handovers_ = 0;
  std::function<void()> before_scheduled_pull_;
  std::optional<std::chrono::steady_clock::time_point> next_pull_;
  std::chrono::milliseconds schedule_floor_{
      std::chrono::seconds(kMinUpdateIntervalSeconds)};

  std::shared_mutex listener_mutex_;
  std::vector<std::shared_ptr<IRequestFullResultListener>> full_listeners_;
  std::vector<std::shared_ptr<IRequestBatchResultListener>> batch_listeners_;
  std::vector<std::shared_ptr<IRequestSingleResultListener>> single_listeners_;
  std::vector<std::shared_ptr<IDataChangeListener>> change_listeners_;

  std::shared_ptr<IKestrand> kestrand_;
  std::shared_ptr<LogImpl> default_log_;
};

}  // namespace kestrand
