#include "kevda/services/update/update_impl.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/async/file_ops.h"
#include "base/json/json_convert.h"
#include "base/location.h"
#include "base/singleton.h"
#include "base/variant/variant.h"
#include "kevda/services/update/update_core/update_core.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_log.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/file/file_util.h"

namespace UPDATE_CORE {

namespace {

namespace fs = std::filesystem;
namespace keys = zkv_keys;
using base::variant::Variant;

base::ScopeSingletonContext g_cell;

void ReleaseEntry(void* cell) {
  delete kevda::TakeScopeSingleton<UpdateImpl>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

// Creates the missing folders of `dir` with mode 0700; folders that exist
// keep their mode.
bool EnsurePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::path path = fs::path(dir).lexically_normal();
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    if (fs::is_directory(built, ec))
      continue;
    if (::mkdir(built.c_str(), 0700) != 0 && !fs::is_directory(built, ec))
      return false;
  }
  return fs::is_directory(path, ec);
}

bool IsAbsoluteFolder(const std::string& dir) {
  return !dir.empty() && fs::path(dir).is_absolute();
}

}  // namespace

Update* Update::GetInstance() {
  // Made again after the singleton scope ended, so that a later init finds
  // an entry instead of the freed one.
  return kevda::ScopeSingletonOf<UpdateImpl>(g_cell, &ReleaseEntry,
                                             [] { return new UpdateImpl(); });
}

UpdateImpl::UpdateImpl() : core_(CreateUpdateCore()) {}

UpdateImpl::~UpdateImpl() {
  task_scope_.Reset();
  core_.reset();
}

bool UpdateImpl::Init(const UpdateConfig& config) {
  CHECK_ON_LOOPER(checker_, "Init");
  config_ = config;
  UpdateZkvHelper* store = UpdateZkvHelper::GetInstance();
  const bool ret = store && store->Init(util::file::MakeFilePath(
                                config_.data_path, "update_db"));
  UDC_LOG(6) << "init zkv ret:" << ret;
  CleanLastPackage();
  ReportLastInstallResult();
  ReportLastAutoRelaunch();
  return ret;
}

bool UpdateImpl::Uninit() {
  CHECK_ON_LOOPER(checker_, "Uninit");
  if (core_)
    core_->StopUpdate();
  config_ = UpdateConfig();
  return true;
}

bool UpdateImpl::StartCheckUpdate(CheckUpdateFrom from) {
  CHECK_ON_LOOPER(checker_, "StartCheckUpdate");
  if (core_)
    core_->CheckUpdate(from);
  UDC_LOG(6) << "start check update from:" << static_cast<int32_t>(from);
  if (from == kCheckFromStartup) {
    UDC_LOG(6) << "process new version info";
    NotifyNewVersionFeature();
  }
  return true;
}

bool UpdateImpl::StopUpdate() {
  CHECK_ON_LOOPER(checker_, "StopUpdate");
  if (core_)
    core_->StopUpdate();
  return true;
}

const Update::UpdateConfig& UpdateImpl::GetUpdateConfig() {
  return config_;
}

void UpdateImpl::CleanLastPackage() {
  const std::string path = ReadZkvString(keys::kPackagePath);
  if (path.empty())
    return;
  DoCleanPackageDir(util::file::GetParentDir(path));
}

void UpdateImpl::DoCleanPackageDir(const std::string& package_dir) {
  UDC_LOG(6) << "package_dir:" << package_dir;
  // The stored path comes from a file anyone with the user's rights can
  // edit: only the package folder itself is ever removed.
  if (IsUpdatePackageFolder(package_dir, config_.temp_path)) {
    base::async::RemoveDir(
        task_scope_, package_dir, [](int) { UDC_LOG(6) << "clean update dir"; },
        FROM_HERE);
  } else {
    UDC_LOG(3) << "package_dir is not the package folder, not removed";
  }
  for (const char* key : {keys::kPackageVersion, keys::kPackagePath,
                          keys::kPackageMd5, keys::kPackageSize}) {
    WriteZkvValue(key, Variant(std::string()));
  }
}

