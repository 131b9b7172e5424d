/*
 * Decides whether an installed item may be used, returning an empty error for yes. validate runs
 * the tests in a fixed order and stops at the first failure: the close switch, then the version
 * limits, then the files, so a refused item costs no disk access or hashing. The error code
 * matters to PalloxLocalResManager, which deletes a resource only for a file failure.
 */
#include "pallox/core/local/pallox_local_res_validator.h"

#include <cmath>
#include <limits>

#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/util/pallox_util.h"

namespace pallox_local_res_validator_internal {
namespace {
constexpr char kSource[] = "pallox/core/local/pallox_local_res_validator";
constexpr char kVersionFunction[] =
    "PalloxLocalResValidator::checkResVersionWithConfig";
}  // namespace
}  // namespace pallox_local_res_validator_internal

PalloxLocalResValidator::PalloxLocalResValidator(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info)
    : param_(std::move(param)), appInfo_(std::move(app_info)) {}

// The item must not be null; it is dereferenced at once.
PalloxErrorPtr PalloxLocalResValidator::validate(
    std::shared_ptr<PalloxConfigItem> item,
    bool check_md5) {
  if (item->close != 0) {
    return MakePalloxError(
        kPalloxValidateClosed,
        appInfo_->description() + " : " + item->briefDescription() + "关闭");
  }
  if (auto error = checkResVersionWithConfig(item)) {
    return error;
  }
  return checkLocalFile(item, check_md5);
}

// Also called on its own by PalloxLocalResManager::isResValid. Both failures, the application
// range and the minimum resource version, share one code and differ only in the message.
PalloxErrorPtr PalloxLocalResValidator::checkResVersionWithConfig(
    std::shared_ptr<PalloxConfigItem> item) {
  const std::string head =
      appInfo_->description() + " : " + item->briefDescription();
  if (!PalloxUtil::checkAppVersion(param_->appVersion, item->app_min_ver,
                                   item->app_max_ver)) {
    const std::string message =
        head +
        "不可用，App版本不在资源适用的区间内, 限制区间 = " + item->app_min_ver +
        "~" + item->app_max_ver + ", App版本号 = " + param_->appVersion;
    PALLOX_LOG(pallox::kLogWarn, pallox_local_res_validator_internal::kSource,
               pallox_local_res_validator_internal::kVersionFunction,
               "PalloxConfigAnalyzeProcessor:" + message);
    return MakePalloxError(kPalloxValidateVersion, message);
  }
  // Stays at -1 when no version control mediator is present, which lets through every version from
  // -1 upwards.
  int32_t minimum = -1;
  if (param_->mediatorCenter &&
      param_->mediatorCenter->versionControlMediator) {
    minimum = param_->mediatorCenter->versionControlMediator->minResVersion(
        appInfo_, item->id);
  }
  // The minimum itself is allowed: with a minimum of 7, version 7 passes and version 6 is refused.
  if (item->version >= minimum) {
    return nullptr;
  }
  const std::string message =
      head + "不可用，资源版本低于最低版本限制, 限制版本号 = " +
      std::to_string(minimum);
  PALLOX_LOG(pallox::kLogWarn, pallox_local_res_validator_internal::kSource,
             pallox_local_res_validator_internal::kVersionFunction,
             "PalloxConfigAnalyzeProcessor:" + message);
  return MakePalloxError(kPalloxValidateVersion, message);
}

PalloxErrorPtr PalloxLocalResValidator::checkLocalFile(
    std::shared_ptr<PalloxConfigItem> item,
    bool check_md5) {
  const std::string path = item->localPath();
  // A resource may be a single file or an unpacked folder, and this also selects the checksum used
  // below.
  const bool is_folder = !path.empty() && PalloxUtil::isDirectory(path);
  if (path.empty() || (!is_folder && !PalloxUtil::fileExists(path))) {
    return MakePalloxError(kPalloxValidateFile, "本地文件不存在");
  }
  // Without the MD5 check, being present is enough; damaged contents go unnoticed.
  if (!check_md5) {
    return nullptr;
  }
  // An item installed by this process carries the file's time: an unchanged
  // time spares hashing the whole package again.
  if (item->timestamp > 0) {
    const double difference =
        std::fabs(static_cast<double>(PalloxUtil::fileModificationTime(path)) -
                  static_cast<double>(item->timestamp));
    // The tolerance is about 0.0000001, so in practice the times must be equal. A difference of 1
    // leads on to hashing, which then decides alone: a changed time is not a failure in itself.
    if (difference < std::numeric_limits<float>::epsilon()) {
      return nullptr;
    }
  }
  // A folder is compared with innerMd5 and a single file with md5; the two values are not
  // interchangeable.
  const bool passed = is_folder
                          ? PalloxUtil::checkMD5ForFiles(path, item->innerMd5)
                          : PalloxUtil::checkMD5ForFile(path, item->md5);
  if (!passed) {
    return MakePalloxError(kPalloxValidateFile, "本地文件MD5校验失败");
  }
  return nullptr;
}
