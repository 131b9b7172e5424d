#include "kevda/services/update/update_core/update_policy/update_state/update_download_state.h"

#include <utility>

#include "base/threading/looper.h"
#include "kevda/services/update/update.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_log.h"
#include "util/time/time_util.h"

namespace UPDATE_CORE {
namespace {

using base::threading::LooperThread;
using base::variant::Variant;

constexpr int32_t kPolicySilent = Update::kPolicySilent;
constexpr int32_t kPolicyOptional = Update::kPolicyOptional;

// DownloadProgress::status.
enum DownloadStatus : int32_t {
  kStatusNone = 0,
  kStatusDownloading = 1,
  kStatusDownloaded = 2,
  kStatusFailed = 3,
};

Update::ProgressStatus EventStatusOf(int32_t status) {
  switch (status) {
    case kStatusDownloading:
      return Update::kProgressStatusRunning;
    case kStatusDownloaded:
      return Update::kProgressStatusFinished;
    case kStatusFailed:
      return Update::kProgressStatusFailed;
    default:
      return Update::kProgressStatusUnknown;
  }
}

uint64_t NowMs() {
  return static_cast<uint64_t>(util::time::GetServerTimestampMsec());
}

}  // namespace

void UpdateDownloadState::StartWork(std::shared_ptr<void>&& payload) {
  download_progress_info_ = std::make_unique<DownloadProgress>();
  auto data = std::static_pointer_cast<Variant>(payload);
  InitUserConfirmationType(data);
  const UpdateInfo info = data ? UpdateInfo(*data) : UpdateInfo();
  ++entry_count_;
  if (!UpdateInfo::CheckUpdateInfoValid(info)) {
    UDC_LOG(3) << "upgrade_info unexpected";
    FinishUpdateWork(1, std::make_shared<Variant>(info));
    return;
  }
  UPDATE_REPORT::RecordDownloadTime(info.GetVersion());

  // Made before the download starts: a refused request resolves it at once.
  promise_ = std::make_shared<base::threading::Promise<bool>>();
  promise_->GetFuture().Then(
      LooperThread::CurrentLooper(),
      ForThisEntry(this, &UpdateDownloadState::entry_count_,
                   [info](UpdateDownloadState& self, bool downloaded) {
                     self.NotifyStateStatus();
                     auto next = std::make_shared<Variant>(info);
                     next->Set("package_path", Variant(self.package_path_));
                     if (downloaded) {
                       WriteZkvValue(zkv_keys::kPackagePath,
                                     Variant(self.package_path_));
                       WriteZkvValue(zkv_keys::kPackageMd5,
                                     Variant(info.GetPackageMd5()));
                     }
                     self.promise_.reset();
                     self.FinishUpdateWork(downloaded ? 0 : 1, std::move(next));
                   }));

  if (!DownloadPackage(info))
    HandleDownloadResult(kDownloadRefused);
}

bool UpdateDownloadState::DownloadPackage(const UpdateInfo& info) {
  Update* entry = Update::GetInstance();
  const std::string temp_path =
      entry ? entry->GetUpdateConfig().temp_path : std::string();
  const std::string url = info.GetPackageUrl();
  // Without a temporary folder the package would land under "/".
  package_path_ =
      temp_path.empty() ? std::string() : PackageSavePath(temp_path, url);
  report_id_ = info.GetReportId();
  from_where_ = info.GetFromWhere();
  upgrade_policy_ = info.GetUpgradePolicy();

  DownloadParam param;
  param.url = url;
  param.save_path = package_path_;
  param.md5 = info.GetPackageMd5();
  param.size = static_cast<int64_t>(info.GetPackageSize());
  param.enable_retry = upgrade_policy_ == kPolicySilent;
  param.signature = info.GetString("signature");
  param.version = info.GetVersion();

  if (entry && entry->GetUpdateConfig().make_package_download)
    download_operation_ = entry->GetUpdateConfig().make_package_download();
  else
    download_operation_ = std::make_shared<UpdateDownloadOperation>();
  bool accepted = false;
  if (package_path_.empty()) {
    UDC_LOG(3) << "no temporary folder for the package";
  } else {
    accepted = download_operation_->Download(
        param,
        ForThisEntry(this, &UpdateDownloadState::entry_count_,
                     [](UpdateDownloadState& self, DownloadProgress progress) {
                       self.HandleDownloadProgress(progress);
                     }),
        ForThisEntry(this, &UpdateDownloadState::entry_count_,
                     [](UpdateDownloadState& self, int32_t result) {
                       self.HandleDownloadResult(result);
                     }));
  }
  package_size_ = param.size;
  package_type_ = info.GetPackageType();
  download_start_time_ = NowMs();
  version_ = info.GetVersion();
  UDC_LOG(6) << "download invoke result = " << accepted;
  if (accepted) {
    HandleDownloadProgress(DownloadProgress{0, 0, package_size_, kStatusNone});
  }

  const std::string temp_package = PackageTempPath(package_path_);
  if (upgrade_policy_ != kPolicyOptional) {
    UDC_LOG(6) << "update silent, save config";
    WriteZkvValue(zkv_keys::kPackageVersion, Variant(version_));
    WriteZkvValue(zkv_keys::kPackagePath, Variant(temp_package));
    WriteZkvValue(zkv_keys::kPackageSize,
                  Variant(std::to_string(package_size_)));
    WriteZkvValue(zkv_keys::kPackageMd5, Variant(info.GetPackageMd5()));
    WriteZkvValue(zkv_keys::kPackageStrategy,
                  Variant(static_cast<int64_t>(upgrade_policy_)));
  }
  UPDATE_REPORT::ReportDownloadStart(info.GetPackageSize(),
                                     info.GetPackageType(), info);
  return accepted;
}

void UpdateDownloadState::HandleDownloadProgress(DownloadProgress progress) {
  download_progress_info_ = std::make_unique<DownloadProgress>(progress);
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance()) {
    manager->NotifyUpdateProgress(Update::kProgressDownload,
                                  progress.percentage,
                                  Update::kProgressStatusRunning);
  }
}

