// The core configuration service (core service 6): a flat set of named values
// that the server hands out through one API request, fetched at start-up,
// after every log-in and on resume, read by key and watched per key. Nothing
// is stored on disk; logout forgets the values.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/interfaces/core_config.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class CoreConfigService
    : public CoreService,
      public CoreConfigReader,
      public std::enable_shared_from_this<CoreConfigService> {
 public:
  // Fetches the configuration unless a request of the same kind (with or
  // without the login token) left less than a minute ago.
  virtual void StartRequest() = 0;
};

}  // namespace kevda
