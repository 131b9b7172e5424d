// What the folders below the services use of the process configuration
// object (the data strings the platform layer hands down and the data
// directories below the root data directory): the object of
// kevda/services/common/common_config.h implements ProcessConfigStrings.
// Any thread: the object guards every member with one lock.
#pragma once

#include <string>
#include <string_view>

namespace kevda {

class ProcessConfigStrings {
 public:
  // Notifies the key's subscribers.
  virtual void SetStringConfig(std::string_view key,
                               std::string_view value) = 0;
  // <root>/Global/Caches/, with a separator at the end; empty until
  // "dkey_root_data_dir" was set to a non-empty value.
  virtual std::string GetCacheDir() = 0;

 protected:
  // The object lives as long as the process; nobody deletes it through this
  // interface.
  ~ProcessConfigStrings() = default;
};

// The process's configuration object, made on the first call; never null.
// Defined beside that object, whose module owns the single instance.
ProcessConfigStrings* ProcessConfig();

}  // namespace kevda
