// The core of one remote-configuration client: its setting, the injected
// components, and the data and request managers that exist while it is
// initialised. Each user, environment and client keeps its own store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrand/core/internal/data/data_manager.h"
#include "kestrand/core/internal/data/kestrand_setting.h"
#include "kestrand/core/internal/net/interfaces.h"
#include "kestrand/core/internal/net/kestrand_request.h"
#include "kestrand/core/internal/net/request_manager.h"
#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {

using KestrandSettingParams = KestrandSettingParam;
using KestrandTabConfig = TabSetting;

// Codes of the core's answers.
enum KestrandCode : int32_t {
  kCodeOk = 0,
  // Init answers true on its own when the core is already initialised, so this is recorded only if
  // inited_ turns true between its check and InternalInit's.
  kCodeAlreadyInited = 101,
  // Given to the callback form of GetKestrandDataByKey; the other form returns null.
  kCodeNotFound = 104,
  // No storage could be made, in Init or in a switch that needs a new one.
  kCodeStorageFailed = 301,
  kCodeNoCore = 501,
};

// The implementations a core works with, shared with whoever supplied them. Without kvFactoryImpl
// Init fails, since no store can be made; the network, RSA and AES parts are passed on to the
// RequestManager as given.
struct KestrandComponents {
  std::shared_ptr<ILog> logImpl;
  std::shared_ptr<INetwork> networkImpl;
  std::shared_ptr<MORVKVStorageFactoryProtocol> kvFactoryImpl;
  std::shared_ptr<IRSA> rsaImpl;
  std::shared_ptr<IAES> aesImpl;
};

using ItemCallback =
    std::function<void(int32_t code, std::shared_ptr<KestrandData> item)>;
using MapCallback = std::function<void(int32_t code, DataMap items)>;
using ResultCallback = std::function<void(int32_t code)>;
using Params = std::map<std::string, std::string>;

// The calls a user of the core sees. A bool from a request or a switch tells whether the call was
// taken up; how it ended comes through the listener or callback.
class IKestrand {
 public:
  // Virtual, so deleting through this interface runs the real class's destructor.
  virtual ~IKestrand() = default;
  virtual bool Init() = 0;
  virtual void Destroy() = 0;
  virtual KestrandComponents GetInjectedComponents() = 0;
  virtual std::shared_ptr<KestrandData> GetKestrandDataByKey(
      const std::string& key) = 0;
  virtual bool GetKestrandDataByKey(const std::string& key,
                                    ItemCallback callback) = 0;
  virtual bool RemoveKestrandDataByKey(const std::string& key) = 0;
  virtual void clearAllCache() = 0;
  virtual DataMap GetAllKestrandData() = 0;
  virtual bool GetKestrandAllDataMap(MapCallback callback) = 0;
  virtual DataMap SyncGetKestrandAllDataMap() = 0;
  // The listener is held weakly: the caller has to keep it alive for as long as it wants the
  // answer.
  virtual bool RequestFullRemoteData(
      int32_t pull_type,
      const Params& params,
      std::weak_ptr<IRequestFullResultListener> listener) = 0;
  virtual bool RequestFullRemoteData(
      std::weak_ptr<IRequestFullResultListener> listener) = 0;
  virtual bool RequestBatchRemoteDataByScene(
      const std::vector<int64_t>& scene_ids,
      const Params& params,
      std::weak_ptr<IRequestBatchResultListener> listener) = 0;
  virtual bool RequestBatchRemoteDataByScene(
      const std::vector<int64_t>& scene_ids,
      std::weak_ptr<IRequestBatchResultListener> listener) = 0;
  virtual bool RequestRemoteDataByKeys(
      const std::vector<std::string>& keys,
      const Params& params,
      std::weak_ptr<IRequestSingleResultListener> listener) = 0;
  virtual bool RequestRemoteDataByKeys(
      const std::vector<std::string>& keys,
      std::weak_ptr<IRequestSingleResultListener> listener) = 0;
  // A raw pointer that the core does not own. It has to be removed before its object is deleted.
  virtual void AddDataChangeListener(IDataChangeListener* listener) = 0;
  virtual void RemoveDataChangeListener(IDataChangeListener* listener) = 0;
  // Shared, unlike the data listener: the core keeps the object alive until it is removed or the
  // core itself goes.
  virtual void AddLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) = 0;
  virtual void RemoveLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) = 0;
  virtual bool SwitchUserId(const std::string& user_id,
                            ResultCallback callback) = 0;
  virtual bool SwitchDeviceId(const std::string& device_id,
                              ResultCallback callback) = 0;
  virtual bool SwitchEnvironment(const std::string& environment,
                                 ResultCallback callback) = 0;
  virtual bool SwitchHostEnvironment(int32_t host_environment,
                                     ResultCallback callback) = 0;
  virtual void SetUpdateInterval(int32_t seconds) = 0;
  virtual void SetCustomProperties(const Params& properties) = 0;
  virtual Params GetCustomProperties() = 0;
  virtual void SetTabConfig(const KestrandTabConfig& tab_config) = 0;
};

