// Whether an installed resource may still be used: not switched off, the
// application version inside its range, its version not below the policy's
// minimum, and its file or folder present and intact.
#pragma once

#include <memory>

#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_error.h"
#include "pallox/core/pallox_param.h"

inline constexpr int32_t kPalloxValidateClosed = 1;
inline constexpr int32_t kPalloxValidateVersion = 2;
inline constexpr int32_t kPalloxValidateFile = 3;

class PalloxLocalResValidator {
 public:
  PalloxLocalResValidator(std::shared_ptr<PalloxParam> param,
                          std::shared_ptr<PalloxAppInfo> app_info);

  // Empty when the resource passes; the first failing test otherwise.
  PalloxErrorPtr validate(std::shared_ptr<PalloxConfigItem> item,
                          bool check_md5);
  PalloxErrorPtr checkResVersionWithConfig(
      std::shared_ptr<PalloxConfigItem> item);
  PalloxErrorPtr checkLocalFile(std::shared_ptr<PalloxConfigItem> item,
                                bool check_md5);

 private:
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
};
