#include "kevda/services/update/update_core/update_info.h"

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/util/number_string.h"
#include "util/crypto/crypto.h"

namespace UPDATE_CORE {

namespace {

using base::json::JsonValue;
using base::variant::Variant;

void CopyText(const JsonValue& answer,
              const char* member,
              Variant& record,
              const char* key) {
  const JsonValue& value = answer[member];
  if (value.IsString())
    record.Set(key, Variant(value.AsString()));
}

}  // namespace

UpdateInfo::UpdateInfo() : Variant(base::variant::kVariantTypeMap) {}

UpdateInfo::UpdateInfo(const JsonValue& answer) : UpdateInfo() {
  if (answer.IsObject()) {
    CopyText(answer, "version", *this, "version");
    if (answer["show_restart_tips"].IsBoolean()) {
      Set("show_restart_tips",
          Variant(answer["show_restart_tips"].AsBoolean()));
    }
    CopyText(answer, "description", *this, "description");
    CopyText(answer, "sub_description", *this, "sub_description");
    CopyText(answer, "whole_version", *this, "whole_version");
    CopyText(answer, "brief_description", *this, "brief_description");
    CopyText(answer, "md5", *this, "package_md5");
    if (answer["package_type"].IsInteger()) {
      Set("package_type",
          Variant(static_cast<int64_t>(answer["package_type"].AsInteger())));
    }
    if (answer["size"].IsInteger())
      Set("package_size",
          Variant(static_cast<int64_t>(answer["size"].AsInteger())));
    const JsonValue& policy = answer["upgrade_policy"];
    if (policy.IsInteger()) {
      Set("upgrade_policy", Variant(static_cast<int32_t>(policy.AsInteger())));
    } else if (policy.IsString()) {
      const std::string text = policy.AsString();
      Set("upgrade_policy",
          Variant(kevda::IsNumberString(text) ? kevda::StringToInt32(text)
                                              : 0));
    }
    for (const char* age : {"upgrade_try_later_age", "upgrade_next_age"}) {
      if (answer[age].IsInteger())
        Set(age, Variant(static_cast<int32_t>(answer[age].AsInteger())));
    }
    if (answer["package_url"].IsString())
      CopyText(answer, "package_url", *this, "package_url");
    else
      CopyText(answer, "url", *this, "package_url");
    CopyText(answer, "signature", *this, "signature");
  }
  Set("report_id", Variant(GenerateReportId()));
}

UpdateInfo::UpdateInfo(const Variant& payload) : UpdateInfo() {
  if (payload.IsMap())
    Variant::operator=(payload);
  if (GetString("report_id").empty())
    Set("report_id", Variant(GenerateReportId()));
}

UpdateInfo::~UpdateInfo() = default;

std::string UpdateInfo::GetVersion() const {
  return GetString("version");
}
std::string UpdateInfo::GetWholeVersion() const {
  return GetString("whole_version");
}
std::string UpdateInfo::GetBriefDescription() const {
  return GetString("brief_description");
}
std::string UpdateInfo::GetDescription() const {
  return GetString("description");
}
std::string UpdateInfo::GetSubDescription() const {
  return GetString("sub_description");
}
bool UpdateInfo::GetShowRestartTips() const {
  return GetBoolean("show_restart_tips", false);
}
std::string UpdateInfo::GetPackageUrl() const {
  return GetString("package_url");
}
std::string UpdateInfo::GetPackageMd5() const {
  return GetString("package_md5");
}
uint64_t UpdateInfo::GetPackageSize() const {
  return GetUint64("package_size", 0);
}
int32_t UpdateInfo::GetPackageType() const {
  return GetInt32("package_type", 0);
}
int32_t UpdateInfo::GetUpgradePolicy() const {
  return GetInt32("upgrade_policy", 0);
}
uint64_t UpdateInfo::GetUpgradeTryLaterAge() const {
  return GetUint64("upgrade_try_later_age", 0);
}
uint64_t UpdateInfo::GetUpgradeNextAge() const {
  return GetUint64("upgrade_next_age", 0);
}
std::string UpdateInfo::GetReportId() const {
  return GetString("report_id");
}
int32_t UpdateInfo::GetFromWhere() const {
  return GetInt32("from_where", -1);
}
std::string UpdateInfo::GetPackagePath() const {
  return GetString("package_path");
}
int32_t UpdateInfo::GetUserConfirmation() const {
  return GetInt32("user_confirmation", 0);
}

bool UpdateInfo::CheckUpdateInfoValid(const UpdateInfo& info) {
  if (info.GetUpgradePolicy() == 0) {
    KLOG(3) << "update none";
    return true;
  }
  if (info.GetPackageUrl().empty()) {
    KLOG(3) << "update url empty";
    return false;
  }
  if (info.GetVersion().empty()) {
    KLOG(3) << "update version empty";
    return false;
  }
  return true;
}

std::string UpdateInfo::GenerateReportId() {
  return util::crypto::EncodeHex(util::crypto::RandomBytes(16));
}

}  // namespace UPDATE_CORE
