#include "kevda/services/update/update_core/update_helper/update_report.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/util/report_util.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/time/time_util.h"

namespace UPDATE_REPORT {

namespace {

using Params = std::map<std::string, std::string>;
namespace keys = UPDATE_CORE::zkv_keys;

class UpdateReportHelperImpl : public UpdateReportHelper {
 public:
  void LogEventWithProperties(const std::string& event,
                              Params&& params) override {
    std::unordered_map<std::string, std::string> copy(params.begin(),
                                                      params.end());
    std::shared_ptr<base::threading::Looper> main =
        base::threading::LooperThread::MainLooper();
    if (!main)
      return;
    main->PostTask(FROM_HERE, [event, copy = std::move(copy)]() mutable {
      kevda::utils::ReportQualityEvent(event, std::move(copy));
    });
  }
  void LogEvent(const std::string& event) override {
    LogEventWithProperties(event, {});
  }
};

base::ScopeSingletonContext g_cell;

void ReleaseHelper(void* cell) {
  delete kevda::TakeScopeSingleton<UpdateReportHelperImpl>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

const char* Word(bool success) {
  return success ? "success" : "failed";
}
const char* Digit(bool value) {
  return value ? "1" : "0";
}

}  // namespace

UpdateReportHelper* UpdateReportHelper::GetInstance() {
  // Made again after the singleton scope ended, so that a later init finds
  // an entry instead of the freed one.
  return kevda::ScopeSingletonOf<UpdateReportHelperImpl>(
      g_cell, &ReleaseHelper, [] { return new UpdateReportHelperImpl(); });
}

void UpdateReportHelper::Report(const std::string& event, Params&& params) {
  if (UpdateReportHelper* helper = GetInstance())
    helper->LogEventWithProperties(event, std::move(params));
}

void ReportCheckUpdate(CheckUpdateFrom from) {
  UpdateReportHelper::Report("e#upgrade_check_update",
                             {{"MV501", std::to_string(from)}});
}

void ReportCheckUpdateResult(CheckUpdateFrom from,
                             int32_t policy,
                             bool success) {
  UpdateReportHelper::Report("e#upgrade_check_update_result",
                             {{"MV501", std::to_string(from)},
                              {"MV502", Word(success)},
                              {"MV503", std::to_string(policy)}});
}

void ReportCreatePolicy(const UpdateInfo& info) {
  UpdateReportHelper::Report(
      "e#upgrade_create_policy",
      {{"MV501", info.GetVersion()},
       {"MV502", std::to_string(info.GetUpgradePolicy())}});
}

void ReportCheckCanUseDownloadedPackage(const UpdateInfo& info, bool can_use) {
  UpdateReportHelper::Report(
      "e#upgrade_check_can_use_downloaded_package_in_pre_work",
      {{"MV501", std::to_string(info.GetPackageType())},
       {"MV502", std::to_string(info.GetUpgradePolicy())},
       {"MV503", std::to_string(info.GetFromWhere())},
       {"MV504", Digit(can_use)},
       {"MV505", info.GetVersion()},
       {"MV506", info.GetReportId()}});
}

void ReportDownloadStart(uint64_t package_size,
                         int32_t package_type,
                         const UpdateInfo& info) {
  UpdateReportHelper::Report(
      "e#upgrade_download_start",
      {{"MV501", std::to_string(info.GetFromWhere())},
       {"MV502", info.GetVersion()},
       {"MV503", info.GetReportId()},
       {"MV504", std::to_string(info.GetUpgradePolicy())},
       {"MV505", std::to_string(package_type)},
       {"MV506", std::to_string(package_size)}});
}

void ReportDownloadStop(int32_t reason,
                        int32_t from,
                        int32_t policy,
                        const std::string& report_id) {
  UpdateReportHelper::Report("e#upgrade_download_stop",
                             {{"MV501", std::to_string(reason)},
                              {"MV502", std::to_string(policy)},
                              {"MV503", std::to_string(from)},
                              {"MV504", report_id}});
}

void ReportDownloadPackageResult(bool /*success*/,
                                 int32_t result,
                                 uint64_t package_size,
                                 int64_t duration_ms,
                                 int32_t package_type,
                                 const std::string& version,
                                 int32_t from,
                                 int32_t policy,
                                 const std::string& report_id) {
  // Success is the download result 0, whatever the caller's flag says.
  UpdateReportHelper::Report("e#upgrade_download_package_result",
                             {{"MV501", Word(result == 0)},
                              {"MV502", std::to_string(result)},
                              {"MV503", std::to_string(package_type)},
                              {"MV504", std::to_string(duration_ms)},
                              {"MV505", std::to_string(package_size)},
                              {"MV506", std::to_string(policy)},
                              {"MV507", std::to_string(from)},
                              {"MV508", report_id},
                              {"MV509", version}});
}

void ReportInstallPackage(bool privilege,
                          int32_t /*reserved*/,
                          int32_t policy,
                          bool failure,
                          int64_t error,
                          const std::string& report_id) {
  UpdateReportHelper::Report("e#package_upgrade_install_package",
                             {{"MV501", Digit(failure)},
                              {"MV502", Digit(privilege)},
                              {"MV503", "0"},
                              {"MV504", std::to_string(policy)},
                              {"MV505", report_id},
                              {"MV506", std::to_string(error)}});
}

void ReportInstall(const UpdateInfo& info) {
  UpdateReportHelper::Report(
      "e#upgrade_install", {{"MV501", std::to_string(info.GetPackageType())},
                            {"MV502", std::to_string(info.GetUpgradePolicy())},
                            {"MV503", std::to_string(info.GetFromWhere())},
                            {"MV504", info.GetVersion()},
                            {"MV505", info.GetReportId()}});
}

void ReportUpdateTimeInfo(const UpdateInfo& info) {
  const std::string version = info.GetVersion();
  if (version.empty())
    return;
  const std::string stored = UPDATE_CORE::ReadZkvString(keys::kInfoVersion);
  if (stored != version) {
    ResetUpdateTimeInfo();
    KLOG(3) << "report update time error, old ver:" << stored
            << " new ver:" << version;
    return;
  }
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
  const uint64_t got =
      static_cast<uint64_t>(UPDATE_CORE::ReadZkvInt64(keys::kInfoTime));
  const uint64_t downloaded =
      static_cast<uint64_t>(UPDATE_CORE::ReadZkvInt64(keys::kDownloadTime));
  if (got == 0 || downloaded == 0 || now == downloaded || now == got) {
    ResetUpdateTimeInfo();
    KLOG(3) << "report update time error, ver:" << version
            << " get info time:" << got << " download time:" << downloaded;
    return;
  }
  UpdateReportHelper::Report(
      "e#package_upgrade_time_using_info",
      {{"MV501", std::to_string(now - downloaded)},
       {"MV502", std::to_string(now - got)},
       {"MV503", std::to_string(info.GetUpgradePolicy())},
       {"MV504", info.GetReportId()},
       {"MV505", std::to_string(info.GetFromWhere())}});
  ResetUpdateTimeInfo();
}

void ReportAppInstallResult(bool success,
                            const std::string& description,
                            const UpdateInfo& info) {
  UpdateReportHelper::Report(
      "e#upgrade_app_install_result",
      {{"MV501", Word(success)},
       {"MV502", info.GetVersion()},
       {"MV503", std::to_string(info.GetFromWhere())},
       {"MV504", std::to_string(info.GetUpgradePolicy())},
       {"MV505", std::to_string(info.GetPackageType())},
       {"MV506", info.GetReportId()},
       {"MV507", description}});
}

void ReportAppInstallResult(const std::string& result,
                            const std::string& description,
                            const std::string& version,
                            const std::string& policy) {
  UpdateReportHelper::Report("e#upgrade_app_install_result",
                             {{"MV501", result},
                              {"MV502", version},
                              {"MV504", policy},
                              {"MV507", description}});
}

void ReportStartAutoRelaunchCheck() {
  UpdateReportHelper::Report("e#upgrade_start_auto_relaunch_check", {});
}

void ReportRelaunchUserOperation(bool accepted) {
  UpdateReportHelper::Report("e#upgrade_relaunch_user_operation",
                             {{"MV501", Digit(accepted)}});
}

void ReportSilentWndRestartAlertWait(const std::string& version) {
  UpdateReportHelper::Report("e#upgrade_silent_wnd_restart_alert_wait",
                             {{"MV501", version}});
}

void ReportSilentUpgradeAutoRelaunch() {
  UpdateReportHelper::Report("e#upgrade_silent_upgrade_auto_relaunch", {});
}

void RecordDownloadTime(const std::string& version) {
  if (version.empty())
    return;
  if (UPDATE_CORE::ReadZkvString(keys::kInfoVersion) == version) {
    UPDATE_CORE::WriteZkvValue(keys::kDownloadTime,
                               base::variant::Variant(static_cast<int64_t>(
                                   util::time::GetTimestamp())));
  }
}

void RecordUpdateInfoTime(const std::string& version) {
  if (version.empty())
    return;
  UPDATE_CORE::WriteZkvValue(keys::kInfoVersion,
                             base::variant::Variant(version));
  UPDATE_CORE::WriteZkvValue(
      keys::kInfoTime,
      base::variant::Variant(static_cast<int64_t>(util::time::GetTimestamp())));
  UPDATE_CORE::WriteZkvValue(keys::kDownloadTime,
                             base::variant::Variant(static_cast<int64_t>(0)));
}

void ResetUpdateTimeInfo() {
  UPDATE_CORE::WriteZkvValue(keys::kInfoVersion,
                             base::variant::Variant(std::string()));
  UPDATE_CORE::WriteZkvValue(keys::kInfoTime,
                             base::variant::Variant(static_cast<int64_t>(0)));
  UPDATE_CORE::WriteZkvValue(keys::kDownloadTime,
                             base::variant::Variant(static_cast<int64_t>(0)));
}

}  // namespace UPDATE_REPORT
