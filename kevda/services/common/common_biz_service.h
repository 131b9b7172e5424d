// The common business service (business service 18): the registry-held front
// of the process configuration object. It keeps nothing of its own; every
// operation forwards to Config::Instance(), which outlives it. Safe from any
// thread, as the configuration object is.
#pragma once

#include <string>
#include <string_view>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class CommonBizService : public BizService {
 public:
  ~CommonBizService() override = default;

  // Writes the device data strings again (Config::Init).
  virtual void InitCommonService() = 0;
  // Logs only: data strings and the user record stay.
  virtual void UnInitCommonService() = 0;
  virtual void SetDataString(std::string_view key, std::string_view value) = 0;
  virtual std::string GetRootDataDir() = 0;
  virtual std::string GetLogDir() = 0;
  virtual std::string GetDatabaseDir() = 0;
  virtual std::string GetCacheDir() = 0;
  virtual std::string GetDataString(std::string_view key) = 0;
  virtual std::string GetTempDir() = 0;
  // `user_json` may not be null (an empty text is accepted).
  virtual void OnUserLogin(const char* user_json) = 0;
  virtual void OnUserLogout() = 0;
  virtual std::string GetPackageType() = 0;
  virtual std::string GetBaseline() = 0;
  virtual std::string GetAppFullVersion() = 0;
  virtual std::string GetChannelId() = 0;
};

}  // namespace kevda
