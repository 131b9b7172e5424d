// The update component's quality events: one function per event, each
// building the event's fixed "MV501"... parameters and handing them to the
// report helper, which posts them to the main looper for the reporter. Also
// the three timing entries of "update_db" that the time-using report reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kevda/services/update/update.h"

namespace UPDATE_CORE {
class UpdateInfo;
}  // namespace UPDATE_CORE

namespace UPDATE_REPORT {

class UpdateReportHelper {
 public:
  virtual ~UpdateReportHelper() = default;
  virtual void LogEventWithProperties(
      const std::string& event,
      std::map<std::string, std::string>&& params) = 0;
  virtual void LogEvent(const std::string& event) = 0;

  static UpdateReportHelper* GetInstance();
  static void Report(const std::string& event,
                     std::map<std::string, std::string>&& params);
};

using UPDATE_CORE::UpdateInfo;
using CheckUpdateFrom = UPDATE_CORE::Update::CheckUpdateFrom;

void ReportCheckUpdate(CheckUpdateFrom from);
void ReportCheckUpdateResult(CheckUpdateFrom from,
                             int32_t policy,
                             bool success);
void ReportCreatePolicy(const UpdateInfo& info);
void ReportCheckCanUseDownloadedPackage(const UpdateInfo& info, bool can_use);
void ReportDownloadStart(uint64_t package_size,
                         int32_t package_type,
                         const UpdateInfo& info);
void ReportDownloadStop(int32_t reason,
                        int32_t from,
                        int32_t policy,
                        const std::string& report_id);
void ReportDownloadPackageResult(bool success,
                                 int32_t result,
                                 uint64_t package_size,
                                 int64_t duration_ms,
                                 int32_t package_type,
                                 const std::string& version,
                                 int32_t from,
                                 int32_t policy,
                                 const std::string& report_id);
void ReportInstallPackage(bool privilege,
                          int32_t reserved,
                          int32_t policy,
                          bool failure,
                          int64_t error,
                          const std::string& report_id);
void ReportInstall(const UpdateInfo& info);
void ReportUpdateTimeInfo(const UpdateInfo& info);
void ReportAppInstallResult(bool success,
                            const std::string& description,
                            const UpdateInfo& info);
// The stored-result form, at start-up: the four values exactly as stored.
void ReportAppInstallResult(const std::string& result,
                            const std::string& description,
                            const std::string& version,
                            const std::string& policy);
void ReportStartAutoRelaunchCheck();
void ReportRelaunchUserOperation(bool accepted);
void ReportSilentWndRestartAlertWait(const std::string& version);
void ReportSilentUpgradeAutoRelaunch();

// Marks the download time of `version` when it is the version of the
// recorded update information.
void RecordDownloadTime(const std::string& version);
// Records the version of a usable answer and when it arrived; the download
// mark and the time-using report measure from it.
void RecordUpdateInfoTime(const std::string& version);
void ResetUpdateTimeInfo();

}  // namespace UPDATE_REPORT
