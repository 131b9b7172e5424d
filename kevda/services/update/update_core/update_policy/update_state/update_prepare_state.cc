/*
 * Judges the stored package record against the current answer in a fixed order, from the version
 * comparison down to the content of the file. StartWork sets up a promise whose continuation ends
 * the state. CheckPackageIsReady either ends the state directly, when there is no file to handle,
 * or reaches Deliver, at once or after an asynchronous removal or verification. verify_param_
 * carries the path from the check to that continuation. Late answers are held off by entry_count_
 * and async_task_scope_, which OnCleanUp moves on and resets.
 */
#include "kevda/services/update/update_core/update_policy/update_state/update_prepare_state.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/async/file_ops.h"
#include "base/location.h"
#include "base/threading/looper.h"
#include "kevda/services/update/update.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_impl.h"
#include "kevda/services/update/update_log.h"
#include "kevda/services/update/update_util.h"
#include "kevda/util/number_string.h"
#include "util/file/file_util.h"

namespace UPDATE_CORE {
namespace {

using base::threading::LooperThread;
using base::variant::Variant;

constexpr int32_t kPolicyPassVersionCheck = 5;
constexpr int32_t kPolicyStop = 6;
constexpr char kPartialSuffix[] = "tmp";

// The keys are overwritten with empty strings, not deleted. ReadPackageKey gives an empty string
// for both, so an empty path means that no package is recorded.
void ClearPackageKeys() {
  for (const char* key : {zkv_keys::kPackageSize, zkv_keys::kPackagePath,
                          zkv_keys::kPackageMd5, zkv_keys::kPackageVersion}) {
    WriteZkvValue(key, Variant(std::string()));
  }
}

std::string ReadPackageKey(const char* key) {
  Variant query(base::variant::kVariantTypeMap);
  query.Set("key", Variant(std::string(key)));
  query.Set("def_value", Variant(std::string()));
  Variant out;
  UpdateZkvHelper::GetZKVValue(query, &out);
  return out.IsString() ? out.AsStr() : std::string();
}

std::string LowerHex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Each finish gets a record of its own. The continuation in StartWork needs that, because its
// captured info is const and "package_path" has to be added.
std::shared_ptr<Variant> CopyOf(const UpdateInfo& info) {
  return std::make_shared<Variant>(info);
}

}  // namespace

void UpdatePrepareState::StartWork(std::shared_ptr<void>&& payload) {
  auto data = std::static_pointer_cast<Variant>(payload);
  InitUserConfirmationType(data);
  const UpdateInfo info = data ? UpdateInfo(*data) : UpdateInfo();
  // Raised before the continuation is made, so that an answer still under way from an earlier
  // entry belongs to an older count.
  ++entry_count_;
  // Checked before the promise exists and before the store is read, so the stored record and its
  // file stay as they were.
  if (info.GetUpgradePolicy() == kPolicyStop) {
    FinishUpdateWork(3, CopyOf(info));
    return;
  }
  promise_ = std::make_shared<base::threading::Promise<PrepareResult>>();
  promise_->GetFuture().Then(
      LooperThread::CurrentLooper(),
      ForThisEntry(this, &UpdatePrepareState::entry_count_,
                   [info](UpdatePrepareState& self, PrepareResult result) {
                     // Reset before the finish: whatever FinishUpdateWork sets off finds no
                     // promise, and a further Deliver does nothing.
                     self.promise_.reset();
                     auto next = CopyOf(info);
                     if (result == kPackageReady) {
                       next->Set("package_path",
                                 Variant(self.verify_param_.path));
                       self.FinishUpdateWork(0, std::move(next));
                     } else {
                       self.FinishUpdateWork(1, std::move(next));
                     }
                   }));
  CheckPackageIsReady(info);
}

void UpdatePrepareState::Deliver(PrepareResult result) {
  if (promise_)
    promise_->SetValue(result);
}

void UpdatePrepareState::CheckPackageIsReady(const UpdateInfo& info) {
  UDC_LOG(6) << "enter CheckPackageIsReady";
  const std::string path = ReadPackageKey(zkv_keys::kPackagePath);
  const std::string md5 = ReadPackageKey(zkv_keys::kPackageMd5);
  const std::string version = ReadPackageKey(zkv_keys::kPackageVersion);
  const int64_t size =
      kevda::StringToInt64(ReadPackageKey(zkv_keys::kPackageSize));

  Update* entry = Update::GetInstance();
  const std::string running =
      entry ? entry->GetUpdateConfig().app_version : std::string();
  // Only -1, running older than offered, goes on: running 2.0.0 with an offer of 2.1.0 passes, an
  // offer of 2.0.0 or 1.9.0 ends with 2. Policy 5 goes on with any outcome. This comes before the
  // checks of the stored package, so a result of 2 leaves record and file untouched.
  const int c = CompareVersion(running, info.GetVersion());
  if (c != -1 && info.GetUpgradePolicy() != kPolicyPassVersionCheck) {
    UDC_LOG(3) << "There was an error comparing the current and upgraded "
                  "versions,result:"
               << c;
    FinishUpdateWork(2, CopyOf(info));
    return;
  }
  if (path.empty()) {
    UDC_LOG(6) << "do download without tmp";
    ClearPackageKeys();
    FinishUpdateWork(1, CopyOf(info));
    return;
  }
  // The stored path comes from a file anyone with the user's rights can
  // edit: a path outside the package folder is neither reused nor removed.
  const std::string temp_path =
      entry ? entry->GetUpdateConfig().temp_path : std::string();
  if (!IsUpdatePackageFolder(util::file::GetParentDir(path), temp_path)) {
    UDC_LOG(3) << "stored package is not in the package folder";
    // Only the record is cleared here. DoCleanPackageAndDb would also delete the file the path
    // names.
    ClearPackageKeys();
    Deliver(kNeedDownload);
    return;
  }
  const bool exists = util::file::IsFileExist(path);
  const bool partial = util::file::GetFileExtName(path) == kPartialSuffix;
  if (!exists) {
    UDC_LOG(6) << "no package in the disk";
    DoCleanPackageAndDb(path);
    return;
  }
  if (version.empty()) {
    UDC_LOG(6) << "has package but no version in db";
    DoCleanPackageAndDb(path);
    return;
  }
  // A partial file is let through with a different MD5, but it still has to match the offered
  // version below.
  if (info.GetPackageMd5() != md5 && !partial) {
    DoCleanPackageAndDb(path);
    return;
  }
  const int w = CompareVersion(version, info.GetVersion());
  if (w == 2) {
    UDC_LOG(3) << "upgrade version compare error: db_version" << version
               << "new version" << info.GetVersion();
    DoCleanPackageAndDb(path);
    return;
  }
  if (w != 0) {
    UDC_LOG(6) << "version compared error,result:" << w;
    DoCleanPackageAndDb(path);
    return;
  }
  // A finished file with another MD5 has already been sent to removal, so what does not enter this
  // branch is a partial file.
  if (info.GetPackageMd5() == md5 && !partial) {
    // The stored record only says where the file is: what it must be comes
    // from the current answer, signature included, as for a fresh download.
    verify_param_ = VerifyParam();
    verify_param_.path = path;
    verify_param_.md5 = LowerHex(md5);
    // The size in the answer wins. The stored one serves only when the answer gives none above
    // zero.
    const int64_t offered = static_cast<int64_t>(info.GetPackageSize());
    verify_param_.size = offered > 0 ? offered : size;
    verify_param_.signature = info.GetString("signature");
    verify_param_.version = info.GetVersion();
    verify_param_.package_url = info.GetPackageUrl();
    Doverify(info);
    return;
  }
  // A partial download of the offered version: the download resumes it.
  UDC_LOG(6) << "in downloading" << w;
  ClearPackageKeys();
  Deliver(kNeedDownload);
}

void UpdatePrepareState::Doverify(const UpdateInfo& info) {
  auto verify = std::make_shared<UpdatePackageVerifyOperation>();
  // Kept as a member so that OnCleanUp can cancel a check that is still running.
  verify_operation_ = verify;
  verify->StartCheck(
      verify_param_,
      ForThisEntry(
          this, &UpdatePrepareState::entry_count_,
          [info](UpdatePrepareState& self, bool passed) {
            self.verify_operation_.reset();
            if (passed) {
              UDC_LOG(6) << "in install process";
              UPDATE_REPORT::ReportCheckCanUseDownloadedPackage(info, true);
              self.Deliver(kPackageReady);
            } else {
              UDC_LOG(6) << "verify failed";
              UPDATE_REPORT::ReportCheckCanUseDownloadedPackage(info, false);
              self.DoCleanPackageAndDb(self.verify_param_.path);
            }
          }));
}

// The record is cleared only in the completion, after the removal, and whatever its result code,
// so a file that was already missing also ends in a download.
void UpdatePrepareState::DoCleanPackageAndDb(const std::string& path) {
  // The scope drops this completion once the state is left.
  base::async::RemoveFile(
      async_task_scope_, path,
      [this](int) {
        ClearPackageKeys();
        UDC_LOG(6) << "remove file down";
        Deliver(kNeedDownload);
      },
      FROM_HERE);
}

// The scope is reset first, so a removal still under way can no longer clear the record or
// deliver. The raised count does the same for the verification and the promise continuation.
void UpdatePrepareState::OnCleanUp(bool force) {
  async_task_scope_.Reset();
  UpdateStateBase::OnCleanUp(force);
  if (verify_operation_) {
    verify_operation_->Cancel();
    verify_operation_.reset();
  }
  promise_.reset();
  ++entry_count_;
}

}  // namespace UPDATE_CORE
