// The process configuration object: the data strings that the platform layer
// hands down (and the device strings it fills itself), the data directories
// below the root data directory, the signed-in user's record, and named
// callbacks told of logins, logouts and of single data strings being set.
//
// Nothing is persisted; everything starts empty with the process. The shell's
// threads reach it (data-string and login exports) as well as kevda's main
// looper, so every member is guarded by one lock, getters answer copies, and
// callbacks run after the lock is released, over a snapshot: a callback may
// read the object or (un)subscribe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/variant/variant.h"
#include "kevda/framework/interfaces/process_config.h"

namespace kevda {

enum class LoginStatus : int32_t {
  kLoggedIn = 1,
  kLoggedOut = 2,
  kUnauthenticated = 3,
};

class Config : public ProcessConfigStrings {
 public:
  using LoginStatusCallback =
      std::function<void(LoginStatus status, std::string_view user_id)>;
  using StringConfigCallback = std::function<void(std::string_view value)>;

  // The process-wide object, made on the first call; never null.
  static Config* Instance();

  virtual ~Config() = default;

  // Writes the device data strings (instance id, manufacturer, model, system
  // version, device name and id, system language, the analytics app key when
  // the build has one), notifying their subscribers.
  virtual void Init() = 0;
  // Directories end with a separator; empty until "dkey_root_data_dir" (or
  // "dkey_temp_dir") was set to a non-empty value.
  virtual std::string GetRootDataDir() = 0;
  virtual std::string GetLogDir() = 0;       // <root>/Global/Logs/
  virtual std::string GetDatabaseDir() = 0;  // <root>/Global/Database/
  // The signed-in user's "user_id"; empty when nobody is signed in.
  virtual std::string GetUserId() = 0;
  // Empty for a key never set.
  virtual std::string GetStringConfig(std::string_view key) = 0;
  // One log line at the level named "Error", "Warn", "Info", "Debug" or
  // "Trace" (anything else is logged as unrecognised and written at 6).
  virtual void Log(std::string_view level_name,
                   const std::string& file,
                   int32_t line,
                   const char* message) = 0;
  virtual int32_t GetInstanceId() = 0;  // always 1
  // Kept by name (a second one of a name replaces the first), called in the
  // order of their names; not called on subscription.
  virtual void SubscribeLoginStatusUpdate(std::string_view name,
                                          LoginStatusCallback callback) = 0;
  virtual void UnSubscribeLoginStatusUpdate(std::string_view name) = 0;
  virtual void SubscribeStringConfigUpdate(std::string_view key,
                                           std::string_view name,
                                           StringConfigCallback callback) = 0;
  virtual void UnSubscribeStringConfigUpdate(std::string_view key,
                                             std::string_view name) = 0;
  virtual std::string GetDynamicResourceDir() = 0;
  virtual std::string GetDynamicConfigDir() = 0;
  virtual std::string GetTempDir() = 0;
  // A copy of the user record; null when nobody is signed in.
  virtual base::variant::Variant GetUserInfo() = 0;
  // The record becomes the parsed text; the login callbacks hear 1 and the
  // user id.
  virtual void OnUserLogin(std::string_view user_json) = 0;
  // The login callbacks hear 2 and the leaving user's id; then the record is
  // emptied (unless a login replaced it meanwhile).
  virtual void OnUserLogout() = 0;
  virtual std::string GetPackageType() = 0;
  virtual std::string GetBaseline() = 0;
  virtual std::string GetAppFullVersion() = 0;
  virtual std::string GetChannelId() = 0;
};

}  // namespace kevda
