// The desktop's network configuration interface: every read and change
// registration goes to the remote-configuration adapter, and the adapter
// follows the signed-in user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/interfaces/network_config.h"

namespace kevda {

class Service;

// What the remote-configuration subsystem offers the desktop interface. Its
// reads answer the caller's default (false for HasValue) while it has no
// client yet; so do they for a value of another kind.
class RemoteConfigAdapter {
 public:
  virtual ~RemoteConfigAdapter() = default;

  virtual bool HasValue(const std::string& key) = 0;
  // The text of a text or number value.
  virtual std::string GetStringValue(const std::string& key,
                                     std::string default_value) = 0;
  // A boolean value only.
  virtual bool GetBooleanValue(const std::string& key, bool default_value) = 0;
  // A number, or a text that reads as one.
  virtual int64_t GetIntValue(const std::string& key,
                              int64_t default_value) = 0;
  // One listener per key (a later one replaces it), called on the client's
  // threads. Once RemoveConfigChangeListener returns, the listener is not
  // being called and will not be called again.
  virtual void AddConfigChangeListener(const std::string& key,
                                       OnConfigChangeListener* listener) = 0;
  virtual void RemoveConfigChangeListener(const std::string& key,
                                          OnConfigChangeListener* listener) = 0;
  // Switches the configuration to the user (empty: nobody signed in).
  virtual void SwitchUserID(const std::string& user_id) = 0;
};

class DesktopNetworkConfigInterface : public NetworkConfigInterface,
                                      public AccountListener {
 public:
  // Listens to the account service when there is one.
  DesktopNetworkConfigInterface();
  ~DesktopNetworkConfigInterface() override;
  DesktopNetworkConfigInterface(const DesktopNetworkConfigInterface&) = delete;
  DesktopNetworkConfigInterface& operator=(
      const DesktopNetworkConfigInterface&) = delete;

  bool HasValue(const std::string& key) override;
  std::string GetStringValue(const std::string& key,
                             std::string default_value) override;
  bool GetBooleanValue(const std::string& key, bool default_value) override;
  int64_t GetInt64Value(const std::string& key, int64_t default_value) override;
  void AddConfigChangeListener(const std::string& key,
                               OnConfigChangeListener* listener) override;
  // Goes to the adapter the listener was added to, and only while that one
  // lives: a removal never makes an adapter (the process's holder is not
  // built from a destructor at exit, when what it reads may be gone).
  void RemoveConfigChangeListener(const std::string& key,
                                  OnConfigChangeListener* listener) override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

 private:
  // The account service this object listens to; it unregisters from that
  // very service, also when lookups already answer null at shut-down.
  std::weak_ptr<Service> account_service_;
  // The adapter each (key, listener) was added to, not kept alive by it.
  std::mutex listened_mutex_;
  std::map<std::pair<std::string, OnConfigChangeListener*>,
           std::weak_ptr<RemoteConfigAdapter>>
      listened_;
};

}  // namespace kevda