void UpdateDownloadState::HandleDownloadResult(int32_t result) {
  UDC_LOG(6) << "download result = " << result;
  const bool success = result == 0;
  UPDATE_REPORT::ReportDownloadPackageResult(
      success, result, static_cast<uint64_t>(package_size_),
      static_cast<int64_t>(NowMs() - download_start_time_), package_type_,
      version_, from_where_, upgrade_policy_, report_id_);
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance())
    manager->NotifyDownloadComplete(success, package_path_);
  if (download_progress_info_) {
    download_progress_info_->status =
        success ? kStatusDownloaded : kStatusFailed;
    if (success)
      download_progress_info_->percentage = 100;
  }
  if (promise_)
    promise_->SetValue(success);
  download_operation_.reset();
}

void UpdateDownloadState::NotifyStateStatus() {
  if (!download_progress_info_) {
    UDC_LOG(3) << "download_progress_info_ not exist";
    return;
  }
  const Update::ProgressStatus status =
      EventStatusOf(download_progress_info_->status);
  UDC_LOG(6) << "NotifyStateStatus from download"
             << "type:" << 1
             << "progress:" << download_progress_info_->percentage
             << "status:" << static_cast<int32_t>(status);
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance()) {
    manager->NotifyUpdateProgress(Update::kProgressDownload,
                                  download_progress_info_->percentage, status);
  }
}

void UpdateDownloadState::OnCleanUp(bool force) {
  if (force && promise_) {
    UPDATE_REPORT::ReportDownloadStop(1, from_where_, upgrade_policy_,
                                      report_id_);
    if (download_operation_)
      download_operation_->Cancel();
  }
  download_progress_info_.reset();
  UpdateStateBase::OnCleanUp(force);
  promise_.reset();
  download_start_time_ = 0;
  package_size_ = 0;
  package_type_ = -1;
  ++entry_count_;
}

}  // namespace UPDATE_CORE
