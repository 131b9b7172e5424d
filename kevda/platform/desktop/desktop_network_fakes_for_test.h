// Tests only: in-memory stand-ins for the remote-configuration adapter and
// the resource hub, put into the runtime's slots for the life of a
// ScopedNetworkAdapters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"
#include "kevda/platform/desktop/desktop_network_res_interface.h"

namespace kevda::test {

// Holds typed values; reads convert the way the remote configuration does.
class FakeRemoteConfig : public RemoteConfigAdapter {
 public:
  void Set(const std::string& key, base::variant::Variant value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
  }
  // Reports a change of `key` to the listener registered for `registered_key`
  // (the same key unless a test says otherwise), on the calling thread.
  void Fire(const std::string& registered_key, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(registered_key);
    if (it != listeners_.end())
      it->second->OnConfigChanged(key);
  }
  OnConfigChangeListener* ListenerOf(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(key);
    return it == listeners_.end() ? nullptr : it->second;
  }
  std::vector<std::string> users() {
    std::lock_guard lock(mutex_);
    return users_;
  }

  bool HasValue(const std::string& key) override {
    std::lock_guard lock(mutex_);
    return values_.count(key) > 0;
  }
  std::string GetStringValue(const std::string& key,
                             std::string default_value) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
      return default_value;
    if (it->second.IsString())
      return it->second.AsStr();
    if (it->second.IsInteger())
      return std::to_string(it->second.AsInteger());
    return default_value;
  }
  bool GetBooleanValue(const std::string& key, bool default_value) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it != values_.end() && it->second.IsBoolean()
               ? it->second.AsBoolean()
               : default_value;
  }
  int64_t GetIntValue(const std::string& key, int64_t default_value) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
      return default_value;
    if (it->second.IsInteger())
      return it->second.AsInteger();
    if (it->second.IsString()) {
      try {
        return std::stoll(it->second.AsStr());
      } catch (...) {
      }
    }
    return default_value;
  }
  void AddConfigChangeListener(const std::string& key,
                               OnConfigChangeListener* listener) override {
    std::lock_guard lock(mutex_);
    listeners_[key] = listener;
  }
  void RemoveConfigChangeListener(const std::string& key,
                                  OnConfigChangeListener* listener) override {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(key);
    if (it != listeners_.end() && it->second == listener)
      listeners_.erase(it);
  }
  void SwitchUserID(const std::string& user_id) override {
    std::lock_guard lock(mutex_);
    users_.push_back(user_id);
  }

 private:
  std::recursive_mutex mutex_;
  std::map<std::string, base::variant::Variant> values_;
  std::map<std::string, OnConfigChangeListener*> listeners_;
  std::vector<std::string> users_;
};

class FakeResourceHub : public ResourceHubAdapter {
 public:
  void Init() override { ++inits; }
  void UnInit() override {
    ++uninits;
    subscriptions_.clear();
  }
  uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      std::shared_ptr<DynamicResourceListener> listener) override {
    subscriptions_[resource_id][++last_id_] = std::move(listener);
    return last_id_;
  }
  void UnSubscribeDynamicResource(const std::string& resource_id,
                                  uint64_t subscription_id) override {
    subscriptions_[resource_id].erase(subscription_id);
  }
  // Tells every subscriber of the resource, in id order.
  void Deliver(const DynamicResourceInfo& info, bool first_loaded) {
    for (auto& [id, listener] : subscriptions_[info.res_id]) {
      if (first_loaded)
        listener->OnFirstLoaded(info);
      else
        listener->OnUpdated(info);
    }
  }

  int inits = 0;
  int uninits = 0;

 private:
  uint64_t last_id_ = 0;
  std::map<std::string,
           std::map<uint64_t, std::shared_ptr<DynamicResourceListener>>>
      subscriptions_;
};

// Empties the remote-configuration and resource-hub slots, and puts back
// at the end what was in them: a case of the same program that started the
// built-in services has left the real adapters there for good.
class ScopedNoNetworkAdapters {
 public:
  ScopedNoNetworkAdapters()
      : config_(MutableRuntimeHooks().remote_config_adapter),
        hub_(MutableRuntimeHooks().make_resource_hub_adapter) {
    MutableRuntimeHooks().remote_config_adapter = nullptr;
    MutableRuntimeHooks().make_resource_hub_adapter = nullptr;
  }
  ~ScopedNoNetworkAdapters() {
    MutableRuntimeHooks().remote_config_adapter = config_;
    MutableRuntimeHooks().make_resource_hub_adapter = hub_;
  }
  ScopedNoNetworkAdapters(const ScopedNoNetworkAdapters&) = delete;
  ScopedNoNetworkAdapters& operator=(const ScopedNoNetworkAdapters&) = delete;

 private:
  decltype(RuntimeHooks::remote_config_adapter) config_;
  decltype(RuntimeHooks::make_resource_hub_adapter) hub_;
};

// Fills the remote-configuration and resource-hub slots with the fakes, and
// empties them again at the end.
class ScopedNetworkAdapters {
 public:
  ScopedNetworkAdapters() {
    current_ = this;
    MutableRuntimeHooks().remote_config_adapter = [] {
      return std::shared_ptr<RemoteConfigAdapter>(current_->config);
    };
    MutableRuntimeHooks().make_resource_hub_adapter = [] {
      return std::shared_ptr<ResourceHubAdapter>(current_->hub);
    };
  }
  ~ScopedNetworkAdapters() {
    MutableRuntimeHooks().remote_config_adapter = nullptr;
    MutableRuntimeHooks().make_resource_hub_adapter = nullptr;
    current_ = nullptr;
  }
  ScopedNetworkAdapters(const ScopedNetworkAdapters&) = delete;
  ScopedNetworkAdapters& operator=(const ScopedNetworkAdapters&) = delete;

  std::shared_ptr<FakeRemoteConfig> config =
      std::make_shared<FakeRemoteConfig>();
  std::shared_ptr<FakeResourceHub> hub = std::make_shared<FakeResourceHub>();

 private:
  static inline ScopedNetworkAdapters* current_ = nullptr;
};

}  // namespace kevda::test
