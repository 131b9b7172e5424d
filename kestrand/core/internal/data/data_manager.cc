#include "kestrand/core/internal/data/data_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "kestrand/core/internal/data/decoder.h"
#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {
namespace {

// Runs one listener call; a throwing listener is logged and the next one
// still hears.
template <typename Call>
void Guarded(const char* name, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    KS_ERROR("Exception in %s: %s", name, e.what());
  } catch (...) {
    KS_ERROR("Unknown exception in %s", name);
  }
}

template <typename T>
void AddOnce(std::vector<T*>* list, T* item) {
  list->erase(std::remove(list->begin(), list->end(), item), list->end());
  list->push_back(item);
}

}  // namespace

DataManager::DataManager(std::shared_ptr<KestrandSetting> setting,
                         std::shared_ptr<MORVKVStorageProtocol> storage)
    : setting_(std::move(setting)), storage_(std::move(storage)) {}

void DataManager::Init() {
  KS_INFO("Start init");
  InitLoadData();
}

std::shared_ptr<MORVKVStorageProtocol> DataManager::Storage() {
  std::shared_lock lock(dependency_mutex_);
  return storage_;
}

void DataManager::InitLoadData() {
  KS_INFO("Start load storage data");
  std::shared_ptr<MORVKVStorageProtocol> storage = Storage();
  if (!storage) {
    KS_ERROR("kvStorage_ is null in InitLoadData");
    OnInitLoadDataResultCallback(501, "", {});
    return;
  }
  // The whole store in one read: key by key, each read would take and drop
  // the file's read lock again, and the items could come from different
  // states of the file.
  std::vector<Config> items;
  std::string context;
  for (const auto& [key, value] : storage->allStrings()) {
    if (key == kRequestContextKey) {
      context = value;
      continue;
    }
    items.push_back(ParseStoredConfig(value, key));
  }
  OnInitLoadDataResultCallback(0, context, items);
}

void DataManager::OnInitLoadDataResultCallback(
    int32_t error_code,
    const std::string& context,
    const std::vector<Config>& items) {
  if (error_code != 0) {
    KS_ERROR("Fail, error_code=[%d]", error_code);
  } else {
    KS_INFO("Load data success");
    {
      std::unique_lock lock(context_mutex_);
      context_ = context;
    }
    {
      std::unique_lock lock(data_mutex_);
      for (const Config& item : items) {
        auto data = std::make_shared<KestrandData>(item.key);
        if (!DecodeKestrandDataFromConfig(item, data.get())) {
          KS_ERROR("DecodeKSDataFromJson Fail, key=[%s], value=[%s]",
                   item.key.c_str(), item.value.c_str());
          continue;
        }
        if (!data_.emplace(item.key, std::move(data)).second)
          KS_ERROR("Insertion data fail, key=[%s]", item.key.c_str());
      }
      KS_INFO("Load cache data total[%d]", static_cast<int>(data_.size()));
    }
    inited_.store(true);
    KS_INFO("Load storage data complete");
  }
  NotifyLocalDataInitComplete(error_code);
}

void DataManager::AddDataChangeListener(IDataChangeListener* listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  AddOnce(&data_listeners_, listener);
}

void DataManager::RemoveDataChangeListener(IDataChangeListener* listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  std::erase(data_listeners_, listener);
}

void DataManager::AddLocalDataInitListener(ILocalDataInitListener* listener) {
  if (!listener)
    return;
  {
    std::unique_lock lock(listener_mutex_);
    AddOnce(&init_listeners_, listener);
  }
  if (inited_.load()) {
    Guarded("OnLocalDataInitComplete",
            [&] { listener->OnLocalDataInitComplete(0); });
  }
}

void DataManager::RemoveLocalDataInitListener(
    ILocalDataInitListener* listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  std::erase(init_listeners_, listener);
}

std::shared_ptr<KestrandData> DataManager::GetDataByKey(
    const std::string& key) {
  if (!inited_.load()) {
    KS_ERROR("Is not inited");
    return nullptr;
  }
  if (key.empty()) {
    KS_WARN("key is empty");
    return nullptr;
  }
  bool pinned = false;
  {
    std::shared_lock lock(dependency_mutex_);
    pinned = setting_ && setting_->IsFixedDataKey(key);
  }
  {
    std::shared_lock lock(fixed_mutex_);
    auto it = fixed_data_.find(key);
    if (it != fixed_data_.end()) {
      KS_INFO("it_fixed_data = %s", it->second->config_value.c_str());
      return it->second;
    }
  }
  std::shared_ptr<KestrandData> value;
  {
    std::shared_lock lock(data_mutex_);
    auto it = data_.find(key);
    if (it == data_.end())
      return nullptr;
    value = it->second;
  }
  if (!pinned)
    return value;
  std::unique_lock lock(fixed_mutex_);
  return fixed_data_.emplace(key, value).first->second;
}

