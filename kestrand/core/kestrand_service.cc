/*
 * Passes each call on to one KestrandManager, which is made with the service and given up by
 * Destroy. No method makes a second one, so after Destroy the object stays empty, and the pointer
 * is tested before use. With no manager left, Init, removal, the switches and most getters fall
 * back to false, null or an empty map, while the remote pulls and the callback form of
 * GetKestrandDataByKey still return true. Callbacks and listeners are handed on, not kept here.
 */
#include "kestrand/core/kestrand_service.h"

#include <utility>

namespace kestrand {

// The manager exists before Init, so listeners added ahead of Init already reach it.
KestrandService::KestrandService()
    : manager_(std::make_shared<KestrandManager>()) {}

KestrandService::~KestrandService() = default;

bool KestrandService::Init(const std::string& data_directory,
                           const KestrandSettingParams& params,
                           const KestrandComponents& components) {
  // The caller's parameters are const, so the version is written into a copy; whatever sdk_version
  // the caller filled in is replaced.
  KestrandSettingParams copy = params;
  copy.sdk_version = GetSDKVersion();
  return manager_ && manager_->Init(data_directory, copy, components);
}

void KestrandService::Destroy() {
  // Drops only this object's reference; a copy taken through manager() keeps the manager alive
  // until that copy goes too.
  manager_.reset();
}

bool KestrandService::GetKestrandDataByKey(const std::string& key,
                                           ItemCallback callback) {
  if (manager_)
    manager_->GetKestrandDataByKey(key, std::move(callback));
  // True does not mean that the key was found; without a manager the callback is dropped uncalled.
  return true;
}

std::shared_ptr<KestrandData> KestrandService::GetKestrandDataByKey(
    const std::string& key) {
  return manager_ ? manager_->GetKestrandDataByKey(key) : nullptr;
}

bool KestrandService::RemoveKestrandDataByKey(const std::string& key) {
  return manager_ && manager_->RemoveKestrandDataByKey(key);
}

void KestrandService::clearAllCache() {
  if (manager_)
    manager_->clearAllCache();
}

bool KestrandService::GetKestrandAllDataMap(MapCallback callback) {
  // The && stops at a null manager, so the callback is neither moved nor run then.
  return manager_ && manager_->GetKestrandAllDataMap(std::move(callback));
}

DataMap KestrandService::SyncGetKestrandAllDataMap() {
  return manager_ ? manager_->SyncGetKestrandAllDataMap() : DataMap();
}

bool KestrandService::RequestFullRemoteData(const Params& params,
                                            PullCallback callback) {
  // kFullPullByClient is fixed here, so a caller of the service cannot pass another value for it.
  if (manager_)
    manager_->RequestFullRemoteData(kFullPullByClient, params,
                                    std::move(callback));
  return true;
}

bool KestrandService::RequestBatchRemoteDataByScene(int64_t scene_id,
                                                    const Params& params,
                                                    PullCallback callback) {
  // Braces make a list holding the id itself: 7 gives {7}, while parentheses would give seven
  // zeros.
  return RequestBatchRemoteDataByScene(std::vector<int64_t>{scene_id}, params,
                                       std::move(callback));
}

bool KestrandService::RequestBatchRemoteDataByScene(
    const std::vector<int64_t>& scene_ids,
    const Params& params,
    PullCallback callback) {
  if (manager_)
    manager_->RequestBatchRemoteDataByScene(scene_ids, params,
                                            std::move(callback));
  return true;
}

bool KestrandService::RequestRemoteDataByKeys(const std::string& key,
                                              const Params& params,
                                              PullCallback callback) {
  // The vector type is spelled out because a bare {key} would also fit the string overload, which
  // is this very method.
  return RequestRemoteDataByKeys(std::vector<std::string>{key}, params,
                                 std::move(callback));
}

bool KestrandService::RequestRemoteDataByKeys(
    const std::vector<std::string>& keys,
    const Params& params,
    PullCallback callback) {
  if (manager_)
    manager_->RequestRemoteDataByKeys(keys, params, std::move(callback));
  return true;
}

void KestrandService::AddDataChangeListener(
    std::shared_ptr<IDataChangeListener> listener) {
  if (manager_)
    manager_->AddDataChangeListener(std::move(listener));
}

void KestrandService::RemoveDataChangeListener(
    std::shared_ptr<IDataChangeListener> listener) {
  if (manager_)
    manager_->RemoveDataChangeListener(listener);
}

void KestrandService::AddLocalDataInitListener(
    std::shared_ptr<ILocalDataInitListener> listener) {
  if (manager_)
    manager_->AddLocalDataInitListener(std::move(listener));
}

void KestrandService::RemoveLocalDataInitListener(
    std::shared_ptr<ILocalDataInitListener> listener) {
  if (manager_)
    manager_->RemoveLocalDataInitListener(std::move(listener));
}

bool KestrandService::SwitchUserId(const std::string& user_id,
                                   ResultCallback callback) {
  return manager_ && manager_->SwitchUserId(user_id, std::move(callback));
}

bool KestrandService::SwitchDeviceId(const std::string& device_id,
                                     ResultCallback callback) {
  return manager_ && manager_->SwitchDeviceId(device_id, std::move(callback));
}

bool KestrandService::SwitchEnvironment(const std::string& environment,
                                        ResultCallback callback) {
  return manager_ &&
         manager_->SwitchEnvironment(environment, std::move(callback));
}

bool KestrandService::SwitchHostEnvironment(int32_t host_environment,
                                            ResultCallback callback) {
  return manager_ &&
         manager_->SwitchHostEnvironment(host_environment, std::move(callback));
}

void KestrandService::SetTabConfig(const KestrandTabConfig& tab_config) {
  if (manager_)
    manager_->SetTabConfig(tab_config);
}

void KestrandService::SetUpdateInterval(int32_t seconds) {
  if (manager_)
    manager_->SetUpdateInterval(seconds);
}

// Needs no manager, so it also works before Init and after Destroy.
std::string KestrandService::GetSDKVersion() {
  return kKestrandSdkVersion;
}

}  // namespace kestrand
