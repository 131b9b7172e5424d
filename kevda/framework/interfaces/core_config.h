// What the folders below the services read of the core configuration (the
// flat set of named values the server hands out): the core configuration
// service implements CoreConfigReader. The service lives on the main looper
// (core_config_service_impl.h).
#pragma once

#include <string>

#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class CoreConfigListener {
 public:
  virtual ~CoreConfigListener() = default;
  // The value of `key` was added or changed; the listener reads it through
  // the getters.
  virtual void OnCoreConfigChanged(const std::string& key) = 0;
};

class CoreConfigReader {
 public:
  // Not owned; the owner removes it before destroying it. Adding the same
  // listener twice keeps one entry.
  virtual void AddCoreConfigListener(const std::string& key,
                                     CoreConfigListener* listener) = 0;
  virtual void RemoveCoreConfigListener(const std::string& key,
                                        CoreConfigListener* listener) = 0;
  // No conversion between kinds: a value of another kind answers the
  // default (and is logged).
  virtual std::string GetStringValue(const std::string& key,
                                     const std::string& default_value) = 0;
  virtual bool GetBooleanValue(const std::string& key, bool default_value) = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~CoreConfigReader() = default;
};

// The core configuration service as its reader, made on first use; null when
// there is none.
inline CoreConfigReader* QueryCoreConfigReader() {
  return QueryServiceInterfaceOf<CoreConfigReader, CoreConfigService>();
}

}  // namespace kevda
