// Tells the remote-configuration adapter of the client's changes: a key
// callback for each added, changed or deleted key, and an all-keys callback
// once the stored values are loaded. Both may be set and cleared while the
// client notifies from its threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kestrand/core/kestrand_manager.h"

namespace kevda::dynamic_resource {

class DynamicConfigListenerImpl
    : public kestrand::IDataChangeListener,
      public kestrand::ILocalDataInitListener,
      public std::enable_shared_from_this<DynamicConfigListenerImpl> {
 public:
  using KeyCallback = std::function<void(const std::string& key)>;
  using AllKeysCallback = std::function<void()>;

  void SetKeyCallback(std::shared_ptr<KeyCallback> callback);
  void SetAllKeysCallback(std::shared_ptr<AllKeysCallback> callback);
  void ClearKeyCallback();
  void ClearAllKeysCallback();

  void OnDataAdd(std::string key, kestrand::KestrandData value) override;
  void OnDataChange(std::string key,
                    kestrand::KestrandData old_value,
                    kestrand::KestrandData new_value) override;
  void OnDataDelete(std::string key) override;
  void OnBizDataUpdate(const std::string& biz_data) override;
  void OnAllDataUpdated() override;
  void OnLocalDataInitComplete(int32_t error_code) override;

 private:
  void CallKey(const std::string& key);

  std::mutex mutex_;
  std::shared_ptr<KeyCallback> key_callback_;
  std::shared_ptr<AllKeysCallback> all_keys_callback_;
};

}  // namespace kevda::dynamic_resource
