#include "kevda/services/core/network/network_config_service_impl.h"

#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/platform/Desktop/desktop_network_config_interface.h"

namespace kevda {

// ---- MergedKeyValueChangeListener ----

MergedKeyValueChangeListener::MergedKeyValueChangeListener(
    const std::string& key,
    std::shared_ptr<NetworkConfigInterface> config_interface)
    : key_(key),
      config_interface_(std::move(config_interface)),
      callback_scope_(
          std::make_shared<CallbackScope<MergedKeyValueChangeListener>>(this)) {
  if (config_interface_)
    config_interface_->AddConfigChangeListener(key_, this);
}

MergedKeyValueChangeListener::~MergedKeyValueChangeListener() {
  if (config_interface_)
    config_interface_->RemoveConfigChangeListener(key_, this);
  callback_scope_.reset();
}

void MergedKeyValueChangeListener::OnConfigChanged(const std::string& key) {
  if (key != key_) {
    KLOG(1) << "key is not equal, key:" << key << ", key_:" << key_;
    return;
  }
  auto main = base::threading::LooperThread::MainLooper();
  if (!main) {
    KLOG(3) << "no main looper, change of " << key_ << " dropped";
    return;
  }
  main->PostTask(FROM_HERE, [weak_scope = std::weak_ptr(callback_scope_)] {
    Deliver(weak_scope);
  });
}

void MergedKeyValueChangeListener::Deliver(
    std::weak_ptr<CallbackScope<MergedKeyValueChangeListener>> weak_scope) {
  std::vector<OnConfigChangeListener*> snapshot;
  std::string key;
  {
    auto scope = weak_scope.lock();
    if (!scope || !scope->owner)
      return;
    snapshot.assign(scope->owner->listeners_.begin(),
                    scope->owner->listeners_.end());
    key = scope->owner->key_;
  }
  // A listener may add or remove listeners, even the last one of this key
  // (which destroys this object): each one is checked against the live set
  // right before it is called.
  for (OnConfigChangeListener* listener : snapshot) {
    MergedKeyValueChangeListener* self = nullptr;
    if (auto scope = weak_scope.lock())
      self = scope->owner;
    if (!self)
      return;
    if (self->listeners_.count(listener))
      listener->OnConfigChanged(key);
  }
}

// ---- NetworkConfigServiceImpl ----

NetworkConfigServiceImpl::NetworkConfigServiceImpl()
    : NetworkConfigServiceImpl(
          std::make_shared<DesktopNetworkConfigInterface>()) {}

NetworkConfigServiceImpl::NetworkConfigServiceImpl(
    std::shared_ptr<NetworkConfigInterface> config_interface)
    : config_interface_(std::move(config_interface)) {}

NetworkConfigServiceImpl::~NetworkConfigServiceImpl() {
  // The merged listeners unregister from the interface before it goes.
  listeners_.clear();
  config_interface_.reset();
}

bool NetworkConfigServiceImpl::HasValue(const std::string& key) {
  return config_interface_ ? config_interface_->HasValue(key) : false;
}

std::string NetworkConfigServiceImpl::GetString(
    const std::string& key,
    const std::string& default_value) {
  return config_interface_
             ? config_interface_->GetStringValue(key, default_value)
             : default_value;
}

bool NetworkConfigServiceImpl::GetBool(const std::string& key,
                                       bool default_value) {
  return config_interface_
             ? config_interface_->GetBooleanValue(key, default_value)
             : default_value;
}

int64_t NetworkConfigServiceImpl::GetInt64(const std::string& key,
                                           int64_t default_value) {
  return config_interface_
             ? config_interface_->GetInt64Value(key, default_value)
             : default_value;
}

void NetworkConfigServiceImpl::AddConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  auto it = listeners_.find(key);
  if (it == listeners_.end()) {
    // A null listener still makes (and registers) the key's merged listener.
    it = listeners_
             .emplace(key, std::make_shared<MergedKeyValueChangeListener>(
                               key, config_interface_))
             .first;
  }
  if (listener)
    it->second->Add(listener);
}

void NetworkConfigServiceImpl::RemoveConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  auto it = listeners_.find(key);
  if (it == listeners_.end())
    return;
  if (listener)
    it->second->Remove(listener);
  if (it->second->empty())
    listeners_.erase(it);
}

}  // namespace kevda
