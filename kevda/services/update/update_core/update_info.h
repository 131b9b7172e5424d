// One answer of the update check, carried through the update component as a
// map variant: built from the server's JSON answer, then copied from state
// to state, which add the package path and the user's answer.
#pragma once

#include <cstdint>
#include <string>

#include "base/variant/variant.h"

namespace base::json {
class JsonValue;
}  // namespace base::json

namespace UPDATE_CORE {

class UpdateInfo : public base::variant::Variant {
 public:
  UpdateInfo();
  // From a parsed check answer; a value that is not an object gives a record
  // without members (policy 0).
  explicit UpdateInfo(const base::json::JsonValue& answer);
  // From a payload; keeps its "report_id" or makes a fresh one.
  explicit UpdateInfo(const base::variant::Variant& payload);
  ~UpdateInfo();
  UpdateInfo(const UpdateInfo&) = default;
  UpdateInfo& operator=(const UpdateInfo&) = default;

  std::string GetVersion() const;
  std::string GetWholeVersion() const;
  std::string GetBriefDescription() const;
  std::string GetDescription() const;
  std::string GetSubDescription() const;
  bool GetShowRestartTips() const;
  std::string GetPackageUrl() const;
  std::string GetPackageMd5() const;
  uint64_t GetPackageSize() const;
  int32_t GetPackageType() const;
  int32_t GetUpgradePolicy() const;
  uint64_t GetUpgradeTryLaterAge() const;
  uint64_t GetUpgradeNextAge() const;
  std::string GetReportId() const;
  int32_t GetFromWhere() const;
  std::string GetPackagePath() const;
  int32_t GetUserConfirmation() const;

  // Usable: no newer version (policy 0), or a package address and a version.
  static bool CheckUpdateInfoValid(const UpdateInfo& info);
  // A fresh random 32-digit lower-case hexadecimal text: one per answer, so
  // that the installer's and the reports' id names this check.
  static std::string GenerateReportId();
};

}  // namespace UPDATE_CORE