DataMap DataManager::GetAllDataMap() {
  if (!inited_.load()) {
    KS_ERROR("Is not inited");
    return {};
  }
  DataMap copy;
  std::shared_lock lock(data_mutex_);
  for (const auto& [key, value] : data_)
    copy.emplace(key, std::make_shared<KestrandData>(*value));
  return copy;
}

std::string DataManager::GetContext() {
  std::shared_lock lock(context_mutex_);
  return context_;
}

bool DataManager::RemoveDataByKey(const std::string& key) {
  if (!inited_.load()) {
    KS_ERROR("Is not inited");
    return false;
  }
  if (key.empty()) {
    KS_WARN("key is empty");
    return false;
  }
  {
    std::shared_lock lock(dependency_mutex_);
    if (storage_)
      storage_->removeValueForKey(key);
  }
  {
    std::unique_lock lock(fixed_mutex_);
    if (fixed_data_.erase(key) != 0)
      KS_INFO("Removed from fixed data: key = %s", key.c_str());
  }
  std::unique_lock lock(data_mutex_);
  if (data_.erase(key) != 0) {
    KS_INFO("Removed from data: key = %s", key.c_str());
    return true;
  }
  KS_WARN("Key not found: key = %s", key.c_str());
  return false;
}

void DataManager::ClearAllCache() {
  {
    std::unique_lock lock(data_mutex_);
    data_.clear();
  }
  {
    std::unique_lock lock(context_mutex_);
    context_.clear();
  }
  if (std::shared_ptr<MORVKVStorageProtocol> storage = Storage()) {
    storage->clearAll();
    // A store that cannot clear itself still loses every key.
    for (const std::string& key : storage->allKeys())
      storage->removeValueForKey(key);
    storage->clearMemoryCache();
  }
}

void DataManager::SwitchStorage(
    std::shared_ptr<MORVKVStorageProtocol> new_storage) {
  if (!new_storage) {
    KS_ERROR("SwitchStorage: new_storage is nullptr");
    return;
  }
  std::unique_lock dependency(dependency_mutex_);
  std::unique_lock data(data_mutex_);
  std::unique_lock fixed(fixed_mutex_);
  std::unique_lock context(context_mutex_);
  storage_ = std::move(new_storage);
  data_.clear();
  fixed_data_.clear();
  context_.clear();
  KS_INFO("SwitchStorage: storage switched and all caches cleared atomically");
}

void DataManager::Destroy() {
  if (!inited_.load()) {
    KS_ERROR("Is not inited");
    return;
  }
  {
    std::unique_lock lock(dependency_mutex_);
    inited_.store(false);
    setting_.reset();
    storage_.reset();
  }
  {
    std::unique_lock lock(data_mutex_);
    data_.clear();
  }
  {
    std::unique_lock lock(fixed_mutex_);
    fixed_data_.clear();
  }
  {
    std::unique_lock lock(listener_mutex_);
    data_listeners_.clear();
    init_listeners_.clear();
  }
  {
    std::unique_lock lock(context_mutex_);
    context_.clear();
  }
  KS_INFO("Destroy complete");
}

bool DataManager::HandleResponseData(const PullResponse& response) {
  if (!inited_.load()) {
    KS_ERROR("Is not inited");
    return false;
  }
  KS_INFO("Handle response data");
  if (response.configs.empty())
    KS_WARN("response msg:%s", response.msg.c_str());
  if (response.context.empty())
    KS_WARN("Context is empty");
  // Everything is decoded before anything changes, so a rejected answer
  // leaves memory and store as they were, also when it asks for a wipe.
  Updates updates;
  if (!DecodeResponseConfigs(response.configs, &updates)) {
    KS_ERROR("DecodeResponseConfigsForCache is fail");
    KS_WARN("do not need to store response");
    return false;
  }
  if (response.is_overwrite) {
    std::set<std::string> brought_back;
    for (const KestrandData& value : updates.values)
      brought_back.insert(value.key);
    for (const std::string& key : Wipe()) {
      if (!brought_back.count(key) &&
          std::find(updates.removals.begin(), updates.removals.end(), key) ==
              updates.removals.end())
        updates.removals.push_back(key);
    }
  }
  {
    std::unique_lock lock(context_mutex_);
    context_ = response.context;
  }
  ApplyUpdates(updates.values);
  ApplyRemovals(updates.removals);
  NotifyBizDataUpdate(response.biz_data);
  if (!StoreResponse(response, updates)) {
    KS_WARN("do not need to cache response");
    return false;
  }
  return true;
}

std::vector<std::string> DataManager::Wipe() {
  std::vector<std::string> wiped;
  std::shared_lock dependency(dependency_mutex_);
  std::unique_lock data(data_mutex_);
  std::unique_lock fixed(fixed_mutex_);
  std::unique_lock context(context_mutex_);
  for (const auto& [key, value] : data_)
    wiped.push_back(key);
  data_.clear();
  fixed_data_.clear();
  context_.clear();
  if (storage_) {
    storage_->clearAll();
    for (const std::string& key : storage_->allKeys())
      storage_->removeValueForKey(key);
  }
  return wiped;
}

