// What the folders below the services read of the remote configuration: the
// network configuration service implements NetworkConfigReader, and reads
// through NetworkConfigInterface, which the platform layer implements
// (desktop_network_config_interface.h).
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class OnConfigChangeListener {
 public:
  virtual ~OnConfigChangeListener() = default;
  // The value of `key` changed; the listener re-reads what it needs.
  virtual void OnConfigChanged(const std::string& key) = 0;
};

// Where the network configuration service reads remote configuration values
// and registers for their changes.
class NetworkConfigInterface {
 public:
  virtual ~NetworkConfigInterface() = default;

  virtual bool HasValue(const std::string& key) = 0;
  // Each read answers `default_value` when the key is absent, holds another
  // kind of value, or there is no remote configuration.
  virtual std::string GetStringValue(const std::string& key,
                                     std::string default_value) = 0;
  virtual bool GetBooleanValue(const std::string& key, bool default_value) = 0;
  virtual int64_t GetInt64Value(const std::string& key,
                                int64_t default_value) = 0;

  // One listener per key: a second one for the same key replaces the first.
  // Changes may be reported on any thread. Once RemoveConfigChangeListener
  // returns, `listener` is not called again.
  virtual void AddConfigChangeListener(const std::string& key,
                                       OnConfigChangeListener* listener) = 0;
  // Drops the key's listener when it is `listener`.
  virtual void RemoveConfigChangeListener(const std::string& key,
                                          OnConfigChangeListener* listener) = 0;
};

// Typed reads of the remote configuration by dotted key, falling back to the
// caller's default, and per-key change listeners called on the main looper.
class NetworkConfigReader {
 public:
  // Tells an absent key from one whose value equals the caller's default.
  virtual bool HasValue(const std::string& key) = 0;
  virtual std::string GetString(const std::string& key,
                                const std::string& default_value) = 0;
  virtual bool GetBool(const std::string& key, bool default_value) = 0;
  virtual int64_t GetInt64(const std::string& key, int64_t default_value) = 0;

  // From any thread. A listener is not owned; its owner removes it before
  // destroying it: once RemoveConfigChangeListener returns, the listener is
  // not called again (a call in progress on the main looper is waited for,
  // so the remover must not hold anything that listener's call needs). Each
  // change of the key reaches each of its listeners once, on the main looper,
  // never inside the reporting call.
  virtual void AddConfigChangeListener(const std::string& key,
                                       OnConfigChangeListener* listener) = 0;
  virtual void RemoveConfigChangeListener(const std::string& key,
                                          OnConfigChangeListener* listener) = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~NetworkConfigReader() = default;
};

// The network configuration service as its reader; null when there is none.
inline NetworkConfigReader* QueryNetworkConfigReader() {
  return QueryServiceInterfaceOf<NetworkConfigReader, NetworkConfigService>();
}

}  // namespace kevda
