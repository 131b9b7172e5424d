// The desktop's remote configuration: one client for the signed-in user and
// this device, typed reads with the caller's default as fallback, one change
// listener per key, and a new pull whenever the user changes. One holder per
// process is the runtime's RemoteConfigAdapter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrand/core/kestrand_service.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"
#include "kevda/services/dynamic_resource/dynamic_config_listener_impl.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"

namespace kevda::dynamic_resource {

struct DynamicConfigParam {
  std::string user_id;
  std::string device_id;
  std::string db_dir;
  std::string app_version;
  std::string bundle_id;
  std::string channel_id;
  std::string language;
  int32_t update_interval = 3600;
};

// Where the pulls go and what signs them: the network settings and this
// build's options, shared with the resource hub. The app id is the
// product's unless the settings name one.
struct DynamicConfigService {
  ConfigHosts hosts;
  std::string app_id;
  std::string app_key;
  std::string sign_text;
  std::string public_key;
  int32_t public_key_version = 1;
  // "1": the test environment; empty: production.
  std::string config_env;
  // Where the stores are made; empty: the process's store factory.
  std::shared_ptr<MORVKVStorageFactoryProtocol> storage_factory;
};
DynamicConfigService DynamicConfigServiceFromBuild();

// The number at the start of `text` after blanks ("12ab" gives 12); none
// when there is no number or it leaves the 32-bit range.
std::optional<int32_t> StringToInt(std::string_view text);

class QuarneKestrand : public std::enable_shared_from_this<QuarneKestrand> {
 public:
  QuarneKestrand();
  ~QuarneKestrand();

  void Init(const DynamicConfigParam& param,
            const DynamicConfigService& service);
  void UnInit();
  void SwitchUserID(const std::string& user_id);
  void UpdateFromServer();

  bool GetBooleanValue(const std::string& key, bool default_value);
  int64_t GetIntValue(const std::string& key, int64_t default_value);
  std::string GetStringValue(const std::string& key, std::string default_value);
  bool HasValue(const std::string& key);

  // One listener per key; a later one replaces it. Once the removal
  // returns the listener is not being called and will not be called again,
  // so a listener must not remove itself from inside its call.
  void AddConfigChangeListener(const std::string& key,
                               OnConfigChangeListener* listener);
  void RemoveConfigChangeListener(const std::string& key,
                                  OnConfigChangeListener* listener);

  std::shared_ptr<kestrand::IKestrandService> service() const;
  std::string user_id() const;

 private:
  bool InitService(const DynamicConfigParam& param,
                   const DynamicConfigService& service);
  std::shared_ptr<kestrand::KestrandData> Item(const std::string& key);
  void NotifyKey(const std::string& key);
  void NotifyAllKeys();
  // Calls the listener registered for `key` (none: nothing) outside the
  // lock, marked as in a call so that its removal waits.
  bool CallListenerOf(std::unique_lock<std::mutex>& lock,
                      const std::string& key);

  mutable std::mutex state_mutex_;
  std::string user_id_;
  std::string channel_id_;
  std::shared_ptr<kestrand::IKestrandService> kestrand_service_;
  std::shared_ptr<DynamicConfigListenerImpl> listener_;

  std::mutex listeners_mutex_;
  std::condition_variable listener_done_;
  std::map<std::string, OnConfigChangeListener*> key_listeners_;
  // Listeners being called now, with the number of calls under way.
  std::map<OnConfigChangeListener*, int> calling_;
};

class QuarneKestrandHolder : public RemoteConfigAdapter {
 public:
  // The process's holder, made on first use with the start parameters of
  // that moment.
  static std::shared_ptr<QuarneKestrandHolder> Instance();
  // Ends the process's holder and its client, their threads with them, as
  // the process's exit does; the library's stop calls it so that a stopped
  // library leaves nothing running. The next Instance makes a new one.
  static void Release();

  bool HasValue(const std::string& key) override;
  std::string GetStringValue(const std::string& key,
                             std::string default_value) override;
  bool GetBooleanValue(const std::string& key, bool default_value) override;
  int64_t GetIntValue(const std::string& key, int64_t default_value) override;
  void AddConfigChangeListener(const std::string& key,
                               OnConfigChangeListener* listener) override;
  void RemoveConfigChangeListener(const std::string& key,
                                  OnConfigChangeListener* listener) override;
  void SwitchUserID(const std::string& user_id) override;

  std::shared_ptr<QuarneKestrand> adapter() const { return adapter_; }

 private:
  friend class QuarneKestrandHolderTestPeer;
  // The service a new holder is made against: the build's
  // (DynamicConfigServiceFromBuild); guarded by ServiceMutex.
  static std::function<DynamicConfigService()>& ServiceOfNextHolder();
  static std::mutex& ServiceMutex();
  static void ReleaseProcessHolder();
  std::shared_ptr<QuarneKestrand> adapter_;
};

// Fills the runtime's remote-configuration slot with the holder.
void RegisterRemoteConfigAdapter();

}  // namespace kevda::dynamic_resource
