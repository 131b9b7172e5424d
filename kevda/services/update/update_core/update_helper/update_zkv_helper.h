// The update component's persistent state: the key-value file "update_db"
// in the data folder, read and written with variant values through
// GetZKVValue and UpdateZKVValue. The one table of its keys, and of the
// component's configuration keys, is below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/variant/variant.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace UPDATE_CORE {

namespace zkv_keys {
// JSON text {"result", "error_description", "update_version", "policy"} of
// the last install; reported once at the next start.
inline constexpr char kLastInstallResult[] =
    "package.update_last_install_result";
inline constexpr char kAutoRelaunchFlag[] = "package.update.auto_relaunch_flag";
// JSON text of the new-version feature, delivered once after the update.
inline constexpr char kNewVersionFeatureInfo[] =
    "package.update.new_version_feature_info";
inline constexpr char kRestartReportCache[] =
    "package.update.restart_report_cache";
inline constexpr char kPackageVersion[] = "package.update_core_version_desktop";
inline constexpr char kPackagePath[] =
    "package.update_core_package_path_desktop";
inline constexpr char kPackageMd5[] = "package.update_core_package_md5_desktop";
inline constexpr char kPackageSize[] =
    "package.update_core_package_size_desktop";
inline constexpr char kPackageStrategy[] =
    "package.update_package_strategy_desktop";
inline constexpr char kNextTime[] = "package.update_next_time_new";
inline constexpr char kNextAge[] = "package.update_next_age_new";
// One pair of try-later keys for both sides: the check flow writes the age
// from the answer and holds its timed check back until the time; the
// waiting-for-relaunch state reads the age and writes the time when the
// relaunch is refused.
inline constexpr char kTryLaterAge[] = "package.update_try_later_age_new";
inline constexpr char kTryLaterTime[] = "package.update_try_later_time_new";
inline constexpr char kLastUpgradeVersionForReport[] =
    "package.update_last_upgrade_version_for_report";
inline constexpr char kDeltaApplyAbility[] =
    "package.update_detla_apply_ability";
inline constexpr char kSilentInstallFailedVersion[] =
    "package.update_silent_install_failed_vesrion_win";
inline constexpr char kSilentInstallFailedCount[] =
    "package.update_silent_install_failed_count";
// The timing of the last usable answer with a version, for the time-using
// report: written when that answer arrives.
inline constexpr char kInfoVersion[] = "package.get_upgrade_package_info_ver";
inline constexpr char kInfoTime[] = "package.get_upgrade_package_time";
inline constexpr char kDownloadTime[] = "package.download_upgrade_package_time";
}  // namespace zkv_keys

namespace config_keys {
// GetBool, default true (false without a configuration service).
inline constexpr char kUpdateSwitch[] = "infra.upgrade.kevda_update_switch";
inline constexpr char kAutoRelaunchSwitch[] =
    "infra.upgrade.auto_relaunch_switch";
inline constexpr char kAutoRelaunchDuration[] =
    "infra.upgrade.auto_relaunch_duration";
inline constexpr char kAutoTimeConfigMap[] =
    "infra.upgrade.auto_time_config_map";
}  // namespace config_keys

class UpdateZkvHelper {
 public:
  virtual ~UpdateZkvHelper() = default;
  virtual void SetString(std::string_view key, std::string_view value) = 0;
  virtual void SetInt64(std::string_view key, int64_t value) = 0;
  virtual void SetDouble(std::string_view key, double value) = 0;
  virtual void SetBool(std::string_view key, bool value) = 0;
  virtual std::string GetString(std::string_view key,
                                std::string_view default_value) = 0;
  virtual int64_t GetInt64(std::string_view key, int64_t default_value) = 0;
  virtual double GetDouble(std::string_view key, double default_value) = 0;
  virtual bool GetBool(std::string_view key, bool default_value) = 0;
  // -1 nothing, 0 boolean, 1 int32, 2 int64, 4 double, 5 uint32, 6 uint64,
  // 7 string.
  virtual int32_t GetValueType(std::string_view key) = 0;
  virtual bool Has(std::string_view key) = 0;
  virtual bool Remove(std::string_view key) = 0;
  // Opens the store at `path`, replacing the one held; whether one is held.
  virtual bool Init(const std::string& path) = 0;

  static UpdateZkvHelper* GetInstance();

  // `query` is {"key", "def_value"} (then `out` starts as the default) or the
  // key as text (then `out` holds the default). False, with `out` holding
  // the default, when no store is open, the stored kind differs from the
  // default's or the query is neither.
  static bool GetZKVValue(const base::variant::Variant& query,
                          base::variant::Variant* out);
  // Writes each entry of the map in its order; false at the first entry that
  // cannot be written (those before it stay written).
  static bool UpdateZKVValue(const base::variant::Variant& values);
};

// Shorthands over GetZKVValue / UpdateZKVValue for one key.
std::string ReadZkvString(std::string_view key,
                          const std::string& default_value = "");
int64_t ReadZkvInt64(std::string_view key, int64_t default_value = 0);
bool ReadZkvBool(std::string_view key, bool default_value = false);
bool WriteZkvValue(std::string_view key, base::variant::Variant value);

}  // namespace UPDATE_CORE
