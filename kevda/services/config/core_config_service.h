// The core configuration service (core service 6): a flat set of named values
// that the server hands out through one API request, fetched at start-up,
// after every log-in and on resume, read by key and watched per key. Nothing
// is stored on disk; logout forgets the values.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/runtime/service.h"

namespace kevda {

class CoreConfigListener {
 public:
  virtual ~CoreConfigListener() = default;
  // The value of `key` was added or changed; the listener reads it through
  // the getters.
  virtual void OnCoreConfigChanged(const std::string& key) = 0;
};

class CoreConfigService
    : public CoreService,
      public std::enable_shared_from_this<CoreConfigService> {
 public:
  // Fetches the configuration unless a request of the same kind (with or
  // without the login token) left less than a minute ago.
  virtual void StartRequest() = 0;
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
};

}  // namespace kevda
