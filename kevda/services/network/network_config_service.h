// The network configuration service (core service 4): typed reads of the
// remote configuration by dotted key, falling back to the caller's default,
// and per-key change listeners called on the main looper.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/services/network/network_config_interface.h"

namespace kevda {

class NetworkConfigService : public CoreService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}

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
};

}  // namespace kevda
