/*
 * Runs the life of a configuration client and passes its calls on to two managers. Init makes the
 * store for the current setting, builds a DataManager over it and a RequestManager over that, and
 * only then opens the core to calls. A data or request call checks Ready(), takes its own shared
 * pointer to a manager under mutex_ and uses it after letting the lock go, so Destroy can run
 * alongside. A switch of user or environment changes the setting and lets ReInit put another store
 * under the same data manager.
 */
#include "kestrand/core/kestrand.h"

#include <algorithm>
#include <utility>

namespace kestrand {
namespace {

// An item already listed is moved, not doubled: adding a to [a, b, c] gives [b, c, a].
template <typename T>
void MoveToEnd(std::vector<T>& list, const T& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
  list.push_back(item);
}

template <typename T>
void Erase(std::vector<T>& list, const T& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

std::shared_ptr<Kestrand> Kestrand::Create(
    KestrandSettingParams params,
    const KestrandComponents& components) {
  // Zero counts as no id given. It is replaced before the parameters move into the setting, which
  // is built from them once.
  if (params.system_id == 0)
    params.system_id = 10001;
  auto setting = std::make_shared<KestrandSetting>(std::move(params));
  return std::make_shared<Kestrand>(std::move(setting), components);
}

// Only stores what it is given; both managers stay null until Init.
Kestrand::Kestrand(std::shared_ptr<KestrandSetting> setting,
                   KestrandComponents components)
    : setting_(std::move(setting)), components_(std::move(components)) {}

Kestrand::~Kestrand() {
  JoinReaders();
  std::shared_ptr<RequestManager> requests;
  {
    std::lock_guard lock(mutex_);
    requests = std::move(request_manager_);
    data_manager_.reset();
  }
  // A core dropped without Destroy still answers what it queued.
  if (requests)
    requests->Destroy();
}

// The returned copy keeps the manager alive for its caller even if Destroy empties the member
// meanwhile. It is null before Init and after Destroy.
std::shared_ptr<DataManager> Kestrand::Data() {
  std::lock_guard lock(mutex_);
  return data_manager_;
}

std::shared_ptr<RequestManager> Kestrand::Requests() {
  std::lock_guard lock(mutex_);
  return request_manager_;
}

bool Kestrand::Init() {
  if (inited_.load()) {
    KS_WARN("Already inited");
    return true;
  }
  if (stopping_.load()) {
    KS_WARN("Being stopping");
    return false;
  }
  KS_INFO("Init start");
  // Clears the code of an earlier failed try. A failure leaves inited_ false, so Init can be
  // called again.
  last_init_error_.store(0);
  const bool ok = InternalInit();
  if (ok)
    KS_INFO("Init end");
  else
    KS_INFO("Init fail, error_code=[%d]", last_init_error_.load());
  return ok;
}

bool Kestrand::InternalInit() {
  if (inited_.load()) {
    last_init_error_.store(kCodeAlreadyInited);
    return false;
  }
  KS_INFO("Internal init start");
  if (!InitDataManager()) {
    KS_INFO("InitDataManager fail");
    return false;
  }
  // The request manager is built on the data manager, so that one has to exist first.
  std::shared_ptr<DataManager> data = Data();
  auto requests = std::make_shared<RequestManager>(
      setting_, data, components_.networkImpl, components_.rsaImpl,
      components_.aesImpl);
  std::shared_ptr<RequestManager> previous;
  {
    std::lock_guard lock(mutex_);
    // The exchange happens under the lock, but the manager it replaces is destroyed after the lock
    // is released.
    previous = std::exchange(request_manager_, requests);
  }
  if (previous)
    previous->Destroy();
  requests->Init();
  data->Init();
  // Set last: calls that check Ready() are turned away until both managers' Init calls have
  // returned.
  inited_.store(true);
  KS_INFO("Internal init end");
  return true;
}

bool Kestrand::InitDataManager() {
  const std::string storage_id = GenerateStorageId(*setting_);
  std::shared_ptr<MORVKVStorageProtocol> storage;
  if (components_.kvFactoryImpl) {
    storage = components_.kvFactoryImpl->createStorage(
        storage_id, setting_->IsMultiProcess());
  }
  // No factory and a factory that returns nothing end alike: code 301, with the core's managers
  // and lists untouched.
  if (!storage) {
    last_init_error_.store(kCodeStorageFailed);
    KS_ERROR("CreateStorage fail");
    return false;
  }
  auto data = std::make_shared<DataManager>(setting_, storage);
  std::vector<std::shared_ptr<ILocalDataInitListener>> init_listeners;
  std::vector<IDataChangeListener*> data_listeners;
  {
    // Publishing the manager and copying the lists under one lock loses no init listener: one
    // added at the same moment is either in the copy, or its AddLocalDataInitListener already sees
    // the new manager.
    std::lock_guard lock(mutex_);
    data_manager_ = data;
    init_listeners = init_listeners_;
    data_listeners = data_listeners_;
  }
  // The core listens too, and only logs the outcome in OnLocalDataInitComplete.
  data->AddLocalDataInitListener(this);
  // Listeners given before Init hear the first load too.
  for (const auto& listener : init_listeners)
    data->AddLocalDataInitListener(listener.get());
  for (IDataChangeListener* listener : data_listeners)
    data->AddDataChangeListener(listener);
  return true;
}

// Moves the running core to the store that the setting now names, so Switch has to change the
// setting first. The new storage is made before anything is cancelled or replaced; if that fails,
// requests and the old store go on as they were.
bool Kestrand::ReInit() {
  KS_INFO("user_id=[%s], environment=[%s]",
          MaskForLog(setting_->GetUserId()).c_str(),
          setting_->GetEnvironment().c_str());
  const std::string storage_id = GenerateStorageId(*setting_);
  std::shared_ptr<MORVKVStorageProtocol> storage;
  if (components_.kvFactoryImpl) {
    storage = components_.kvFactoryImpl->createStorage(
        storage_id, setting_->IsMultiProcess());
  }
  if (!storage) {
    last_init_error_.store(kCodeStorageFailed);
    KS_ERROR("CreateStorage fail");
    return false;
  }
  std::shared_ptr<RequestManager> requests = Requests();
  std::shared_ptr<DataManager> data = Data();
  // Requests begun under the old identity are cancelled before the data manager gets its new
  // store.
  if (requests)
    requests->CancelRequest();
  if (!data)
    return false;
  data->SwitchStorage(storage);
  data->Init();
  return true;
}

void Kestrand::Destroy() {
  // The exchange lets one caller through, and a second one returns at once without waiting for the
  // first. It is reached only when inited_ is true; otherwise a core that was never initialised
  // would keep stopping_ set, as only InternalDestroy clears it.
  if (!inited_.load() || stopping_.exchange(true))
    return;
  KS_INFO("Destroy start");
  InternalDestroy();
  KS_INFO("Destroy end");
}

void Kestrand::InternalDestroy() {
  KS_INFO("Internal destroy start");
  // A full-map read in progress ends before the data manager goes.
  JoinReaders();
  std::shared_ptr<RequestManager> requests;
  std::shared_ptr<DataManager> data;
  {
    // The members are emptied under the lock and the managers destroyed without it, so a listener
    // that calls the core meanwhile does not wait for a mutex its own thread holds.
    std::lock_guard lock(mutex_);
    requests = std::move(request_manager_);
    data = std::move(data_manager_);
  }
  // The request manager goes first because it was built on the data manager.
  if (requests)
    requests->Destroy();
  if (data)
    data->Destroy();
  stopping_.store(false);
  KS_INFO("Internal destroy end");
}

// Waits for the full-map reads. The list is swapped out first, so no thread is joined while
// readers_mutex_ is held; a callback that needs that mutex would otherwise never finish.
void Kestrand::JoinReaders() {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(readers_mutex_);
    readers.swap(readers_);
  }
  for (std::thread& reader : readers) {
    // A thread cannot join itself, and destroying a joinable std::thread ends the process.
    // Detaching is possible because the read holds its own pointer to the data manager and does
    // not use the core.
    if (reader.get_id() == std::this_thread::get_id())
      reader.detach();  // Destroy from inside the read's own callback.
    else if (reader.joinable())
      reader.join();
  }
}

KestrandComponents Kestrand::GetInjectedComponents() {
  return components_;
}

// Returns a new object copied from the manager's item, so assigning to its members leaves that
// item as it was. Null covers an empty key, a core that is not ready and an unknown key; only the
// log tells them apart.
std::shared_ptr<KestrandData> Kestrand::GetKestrandDataByKey(
    const std::string& key) {
  if (key.empty()) {
    KS_WARN("Argument invalid");
    return nullptr;
  }
  if (!inited_.load()) {
    KS_WARN("is not inited");
    return nullptr;
  }
  if (stopping_.load()) {
    KS_WARN("is stopping");
    return nullptr;
  }
  std::shared_ptr<DataManager> data = Data();
  if (!data)
    return nullptr;
  KS_INFO("Get Data from key=[%s]", key.c_str());
  std::shared_ptr<KestrandData> item = data->GetDataByKey(key);
  if (!item) {
    KS_WARN("Is not found, key=[%s]", key.c_str());
    return nullptr;
  }
  return std::make_shared<KestrandData>(*item);
}

// The callback runs on the caller's thread before this returns. False does not mean it stayed
// silent: an unknown key calls it with 104 and null, whereas a bad argument or a core that is not
// ready skips it.
bool Kestrand::GetKestrandDataByKey(const std::string& key,
                                    ItemCallback callback) {
  if (key.empty() || !callback) {
    KS_WARN("Argument invalid");
    return false;
  }
  // The pointer is checked as well as Ready(), since Destroy may empty it between the two calls.
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  if (!data)
    return false;
  KS_INFO("Get Data from key=[%s]", key.c_str());
  std::shared_ptr<KestrandData> item = data->GetDataByKey(key);
  if (!item) {
    KS_WARN("Is not found, key=[%s]", key.c_str());
    callback(kCodeNotFound, nullptr);
    return false;
  }
  callback(kCodeOk, std::make_shared<KestrandData>(*item));
  return true;
}

bool Kestrand::RemoveKestrandDataByKey(const std::string& key) {
  if (key.empty()) {
    KS_WARN("Argument invalid");
    return false;
  }
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  if (!data)
    return false;
  KS_INFO("Remove Data from key=[%s]", key.c_str());
  return data->RemoveDataByKey(key);
}

void Kestrand::clearAllCache() {
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  if (!data)
    return;
  KS_INFO("clearAllCache");
  data->ClearAllCache();
}

DataMap Kestrand::GetAllKestrandData() {
  return SyncGetKestrandAllDataMap();
}

// True says only that the read was started. The callback then runs on the reader's thread, so it
// has to be ready for that.
bool Kestrand::GetKestrandAllDataMap(MapCallback callback) {
  if (!callback) {
    KS_WARN("Argument invalid");
    return false;
  }
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  if (!data)
    return false;
  // Held while the thread is added. One added after Destroy has already joined the others is
  // joined by the destructor.
  std::lock_guard lock(readers_mutex_);
  // Captures the data manager and not the core, so the read stays valid when the core lets its
  // manager go.
  readers_.emplace_back([data, callback = std::move(callback)] {
    DataMap items = data->GetAllDataMap();
    KS_INFO("Get all data success");
    callback(kCodeOk, std::move(items));
  });
  return true;
}

// An empty map can mean an empty store or a core that is not ready.
DataMap Kestrand::SyncGetKestrandAllDataMap() {
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  return data ? data->GetAllDataMap() : DataMap();
}

// True means the request was handed to the manager; its outcome goes to the listener, not to the
// return value.
bool Kestrand::RequestFullRemoteData(
    int32_t pull_type,
    const Params& params,
    std::weak_ptr<IRequestFullResultListener> listener) {
  std::shared_ptr<RequestManager> requests = Ready() ? Requests() : nullptr;
  if (!requests)
    return false;
  KS_INFO("Request full data");
  requests->RequestFullRemoteData(pull_type, params, std::move(listener));
  return true;
}

// The short form asks for pull type 4 with no extra parameters.
bool Kestrand::RequestFullRemoteData(
    std::weak_ptr<IRequestFullResultListener> listener) {
  return RequestFullRemoteData(4, Params(), std::move(listener));
}

// Unlike the request by keys, an empty list is not refused here but passed on.
bool Kestrand::RequestBatchRemoteDataByScene(
    const std::vector<int64_t>& scene_ids,
    const Params& params,
    std::weak_ptr<IRequestBatchResultListener> listener) {
  std::shared_ptr<RequestManager> requests = Ready() ? Requests() : nullptr;
  if (!requests)
    return false;
  KS_INFO("Request batch data by scene_id=[%s]",
          JoinWithComma(scene_ids).c_str());
  requests->RequestBatchRemoteData(scene_ids, params, std::move(listener));
  return true;
}

bool Kestrand::RequestBatchRemoteDataByScene(
    const std::vector<int64_t>& scene_ids,
    std::weak_ptr<IRequestBatchResultListener> listener) {
  return RequestBatchRemoteDataByScene(scene_ids, Params(),
                                       std::move(listener));
}

bool Kestrand::RequestRemoteDataByKeys(
    const std::vector<std::string>& keys,
    const Params& params,
    std::weak_ptr<IRequestSingleResultListener> listener) {
  if (keys.empty()) {
    KS_ERROR("key is empty");
    return false;
  }
  std::shared_ptr<RequestManager> requests = Ready() ? Requests() : nullptr;
  if (!requests)
    return false;
  KS_INFO("Request single data by key=[%s]", JoinWithComma(keys).c_str());
  requests->RequestRemoteDataByKeys(keys, params, std::move(listener));
  return true;
}

// Checks for an empty list itself, so that case is logged once, in this form's own words.
bool Kestrand::RequestRemoteDataByKeys(
    const std::vector<std::string>& keys,
    std::weak_ptr<IRequestSingleResultListener> listener) {
  if (keys.empty()) {
    KS_ERROR("keys is empty");
    return false;
  }
  return RequestRemoteDataByKeys(keys, Params(), std::move(listener));
}

// Takes effect only while the core is ready: offered before Init, the listener is neither listed
// nor registered, unlike an init listener.
void Kestrand::AddDataChangeListener(IDataChangeListener* listener) {
  if (!listener) {
    KS_ERROR("listener is nullptr");
    return;
  }
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  if (!data)
    return;
  KS_INFO("Add listener");
  {
    std::lock_guard lock(mutex_);
    MoveToEnd(data_listeners_, listener);
  }
  data->AddDataChangeListener(listener);
}

void Kestrand::RemoveDataChangeListener(IDataChangeListener* listener) {
  if (!listener) {
    KS_ERROR("listener is nullptr");
    return;
  }
  std::shared_ptr<DataManager> data = Ready() ? Data() : nullptr;
  if (!data)
    return;
  KS_INFO("Remove listener");
  {
    std::lock_guard lock(mutex_);
    Erase(data_listeners_, listener);
  }
  data->RemoveDataChangeListener(listener);
}

// Works before Init as well: the listener waits in the list until InitDataManager registers it.
// Adding one twice leaves a single entry, at the end.
void Kestrand::AddLocalDataInitListener(
    std::shared_ptr<ILocalDataInitListener> listener) {
  if (!listener)
    return;
  std::shared_ptr<DataManager> data;
  {
    std::lock_guard lock(mutex_);
    MoveToEnd(init_listeners_, listener);
    data = data_manager_;
  }
  if (data)
    data->AddLocalDataInitListener(listener.get());
}

void Kestrand::RemoveLocalDataInitListener(
    std::shared_ptr<ILocalDataInitListener> listener) {
  if (!listener)
    return;
  std::shared_ptr<DataManager> data;
  {
    std::lock_guard lock(mutex_);
    data = data_manager_;
  }
  // Out of the data manager first: the core's list keeps it alive until it
  // can no longer be called.
  if (data)
    data->RemoveLocalDataInitListener(listener.get());
  // Locked a second time, because the call into the data manager above runs without the mutex.
  std::lock_guard lock(mutex_);
  Erase(init_listeners_, listener);
}

// Common path of the four switches. False means the core was not ready and the callback is not
// called; in other cases this returns true and the outcome is the callback's code. Going from user
// a to b, apply(true) stores b and ReInit builds the store for b. If that fails, apply(false)
// stores a again and the callback hears 301.
bool Kestrand::Switch(const char* name,
                      const std::string& shown,
                      bool changed,
                      bool reinit,
                      bool warn_unchanged,
                      const std::function<void(bool)>& apply,
                      const ResultCallback& callback) {
  if (!Ready())
    return false;
  KS_INFO("Switch %s=[%s]", name, shown.c_str());
  int32_t code = kCodeOk;
  if (!changed) {
    if (warn_unchanged)
      KS_WARN("Switch %s=[%s] success", name, shown.c_str());
    else
      KS_INFO("Switch %s=[%s] success", name, shown.c_str());
  } else {
    // Comes before ReInit, which derives the storage id from the setting.
    apply(true);
    if (reinit && !ReInit()) {
      // The old store keeps serving, so the setting names it again.
      apply(false);
      // ReInit can also fail without recording a code, when the data manager is gone; 301 then
      // stands in, so a failure is not told as 0.
      code = last_init_error_.load() ? last_init_error_.load()
                                     : kCodeStorageFailed;
      KS_ERROR("Switch %s=[%s] fail, error_code=[%d]", name, shown.c_str(),
               code);
    } else {
      KS_INFO("Switch %s=[%s] success", name, shown.c_str());
    }
  }
  // Called on the caller's thread, after the setting and the store agree again.
  if (callback)
    callback(code);
  return true;
}

// An empty id means "default_user". Passing "" while that user is current is therefore no change:
// the store stays and the callback hears 0.
bool Kestrand::SwitchUserId(const std::string& user_id,
                            ResultCallback callback) {
  const std::string id = user_id.empty() ? "default_user" : user_id;
  return Switch(
      "user_id", MaskForLog(id), Ready() && setting_->GetUserId() != id, true,
      /*warn_unchanged=*/true,
      [&, old = setting_->GetUserId()](bool on) {
        // The lambda refers to locals of this call, so Switch may use it only before returning.
        // The old id was copied when the lambda was made, before the setting changes.
        setting_->SetUserId(on ? id : old);
      },
      callback);
}

// No ReInit here: the store and the running requests stay, only the setting changes, so a callback
// that is called hears 0.
bool Kestrand::SwitchDeviceId(const std::string& device_id,
                              ResultCallback callback) {
  const std::string id = device_id.empty() ? "default_device_id" : device_id;
  return Switch(
      "deviceId", MaskForLog(id), Ready() && setting_->GetDeviceId() != id,
      false, /*warn_unchanged=*/true,
      [&, old = setting_->GetDeviceId()](bool on) {
        setting_->SetDeviceId(on ? id : old);
      },
      callback);
}

// An empty environment is taken as given, with no default put in its place as for the user.
bool Kestrand::SwitchEnvironment(const std::string& environment,
                                 ResultCallback callback) {
  return Switch(
      "environment", environment,
      Ready() && setting_->GetEnvironment() != environment, true,
      /*warn_unchanged=*/false,
      [&, old = setting_->GetEnvironment()](bool on) {
        setting_->SetEnvironment(on ? environment : old);
      },
      callback);
}

bool Kestrand::SwitchHostEnvironment(int32_t host_environment,
                                     ResultCallback callback) {
  return Switch(
      "host environment", std::to_string(host_environment),
      Ready() && setting_->GetHostEnvironment() != host_environment, true,
      /*warn_unchanged=*/false,
      [&, old = setting_->GetHostEnvironment()](bool on) {
        setting_->SetHostEnvironment(on ? host_environment : old);
      },
      callback);
}

// This and the other plain setters below need no Init: they write to the setting, which lives as
// long as the core. The value is passed on without a range check here.
void Kestrand::SetUpdateInterval(int32_t seconds) {
  setting_->SetUpdateInterval(seconds);
}

void Kestrand::SetCustomProperties(const Params& properties) {
  setting_->SetCustomProperties(properties);
}

Params Kestrand::GetCustomProperties() {
  return setting_->GetCustomProperties();
}

void Kestrand::SetTabConfig(const KestrandTabConfig& tab_config) {
  setting_->SetTabSetting(tab_config);
}

// Reached through the registration made in InitDataManager; a load error is logged and changes
// nothing in the core's state.
void Kestrand::OnLocalDataInitComplete(int32_t error_code) {
  if (error_code == 0)
    KS_INFO("success");
  else
    KS_ERROR("error, error_code=[%d]", error_code);
}

}  // namespace kestrand
