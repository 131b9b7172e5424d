// Where the network configuration service reads remote configuration values
// and registers for their changes. The desktop implementation forwards to the
// remote-configuration client (desktop_network_config_interface.h).
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

class OnConfigChangeListener {
 public:
  virtual ~OnConfigChangeListener() = default;
  // The value of `key` changed; the listener re-reads what it needs.
  virtual void OnConfigChanged(const std::string& key) = 0;
};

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

}  // namespace kevda
