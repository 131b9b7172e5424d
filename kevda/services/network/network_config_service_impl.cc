#include "kevda/services/network/network_config_service_impl.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"

namespace kevda {

// No looper check: the listener table is guarded by its lock; owners register
// from several threads.

// ---- MergedKeyValueChangeListener ----

std::shared_ptr<MergedKeyValueChangeListener>
MergedKeyValueChangeListener::Create(
    const std::string& key,
    std::shared_ptr<NetworkConfigInterface> config_interface) {
  return std::shared_ptr<MergedKeyValueChangeListener>(
      new MergedKeyValueChangeListener(key, std::move(config_interface)));
}

void MergedKeyValueChangeListener::Register() {
  if (!config_interface_)
    return;
  config_interface_->AddConfigChangeListener(key_, this);
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    registered_ = !closed_;
  }
  // Unregistered while the registration was being made: that call found
  // nothing to take back, so it is taken back here.
  if (closed)
    config_interface_->RemoveConfigChangeListener(key_, this);
}

MergedKeyValueChangeListener::MergedKeyValueChangeListener(
    const std::string& key,
    std::shared_ptr<NetworkConfigInterface> config_interface)
    : key_(key), config_interface_(std::move(config_interface)) {}

MergedKeyValueChangeListener::~MergedKeyValueChangeListener() {
  Unregister();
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
  main->PostTask(FROM_HERE, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->Deliver();
  });
}

void MergedKeyValueChangeListener::Add(OnConfigChangeListener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.insert(listener);
}

bool MergedKeyValueChangeListener::Remove(OnConfigChangeListener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
  return listeners_.empty();
}

void MergedKeyValueChangeListener::WaitUntilNotCalled(
    OnConfigChangeListener* listener) {
  if (!listener)
    return;
  std::unique_lock lock(mutex_);
  // The delivering thread waiting for itself would never wake.
  call_done_.wait(lock, [&] {
    return calling_ != listener ||
           calling_thread_ == std::this_thread::get_id();
  });
}

void MergedKeyValueChangeListener::Close() {
  Unregister();
  std::unique_lock lock(mutex_);
  listeners_.clear();
  call_done_.wait(lock, [&] {
    return !calling_ || calling_thread_ == std::this_thread::get_id();
  });
}

void MergedKeyValueChangeListener::Unregister() {
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    registered = registered_;
    registered_ = false;
  }
  // Not under mutex_: the interface may wait for a report in progress, which
  // only posts a task.
  if (registered)
    config_interface_->RemoveConfigChangeListener(key_, this);
}

void MergedKeyValueChangeListener::Deliver() {
  std::vector<OnConfigChangeListener*> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot.assign(listeners_.begin(), listeners_.end());
  }
  // A listener may add or remove listeners, even the last one of this key,
  // and other threads may do the same meanwhile: each one is checked against
  // the live set right before it is called, and is marked as being called so
  // that its removal on another thread waits for the call to return.
  for (OnConfigChangeListener* listener : snapshot) {
    {
      std::lock_guard lock(mutex_);
      if (!listeners_.count(listener))
        continue;
      calling_ = listener;
      calling_thread_ = std::this_thread::get_id();
    }
    listener->OnConfigChanged(key_);
    {
      std::lock_guard lock(mutex_);
      calling_ = nullptr;
      calling_thread_ = std::thread::id();
    }
    call_done_.notify_all();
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
  std::unordered_map<std::string, std::shared_ptr<MergedKeyValueChangeListener>>
      merged;
  {
    std::lock_guard lock(mutex_);
    merged.swap(listeners_);
  }
  // Unregistered from the interface before it goes; a delivery that still
  // holds one of them calls nobody.
  for (auto& [key, listener] : merged)
    listener->Close();
  merged.clear();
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
  std::shared_ptr<MergedKeyValueChangeListener> made;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(key);
    if (it == listeners_.end()) {
      // A null listener still makes (and registers) the key's merged
      // listener.
      it = listeners_
               .emplace(key, MergedKeyValueChangeListener::Create(
                                 key, config_interface_))
               .first;
      made = it->second;
    }
    if (listener)
      it->second->Add(listener);
  }
  // Not under mutex_: registering may make the remote configuration, which
  // looks services up, while a service being made adds its listeners here.
  if (made)
    made->Register();
}

void NetworkConfigServiceImpl::RemoveConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  std::shared_ptr<MergedKeyValueChangeListener> merged;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(key);
    if (it == listeners_.end())
      return;
    merged = it->second;
    last = merged->Remove(listener);
    if (last)
      listeners_.erase(it);
  }
  // Not under mutex_, as registering is not. A new merged listener of the
  // key may be registered meanwhile: the interface keeps one per key and
  // drops it only when it is the one named, so the order does not matter.
  if (last)
    merged->Unregister();
  // Owners destroy a listener once it is removed: a call of it in progress on
  // the main looper must end first.
  if (listener)
    merged->WaitUntilNotCalled(listener);
}

}  // namespace kevda
