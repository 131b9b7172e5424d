// Platform settings passed down by the application layer as key/value texts.
// "env" (the gateway router environment) and "lorvid" (the device identity)
// are kept here; every other key goes to the process configuration object.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kevda {

struct LorvidInfo {
  std::string lorvid;    // short identity (not given on the desktop)
  std::string lorvid36;  // the 36-character identity
};

// Safe from any thread. Identifying values (device and user ids, tokens) are
// logged masked. Keys other than "env" and "lorvid" go to the process
// configuration object (Config::SetStringConfig), which exists from the
// first call on, so strings written before the runtime starts are kept.
void SetPlatformConfig(std::string_view key, std::string_view value);

class DesktopPlatformConfig {
 public:
  static DesktopPlatformConfig& Instance();

  void Set(const std::string& key, std::string_view value);
  // Meant for the main thread; logs when called elsewhere and answers anyway.
  std::string GetRouterEnv() const;
  std::string GetLorvid() const;

 private:
  DesktopPlatformConfig() = default;
  std::string Get(const std::string& key) const;

  std::map<std::string, std::string> values_;
  mutable std::shared_mutex lock_;
};

std::string GetPlatformRouterEnv();
LorvidInfo GetPlatformLorvidInfo();

}  // namespace kevda
