/*
 * Forwards configuration reads to whichever adapter the runtime's slot yields at the moment of the
 * call, and falls back to the caller's default when it yields none. Change registrations also go
 * to the current adapter, but each is remembered under its key and listener, so that its removal
 * finds the same adapter after the slot has changed. Between construction and destruction the
 * object listens to the account service and passes sign-in and sign-out on to the adapter as a
 * switch of user.
 */
#include "kevda/platform/desktop/desktop_network_config_interface.h"

#include <utility>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

namespace {

// The process's remote configuration: the adapter the composition root put
// into the runtime's slot (a test puts its own there).
std::shared_ptr<RemoteConfigAdapter> Adapter() {
  // Asked anew on each call and not cached, so an adapter put into the slot later is picked up by
  // the next read.
  auto make = GetRuntimeHooks().remote_config_adapter;
  return make ? make() : nullptr;
}

}  // namespace

DesktopNetworkConfigInterface::DesktopNetworkConfigInterface() {
  std::shared_ptr<Service> service =
      QueryService(kCoreServiceCategory, ServiceKeyOf<AccountService>::kId);
  // The cast answers null for a null service as well as for one of another type. In both cases
  // account_service_ stays empty and the destructor has nothing to unregister.
  if (auto* account = dynamic_cast<AccountReader*>(service.get())) {
    account->AddAccountListener(this);
    account_service_ = service;
  }
}

DesktopNetworkConfigInterface::~DesktopNetworkConfigInterface() {
  if (std::shared_ptr<Service> service = account_service_.lock()) {
    if (auto* account = dynamic_cast<AccountReader*>(service.get()))
      account->RemoveAccountListener(this);
  }
}

bool DesktopNetworkConfigInterface::HasValue(const std::string& key) {
  auto adapter = Adapter();
  return adapter ? adapter->HasValue(key) : false;
}

std::string DesktopNetworkConfigInterface::GetStringValue(
    const std::string& key,
    std::string default_value) {
  auto adapter = Adapter();
  // The default is moved from only on the branch that has an adapter, so the other branch still
  // returns it whole.
  return adapter ? adapter->GetStringValue(key, std::move(default_value))
                 : default_value;
}

bool DesktopNetworkConfigInterface::GetBooleanValue(const std::string& key,
                                                    bool default_value) {
  auto adapter = Adapter();
  return adapter ? adapter->GetBooleanValue(key, default_value) : default_value;
}

int64_t DesktopNetworkConfigInterface::GetInt64Value(const std::string& key,
                                                     int64_t default_value) {
  auto adapter = Adapter();
  return adapter ? adapter->GetIntValue(key, default_value) : default_value;
}

void DesktopNetworkConfigInterface::AddConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  auto adapter = Adapter();
  if (!adapter)
    return;
  adapter->AddConfigChangeListener(key, listener);
  std::lock_guard<std::mutex> lock(listened_mutex_);
  // Adding the same pair again overwrites the entry, so a removal goes to the adapter of the
  // latest addition.
  listened_[{key, listener}] = adapter;
}

void DesktopNetworkConfigInterface::RemoveConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  std::weak_ptr<RemoteConfigAdapter> added_to;
  {
    std::lock_guard<std::mutex> lock(listened_mutex_);
    auto found = listened_.find({key, listener});
    if (found == listened_.end())
      return;  // never added here: no adapter holds it
    added_to = std::move(found->second);
    // Erased before the adapter is called, so a second removal of the pair ends at the lookup
    // above. The adapter is called after the lock is released: its removal may wait for a running
    // callback, and that callback may itself need this lock to add or remove a listener.
    listened_.erase(found);
  }
  // An adapter that is gone took its listeners with it.
  if (auto adapter = added_to.lock())
    adapter->RemoveConfigChangeListener(key, listener);
}

void DesktopNetworkConfigInterface::OnLoginSucceeded(const AccountInfo& info) {
  if (auto adapter = Adapter())
    adapter->SwitchUserID(info.user_id());
}

void DesktopNetworkConfigInterface::OnLogout() {
  if (auto adapter = Adapter())
    adapter->SwitchUserID(std::string());
}

}  // namespace kevda
