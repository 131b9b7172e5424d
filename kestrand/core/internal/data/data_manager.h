// The configuration values of one client: in memory, kept in the injected
// store so they survive a restart, with listeners told of every change.
// Every operation may run on any thread; listeners run with no lock of the
// data manager held, so they may call back into it. Locks are taken in the
// order dependency, data, fixed-data, context; the listener lock alone.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kestrand/core/internal/data/kestrand_data.h"
#include "kestrand/core/internal/data/kestrand_setting.h"
#include "kestrand/core/internal/data/storage_protocol.h"

namespace kestrand {

inline constexpr char kRequestContextKey[] = "kKestrandRequestContext";

class SupportWeakFunction {
 public:
  virtual ~SupportWeakFunction() = default;
};

class IDataChangeListener {
 public:
  virtual ~IDataChangeListener() = default;
  virtual void OnDataAdd(std::string key, KestrandData value) = 0;
  virtual void OnDataChange(std::string key,
                            KestrandData old_value,
                            KestrandData new_value) = 0;
  virtual void OnDataDelete(std::string key) = 0;
  virtual void OnBizDataUpdate(const std::string& biz_data) = 0;
  virtual void OnAllDataUpdated() = 0;
};

class ILocalDataInitListener {
 public:
  virtual ~ILocalDataInitListener() = default;
  // 0 loaded, 501 no store.
  virtual void OnLocalDataInitComplete(int32_t error_code) = 0;
};

using DataMap = std::map<std::string, std::shared_ptr<KestrandData>>;

class DataManager : public SupportWeakFunction,
                    public std::enable_shared_from_this<DataManager> {
 public:
  DataManager(std::shared_ptr<KestrandSetting> setting,
              std::shared_ptr<MORVKVStorageProtocol> storage);

  // Loads what the store holds, on the calling thread.
  void Init();
  bool IsInited() const { return inited_.load(); }

  void AddDataChangeListener(IDataChangeListener* listener);
  void RemoveDataChangeListener(IDataChangeListener* listener);
  // Tells the listener at once when the data is already loaded.
  void AddLocalDataInitListener(ILocalDataInitListener* listener);
  void RemoveLocalDataInitListener(ILocalDataInitListener* listener);

  // The value of `key`; a key of the setting's fixed keys keeps the value it
  // had when first read until it is removed or the storage is switched.
  std::shared_ptr<KestrandData> GetDataByKey(const std::string& key);
  // Copies of all current values.
  DataMap GetAllDataMap();
  std::string GetContext();
  bool RemoveDataByKey(const std::string& key);
  // Values, context and store go; pinned values stay.
  void ClearAllCache();
  // A new store; values, pins and context go (Init reloads).
  void SwitchStorage(std::shared_ptr<MORVKVStorageProtocol> new_storage);
  void Destroy();

  // Applies a decoded pull answer; true when memory and store hold it.
  bool HandleResponseData(const PullResponse& response);
  void NotifyAllDataUpdated();

 private:
  struct Updates {
    std::vector<KestrandData> values;
    std::vector<Config> stored;
    std::vector<std::string> removals;
  };

  void InitLoadData();
  void OnInitLoadDataResultCallback(int32_t error_code,
                                    const std::string& context,
                                    const std::vector<Config>& items);
  bool DecodeResponseConfigs(const std::vector<Config>& items, Updates* out);
  void AddImplicitRemovals(const std::vector<Config>& items,
                           std::vector<std::string>* removals);
  void ApplyUpdates(const std::vector<KestrandData>& updates);
  void ApplyRemovals(const std::vector<std::string>& removals);
  std::vector<std::string> Wipe();
  bool StoreResponse(const PullResponse& response, const Updates& updates);
  std::shared_ptr<MORVKVStorageProtocol> Storage();

  std::vector<IDataChangeListener*> DataListeners();
  void NotifyDataAdd(const std::string& key, const KestrandData& value);
  void NotifyDataChange(const std::string& key,
                        const KestrandData& old_value,
                        const KestrandData& new_value);
  void NotifyDataDelete(const std::string& key);
  void NotifyBizDataUpdate(const std::string& biz_data);
  void NotifyLocalDataInitComplete(int32_t error_code);

  std::atomic<bool> inited_{false};
  std::shared_ptr<KestrandSetting> setting_;
  std::shared_ptr<MORVKVStorageProtocol> storage_;
  std::string context_;
  std::shared_mutex data_mutex_;
  std::shared_mutex fixed_mutex_;
  std::shared_mutex listener_mutex_;
  std::shared_mutex context_mutex_;
  std::shared_mutex dependency_mutex_;
  DataMap data_;
  DataMap fixed_data_;
  std::vector<IDataChangeListener*> data_listeners_;
  std::vector<ILocalDataInitListener*> init_listeners_;
};

}  // namespace kestrand
