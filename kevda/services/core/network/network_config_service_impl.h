// The network configuration service over a NetworkConfigInterface: it holds
// no values itself, and registers one merged listener per key with the
// interface, which fans a change out to the key's listeners on the main
// looper.
//
// The getters only read through the interface, from any thread. The listener
// table is meant for the main looper, where changes are delivered; it is not
// checked, since it is also written on the thread that starts the runtime
// (the IP sort manager and the long connection register there) and on the
// one that shuts it down.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kevda/services/core/network/network_config_service.h"

namespace kevda {

// Held strongly by its owner only; tasks posted for the owner keep a weak
// pointer and do nothing once the owner is gone.
template <typename T>
struct CallbackScope {
  explicit CallbackScope(T* owner) : owner(owner) {}
  T* owner;
};

class MergedKeyValueChangeListener : public OnConfigChangeListener {
 public:
  // Registers itself with `config_interface` for `key` (when there is one).
  MergedKeyValueChangeListener(
      const std::string& key,
      std::shared_ptr<NetworkConfigInterface> config_interface);
  // Unregisters; changes already posted then call nobody.
  ~MergedKeyValueChangeListener() override;
  MergedKeyValueChangeListener(const MergedKeyValueChangeListener&) = delete;
  MergedKeyValueChangeListener& operator=(const MergedKeyValueChangeListener&) =
      delete;

  // From any thread: hands the change over to the main looper.
  void OnConfigChanged(const std::string& key) override;

  // On the main looper.
  void Add(OnConfigChangeListener* listener) { listeners_.insert(listener); }
  void Remove(OnConfigChangeListener* listener) { listeners_.erase(listener); }
  bool empty() const { return listeners_.empty(); }

 private:
  static void Deliver(
      std::weak_ptr<CallbackScope<MergedKeyValueChangeListener>> weak_scope);

  const std::string key_;
  std::unordered_set<OnConfigChangeListener*> listeners_;
  std::shared_ptr<NetworkConfigInterface> config_interface_;
  std::shared_ptr<CallbackScope<MergedKeyValueChangeListener>> callback_scope_;
};

class NetworkConfigServiceImpl : public NetworkConfigService {
 public:
  // Reads through the desktop interface.
  NetworkConfigServiceImpl();
  explicit NetworkConfigServiceImpl(
      std::shared_ptr<NetworkConfigInterface> config_interface);
  ~NetworkConfigServiceImpl() override;

  bool HasValue(const std::string& key) override;
  std::string GetString(const std::string& key,
                        const std::string& default_value) override;
  bool GetBool(const std::string& key, bool default_value) override;
  int64_t GetInt64(const std::string& key, int64_t default_value) override;
  void AddConfigChangeListener(const std::string& key,
                               OnConfigChangeListener* listener) override;
  void RemoveConfigChangeListener(const std::string& key,
                                  OnConfigChangeListener* listener) override;

 private:
  std::shared_ptr<NetworkConfigInterface> config_interface_;
  std::unordered_map<std::string, std::shared_ptr<MergedKeyValueChangeListener>>
      listeners_;
};

}  // namespace kevda