bool DataManager::DecodeResponseConfigs(const std::vector<Config>& items,
                                        Updates* out) {
  *out = Updates();
  for (const Config& item : items) {
    switch (item.op) {
      case kOpUnchanged:
        break;
      case kOpChanged: {
        KestrandData value(item.key);
        if (!DecodeKestrandDataFromConfig(item, &value))
          return false;
        out->values.push_back(std::move(value));
        out->stored.push_back(item);
        break;
      }
      case kOpDeleted:
        out->removals.push_back(item.key);
        break;
      default:
        KS_ERROR("Unknown op[%d], key[%s]", item.op, item.key.c_str());
        return false;
    }
  }
  AddImplicitRemovals(items, &out->removals);
  return true;
}

void DataManager::AddImplicitRemovals(const std::vector<Config>& items,
                                      std::vector<std::string>* removals) {
  bool complete_list = false;
  {
    std::shared_lock lock(dependency_mutex_);
    complete_list = setting_ && setting_->GetSystemId() == kTabSystemId &&
                    !setting_->GetTabSetting().scene_ids.empty();
  }
  if (!complete_list)
    return;
  std::set<std::string> named;
  for (const Config& item : items)
    named.insert(item.key);
  std::shared_lock lock(data_mutex_);
  for (const auto& [key, value] : data_) {
    if (!named.count(key))
      removals->push_back(key);
  }
}

void DataManager::ApplyUpdates(const std::vector<KestrandData>& updates) {
  struct Change {
    std::string key;
    std::shared_ptr<KestrandData> old_value;
    std::shared_ptr<KestrandData> new_value;
  };
  std::vector<Change> additions;
  std::vector<Change> changes;
  {
    std::unique_lock lock(data_mutex_);
    for (const KestrandData& update : updates) {
      auto value = std::make_shared<KestrandData>(update);
      auto it = data_.find(update.key);
      if (it == data_.end()) {
        additions.push_back({update.key, nullptr, value});
        data_.emplace(update.key, value);
      } else {
        changes.push_back({update.key, it->second, value});
        it->second = value;
      }
    }
  }
  for (const Change& addition : additions)
    NotifyDataAdd(addition.key, *addition.new_value);
  for (const Change& change : changes)
    NotifyDataChange(change.key, *change.old_value, *change.new_value);
}

void DataManager::ApplyRemovals(const std::vector<std::string>& removals) {
  {
    std::unique_lock data(data_mutex_);
    std::unique_lock fixed(fixed_mutex_);
    for (const std::string& key : removals) {
      data_.erase(key);
      fixed_data_.erase(key);
    }
  }
  for (const std::string& key : removals)
    NotifyDataDelete(key);
}

bool DataManager::StoreResponse(const PullResponse& response,
                                const Updates& updates) {
  std::shared_ptr<MORVKVStorageProtocol> storage = Storage();
  if (!storage)
    return false;
  bool stored = true;
  for (const Config& item : updates.stored)
    stored =
        storage->setStringForKey(EncodeStoredConfig(item), item.key) && stored;
  for (const std::string& key : updates.removals)
    storage->removeValueForKey(key);
  return storage->setString(kRequestContextKey, response.context) && stored;
}

void DataManager::NotifyAllDataUpdated() {
  for (IDataChangeListener* listener : DataListeners())
    Guarded("OnAllDataUpdated", [&] { listener->OnAllDataUpdated(); });
}

std::vector<IDataChangeListener*> DataManager::DataListeners() {
  std::shared_lock lock(listener_mutex_);
  return data_listeners_;
}

void DataManager::NotifyDataAdd(const std::string& key,
                                const KestrandData& value) {
  for (IDataChangeListener* listener : DataListeners())
    Guarded("OnDataAdd", [&] { listener->OnDataAdd(key, value); });
}

void DataManager::NotifyDataChange(const std::string& key,
                                   const KestrandData& old_value,
                                   const KestrandData& new_value) {
  for (IDataChangeListener* listener : DataListeners()) {
    Guarded("OnDataChange",
            [&] { listener->OnDataChange(key, old_value, new_value); });
  }
}

void DataManager::NotifyDataDelete(const std::string& key) {
  for (IDataChangeListener* listener : DataListeners())
    Guarded("OnDataDelete", [&] { listener->OnDataDelete(key); });
}

void DataManager::NotifyBizDataUpdate(const std::string& biz_data) {
  for (IDataChangeListener* listener : DataListeners())
    Guarded("OnBizDataUpdate", [&] { listener->OnBizDataUpdate(biz_data); });
}

void DataManager::NotifyLocalDataInitComplete(int32_t error_code) {
  std::vector<ILocalDataInitListener*> listeners;
  {
    std::shared_lock lock(listener_mutex_);
    listeners = init_listeners_;
  }
  for (ILocalDataInitListener* listener : listeners) {
    Guarded("OnLocalDataInitComplete",
            [&] { listener->OnLocalDataInitComplete(error_code); });
  }
}

}  // namespace kestrand