void UpdateImpl::ReportLastInstallResult() {
  const std::string text = ReadZkvString(keys::kLastInstallResult);
  if (!text.empty()) {
    UDC_LOG(6) << "update report param:" << text;
    const Variant stored = base::json::JsonStrToVariant(text);
    if (stored.IsMap()) {
      const std::string result = stored.GetString("result");
      const std::string policy = stored.GetString("policy");
      if (!result.empty() && policy != "4") {
        UPDATE_REPORT::ReportAppInstallResult(
            result, stored.GetString("error_description"),
            stored.GetString("update_version"), policy);
      }
    }
  }
  WriteZkvValue(keys::kLastInstallResult, Variant(std::string()));
}

void UpdateImpl::ReportLastAutoRelaunch() {
  if (ReadZkvBool(keys::kAutoRelaunchFlag, false))
    UPDATE_REPORT::ReportSilentUpgradeAutoRelaunch();
  WriteZkvValue(keys::kAutoRelaunchFlag, Variant(false));
}

void UpdateImpl::NotifyNewVersionFeature() {
  const NewVersionFeature feature = ParseNewVersionFeatureFromKV();
  UDC_LOG(6) << "get new version feature, version:" << feature.version;
  if (feature.version != config_.app_version)
    return;
  if (config_.update_delegate)
    config_.update_delegate->OnNewVersionFeature(feature);
  else
    UDC_LOG(3) << "update_delegate_ is null";
}

Update::NewVersionFeature UpdateImpl::ParseNewVersionFeatureFromKV() {
  NewVersionFeature feature;
  const std::string text = ReadZkvString(keys::kNewVersionFeatureInfo);
  if (!text.empty()) {
    UDC_LOG(6) << "ParseNewVersionFeatureFromKV:" << text;
    const Variant stored = base::json::JsonStrToVariant(text);
    if (stored.IsMap()) {
      const int32_t policy = stored.GetInt32("policy", 0);
      const std::string whole = stored.GetString("whole_version");
      const std::string brief = stored.GetString("brief_description");
      const std::string description = stored.GetString("description");
      if (policy != 0 && !whole.empty() && !brief.empty() &&
          !description.empty()) {
        feature.policy = policy;
        feature.version = stored.GetString("version");
        feature.whole_version = whole;
        feature.brief_description = brief;
        feature.description = description;
      } else {
        UDC_LOG(6) << "cache is empty";
      }
    }
  }
  WriteZkvValue(keys::kNewVersionFeatureInfo, Variant(std::string()));
  return feature;
}

bool IsUpdatePackageFolder(const std::string& package_dir,
                           const std::string& temp_path) {
  if (!IsAbsoluteFolder(package_dir) || !IsAbsoluteFolder(temp_path))
    return false;
  std::error_code ec;
  // The folder itself must be a real directory: a symbolic link planted in
  // its place would send the removal elsewhere.
  const fs::file_status status = fs::symlink_status(package_dir, ec);
  if (ec || !fs::is_directory(status))
    return false;
  const fs::path expected =
      fs::weakly_canonical(fs::path(temp_path) / kPackageFolderName, ec);
  if (ec)
    return false;
  const fs::path actual = fs::canonical(package_dir, ec);
  if (ec)
    return false;
  return actual == expected &&
         fs::path(package_dir).lexically_normal() ==
             (fs::path(temp_path) / kPackageFolderName).lexically_normal();
}

bool AcceptUpdateConfig(const Update::UpdateConfig& config) {
  if (config.cgi_url.rfind("https://", 0) != 0 || config.cgi_url.size() <= 8) {
    KLOG(1) << "[TVUD] refused cgi_url, https only";
    return false;
  }
  for (const std::string* dir : {&config.data_path, &config.temp_path}) {
    bool climbs = false;
    for (const fs::path& part : fs::path(*dir))
      climbs = climbs || part == "..";
    if (!IsAbsoluteFolder(*dir) || climbs) {
      KLOG(1) << "[TVUD] refused folder, absolute path expected: " << *dir;
      return false;
    }
    if (!EnsurePrivateDir(*dir)) {
      KLOG(1) << "[TVUD] refused folder, cannot create: " << *dir;
      return false;
    }
  }
  return true;
}

}  // namespace UPDATE_CORE
