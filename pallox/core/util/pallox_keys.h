// The hub's remote-configuration setting, built from the initialisation
// record and the hub's identity.
#pragma once

#include <memory>

#include "kestrand/core/internal/data/kestrand_setting.h"
#include "pallox/core/pallox_param.h"

namespace pallox {

// The hub's system number at the remote-configuration service.
inline constexpr int32_t kHubSystemId = 10010;

// "test" is "1", "online" is empty, anything else passes as it is.
std::string logicEnvironment(const std::string& env);

kestrand::KestrandSettingParam makeKestrandSettingParam(
    const std::shared_ptr<PalloxParam>& param,
    const std::shared_ptr<PalloxAppInfo>& app_info);

}  // namespace pallox
