// The user-information service (business service 36) and the controller of
// the signed-in user's server-side configuration that it hands out.
//
// This library registers no implementation under id 36: QueryUserInfoService
// answers null (and the registry logs the missing service) on every call, and
// callers take their path for an absent service. The interfaces are here so
// that a host or a test can register one and be reached the same way.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kevda/cgi/response_common_info.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class UserConfigController {
 public:
  // The outcome of one change, as the server answered it.
  using Completion = std::function<void(const ResponseCommonInfo& result)>;

  virtual ~UserConfigController() = default;

  // Switches voice captions on or off for the signed-in user.
  virtual void EnableVoiceCaption(bool enable, Completion completion) = 0;
  // Changes the configuration fields named in `update_fields` to the values
  // in `user_config_json` (a JSON object); neither is read here, both go to
  // the server as given.
  virtual void UpdateUserConfig(const std::vector<std::string>& update_fields,
                                const std::string& user_config_json,
                                Completion completion) = 0;
};

class UserInfoService : public BizService {
 public:
  ~UserInfoService() override = default;

  // The controller of the user's configuration; not owned, lives as long as
  // the service; null when the service has none.
  virtual UserConfigController* GetUserConfigController() = 0;
};

}  // namespace kevda
