// The network configuration service over a NetworkConfigInterface: it holds
// no values itself, and registers one merged listener per key with the
// interface, which fans a change out to the key's listeners on the main
// looper.
//
// The getters only read through the interface, from any thread. The listener
// table is called from any thread: the main looper delivers changes and most
// owners register there, but the IP sort manager and the long connection
// register on the thread that starts the runtime, and services remove
// themselves on the one that shuts it down. So the table is guarded by a lock
// rather than bound to a looper. Neither a listener nor the interface is
// called with it held: registering with the interface may make the remote
// configuration, which looks services up, while a service being made (under
// the registry's lock) adds its listeners here.
//
// The key is heard from once its first Add has registered it: a change
// reported while that registration is still being made on one thread reaches
// nobody, even a listener another thread added meanwhile.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kevda/services/network/network_config_service.h"

namespace kevda {

// The one listener of a key that the interface knows. Owned by the service;
// a delivery in progress keeps it alive until that delivery is done.
class MergedKeyValueChangeListener
    : public OnConfigChangeListener,
      public std::enable_shared_from_this<MergedKeyValueChangeListener> {
 public:
  // Owned by a shared pointer before the interface can call it: Register
  // comes after.
  static std::shared_ptr<MergedKeyValueChangeListener> Create(
      const std::string& key,
      std::shared_ptr<NetworkConfigInterface> config_interface);
  // Unregisters when Unregister or Close did not.
  ~MergedKeyValueChangeListener() override;
  MergedKeyValueChangeListener(const MergedKeyValueChangeListener&) = delete;
  MergedKeyValueChangeListener& operator=(const MergedKeyValueChangeListener&) =
      delete;

  // From any thread: hands the change over to the main looper.
  void OnConfigChanged(const std::string& key) override;

  // Any thread.
  void Add(OnConfigChangeListener* listener);
  // True when no listener is left.
  bool Remove(OnConfigChangeListener* listener);
  // Returns once `listener` is not being called on another thread. After
  // Remove, no new call of it starts, so it is then never called again. On
  // the delivering thread (the listener removing itself or another one from
  // inside a call) it returns at once.
  void WaitUntilNotCalled(OnConfigChangeListener* listener);
  // Registers with the interface for the key (when there is one), unless
  // Unregister came first. Neither is called under a lock of the service.
  void Register();
  // Stops hearing from the interface, for good; does not wait for a call.
  // Meets a Register in progress on another thread: whichever comes second
  // takes the registration back.
  void Unregister();
  // Unregisters and drops every listener; changes already posted call
  // nobody. Waits for a call in progress, as above.
  void Close();

 private:
  MergedKeyValueChangeListener(
      const std::string& key,
      std::shared_ptr<NetworkConfigInterface> config_interface);
  // On the main looper.
  void Deliver();

  const std::string key_;
  const std::shared_ptr<NetworkConfigInterface> config_interface_;

  std::mutex mutex_;
  std::condition_variable call_done_;
  // Guarded by mutex_.
  bool registered_ = false;
  bool closed_ = false;
  std::unordered_set<OnConfigChangeListener*> listeners_;
  // The listener being called right now, and the thread calling it.
  OnConfigChangeListener* calling_ = nullptr;
  std::thread::id calling_thread_;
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
  // Held only while the table changes: never while a listener or the
  // interface is called, nor while a removal waits for a call to end.
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<MergedKeyValueChangeListener>>
      listeners_;
};

}  // namespace kevda