// Create, then Init, then the calls, then Destroy. Before Init the plain settings can be written
// and init listeners added, while data, request and switch calls are refused. Calls may come from
// several threads: flags are atomic, managers and lists are guarded by mutex_, and the reader
// threads have a mutex of their own.
class Kestrand : public IKestrand,
                 public ILocalDataInitListener,
                 public SupportWeakFunction,
                 public std::enable_shared_from_this<Kestrand> {
 public:
  // Builds the setting and the core but does not initialise it, so no store is opened yet.
  static std::shared_ptr<Kestrand> Create(KestrandSettingParams params,
                                          const KestrandComponents& components);
  Kestrand(std::shared_ptr<KestrandSetting> setting,
           KestrandComponents components);
  // Joins the reads still running and destroys the request manager if Destroy has not done so.
  ~Kestrand() override;

  bool Init() override;
  void Destroy() override;
  KestrandComponents GetInjectedComponents() override;
  std::shared_ptr<KestrandData> GetKestrandDataByKey(
      const std::string& key) override;
  bool GetKestrandDataByKey(const std::string& key,
                            ItemCallback callback) override;
  bool RemoveKestrandDataByKey(const std::string& key) override;
  void clearAllCache() override;
  // The same as SyncGetKestrandAllDataMap: it reads on the calling thread.
  DataMap GetAllKestrandData() override;
  // The read runs on a thread of its own, joined at Destroy at the latest.
  bool GetKestrandAllDataMap(MapCallback callback) override;
  DataMap SyncGetKestrandAllDataMap() override;
  bool RequestFullRemoteData(
      int32_t pull_type,
      const Params& params,
      std::weak_ptr<IRequestFullResultListener> listener) override;
  bool RequestFullRemoteData(
      std::weak_ptr<IRequestFullResultListener> listener) override;
  bool RequestBatchRemoteDataByScene(
      const std::vector<int64_t>& scene_ids,
      const Params& params,
      std::weak_ptr<IRequestBatchResultListener> listener) override;
  bool RequestBatchRemoteDataByScene(
      const std::vector<int64_t>& scene_ids,
      std::weak_ptr<IRequestBatchResultListener> listener) override;
  bool RequestRemoteDataByKeys(
      const std::vector<std::string>& keys,
      const Params& params,
      std::weak_ptr<IRequestSingleResultListener> listener) override;
  bool RequestRemoteDataByKeys(
      const std::vector<std::string>& keys,
      std::weak_ptr<IRequestSingleResultListener> listener) override;
  void AddDataChangeListener(IDataChangeListener* listener) override;
  void RemoveDataChangeListener(IDataChangeListener* listener) override;
  void AddLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) override;
  void RemoveLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) override;
  // The callback hears 0, or 301 when the new store cannot be made (the old
  // one keeps serving).
  bool SwitchUserId(const std::string& user_id,
                    ResultCallback callback) override;
  // Needs no new store, so it cannot end in 301.
  bool SwitchDeviceId(const std::string& device_id,
                      ResultCallback callback) override;
  bool SwitchEnvironment(const std::string& environment,
                         ResultCallback callback) override;
  bool SwitchHostEnvironment(int32_t host_environment,
                             ResultCallback callback) override;
  void SetUpdateInterval(int32_t seconds) override;
  void SetCustomProperties(const Params& properties) override;
  Params GetCustomProperties() override;
  void SetTabConfig(const KestrandTabConfig& tab_config) override;

  void OnLocalDataInitComplete(int32_t error_code) override;

  // Set to 0 at the start of each Init that gets past its checks. A switch that cannot make its
  // store records its code here too.
  int32_t last_init_error() const { return last_init_error_.load(); }
  // Worked out anew from the setting at each call, so after a successful switch it names the new
  // store.
  std::string StorageId() const { return GenerateStorageId(*setting_); }

 private:
  // True only for the moment of the call: Destroy may begin right after it. Callers therefore also
  // test the manager pointer they fetch next.
  bool Ready() const { return inited_.load() && !stopping_.load(); }
  bool InternalInit();
  // Makes the store and publishes the data manager with its listeners; InternalInit goes on to the
  // request manager only if this succeeds.
  bool InitDataManager();
  // Expects the changed setting to be in place already; on false the caller has to put the old
  // value back.
  bool ReInit();
  void InternalDestroy();
  // Must not be called with readers_mutex_ held, as it takes that mutex itself.
  void JoinReaders();
  std::shared_ptr<DataManager> Data();
  std::shared_ptr<RequestManager> Requests();
  // Runs a switch whose setting change `apply(true)` makes and
  // `apply(false)` takes back; `changed` tells whether the value differs.
  // `warn_unchanged`: an unchanged identity is told at WARN (the user and
  // device switches), else at INFO (the environments).
  bool Switch(const char* name,
              const std::string& shown,
              bool changed,
              bool reinit,
              bool warn_unchanged,
              const std::function<void(bool)>& apply,
              const ResultCallback& callback);

  // Shared with both managers, so a value set through the core reaches the same object they hold.
  std::shared_ptr<KestrandSetting> setting_;
  // No method changes it after construction, so it is read without a lock.
  KestrandComponents components_;
  // Turns true as the last step of a successful InternalInit.
  std::atomic<bool> inited_{false};
  // Set by the one Destroy call that does the work and cleared when that work is done; Ready() is
  // false in between.
  std::atomic<bool> stopping_{false};
  std::atomic<int32_t> last_init_error_{0};
  // Guards the managers and the lists: the periodic pull, the network's
  // answers and the callers reach the core from different threads.
  mutable std::mutex mutex_;
  // Null until Init. Calls and reader threads hold their own copies, so emptying this member does
  // not end the manager under them.
  std::shared_ptr<DataManager> data_manager_;
  // Shared only so that a call in progress keeps it while Destroy runs.
  std::shared_ptr<RequestManager> request_manager_;
  // Not owned. Each listener is held once, the latest added at the end, and the list is copied to
  // a data manager when one is made.
  std::vector<IDataChangeListener*> data_listeners_;
  // Owned, and filled even before Init. Data managers get raw pointers from it, so an entry has to
  // stay here until its listener is removed there.
  std::vector<std::shared_ptr<ILocalDataInitListener>> init_listeners_;
  // Guards readers_ alone. It is not taken together with mutex_, so the two have no lock order to
  // keep.
  std::mutex readers_mutex_;
  // One thread for each full-map read since the last JoinReaders, finished or not; each must be
  // joined or detached before it is destroyed.
  std::vector<std::thread> readers_;
};

}  // namespace kestrand
