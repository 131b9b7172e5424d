// The one face of the remote-configuration client: initialised once with a
// data directory, its parameters and its components, then read, pulled,
// listened to and switched through. Everything is forwarded to the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrand/core/kestrand_manager.h"

namespace kestrand {

// Returned by GetSDKVersion and stamped into the parameters at Init, so a change here shows in
// both places.
inline constexpr char kKestrandSdkVersion[] = "0.2.16";

// The calls a client may make, without the data that KestrandService holds. Every method but the
// destructor is pure, so a new one here must also be defined in an implementing class before
// objects of it can be made.
class IKestrandService {
 public:
  virtual ~IKestrandService() = default;
  // KestrandService answers false after Destroy, and otherwise what the manager's own Init
  // answers.
  virtual bool Init(const std::string& data_directory,
                    const KestrandSettingParams& params,
                    const KestrandComponents& components) = 0;
  // Final for a KestrandService: a later Init fails, and a fresh start needs a new object.
  virtual void Destroy() = 0;
  virtual bool GetKestrandDataByKey(const std::string& key,
                                    ItemCallback callback) = 0;
  // Told apart from the overload above by its argument count: one argument returns the item
  // directly, two hand the request a callback. Null also stands for a destroyed service.
  virtual std::shared_ptr<KestrandData> GetKestrandDataByKey(
      const std::string& key) = 0;
  virtual bool RemoveKestrandDataByKey(const std::string& key) = 0;
  virtual void clearAllCache() = 0;
  // Unlike the callback form of GetKestrandDataByKey, this answers false after Destroy, and the
  // callback is not run.
  virtual bool GetKestrandAllDataMap(MapCallback callback) = 0;
  // A destroyed service gives an empty map, so an empty result alone does not prove that the
  // manager was asked.
  virtual DataMap SyncGetKestrandAllDataMap() = 0;
  // The pull methods of KestrandService return true even when no manager is left, so the return
  // value is no sign that a pull began.
  virtual bool RequestFullRemoteData(const Params& params,
                                     PullCallback callback) = 0;
  virtual bool RequestBatchRemoteDataByScene(int64_t scene_id,
                                             const Params& params,
                                             PullCallback callback) = 0;
  // The list goes to the manager as given, empty or with repeated ids; nothing is filtered on the
  // way.
  virtual bool RequestBatchRemoteDataByScene(
      const std::vector<int64_t>& scene_ids,
      const Params& params,
      PullCallback callback) = 0;
  virtual bool RequestRemoteDataByKeys(const std::string& key,
                                       const Params& params,
                                       PullCallback callback) = 0;
  virtual bool RequestRemoteDataByKeys(const std::vector<std::string>& keys,
                                       const Params& params,
                                       PullCallback callback) = 0;
  // Ignored after Destroy, as are the three listener calls below.
  virtual void AddDataChangeListener(
      std::shared_ptr<IDataChangeListener> listener) = 0;
  virtual void RemoveDataChangeListener(
      std::shared_ptr<IDataChangeListener> listener) = 0;
  virtual void AddLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) = 0;
  virtual void RemoveLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) = 0;
  // The four switches return false after Destroy without running the callback; before that they
  // return the manager's answer.
  virtual bool SwitchUserId(const std::string& user_id,
                            ResultCallback callback) = 0;
  virtual bool SwitchDeviceId(const std::string& device_id,
                              ResultCallback callback) = 0;
  virtual bool SwitchEnvironment(const std::string& environment,
                                 ResultCallback callback) = 0;
  virtual bool SwitchHostEnvironment(int32_t host_environment,
                                     ResultCallback callback) = 0;
  virtual void SetTabConfig(const KestrandTabConfig& tab_config) = 0;
  // The number is not checked by the service: zero and negative values reach the manager
  // unchanged.
  virtual void SetUpdateInterval(int32_t seconds) = 0;
  virtual std::string GetSDKVersion() = 0;
};

// Adds no state of its own beyond the manager pointer: either it is set and calls go through, or
// it is null and they fall back.
class KestrandService : public IKestrandService,
                        public std::enable_shared_from_this<KestrandService> {
 public:
  KestrandService();
  ~KestrandService() override;

  bool Init(const std::string& data_directory,
            const KestrandSettingParams& params,
            const KestrandComponents& components) override;
  void Destroy() override;
  bool GetKestrandDataByKey(const std::string& key,
                            ItemCallback callback) override;
  std::shared_ptr<KestrandData> GetKestrandDataByKey(
      const std::string& key) override;
  bool RemoveKestrandDataByKey(const std::string& key) override;
  void clearAllCache() override;
  bool GetKestrandAllDataMap(MapCallback callback) override;
  DataMap SyncGetKestrandAllDataMap() override;
  bool RequestFullRemoteData(const Params& params,
                             PullCallback callback) override;
  bool RequestBatchRemoteDataByScene(int64_t scene_id,
                                     const Params& params,
                                     PullCallback callback) override;
  bool RequestBatchRemoteDataByScene(const std::vector<int64_t>& scene_ids,
                                     const Params& params,
                                     PullCallback callback) override;
  bool RequestRemoteDataByKeys(const std::string& key,
                               const Params& params,
                               PullCallback callback) override;
  bool RequestRemoteDataByKeys(const std::vector<std::string>& keys,
                               const Params& params,
                               PullCallback callback) override;
  void AddDataChangeListener(
      std::shared_ptr<IDataChangeListener> listener) override;
  void RemoveDataChangeListener(
      std::shared_ptr<IDataChangeListener> listener) override;
  void AddLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) override;
  void RemoveLocalDataInitListener(
      std::shared_ptr<ILocalDataInitListener> listener) override;
  bool SwitchUserId(const std::string& user_id,
                    ResultCallback callback) override;
  bool SwitchDeviceId(const std::string& device_id,
                      ResultCallback callback) override;
  bool SwitchEnvironment(const std::string& environment,
                         ResultCallback callback) override;
  bool SwitchHostEnvironment(int32_t host_environment,
                             ResultCallback callback) override;
  void SetTabConfig(const KestrandTabConfig& tab_config) override;
  void SetUpdateInterval(int32_t seconds) override;
  std::string GetSDKVersion() override;

  // Tests only: the manager behind the face.
  std::shared_ptr<KestrandManager> manager() const { return manager_; }

 private:
  // Set by the constructor and cleared by Destroy; null is the only mark of a destroyed service.
  // Shared, because manager() gives out further owners.
  std::shared_ptr<KestrandManager> manager_;
};

}  // namespace kestrand
