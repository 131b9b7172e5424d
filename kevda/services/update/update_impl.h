// The entry object behind UPDATE_CORE::Update (see update.h).
// Main looper: its entry points check it.
#pragma once

#include <memory>
#include <string>

#include "base/async/async_task_scope.h"
#include "base/threading/looper_checker.h"
#include "kevda/services/update/update.h"

namespace UPDATE_CORE {

class UpdateCore;

// The package folder under the configuration's temporary folder: the only
// folder the start-up clean-up removes.
inline constexpr char kPackageFolderName[] = "UpdatePackages";

class UpdateImpl : public Update {
 public:
  UpdateImpl();
  ~UpdateImpl() override;

  bool Init(const UpdateConfig& config) override;
  bool Uninit() override;
  bool StartCheckUpdate(CheckUpdateFrom from) override;
  bool StopUpdate() override;
  const UpdateConfig& GetUpdateConfig() override;

 private:
  friend class UpdateImplTestPeer;
  const base::threading::LooperChecker checker_{"Update"};
  void CleanLastPackage();
  void DoCleanPackageDir(const std::string& package_dir);
  void ReportLastInstallResult();
  void ReportLastAutoRelaunch();
  void NotifyNewVersionFeature();
  NewVersionFeature ParseNewVersionFeatureFromKV();

  UpdateConfig config_;
  std::shared_ptr<UpdateCore> core_;
  base::AsyncTaskScope task_scope_;
};

// Whether `package_dir` is the package folder of `temp_path`: both resolved
// to absolute paths, the folder itself a real directory (not a symbolic
// link) that is exactly <temp_path>/UpdatePackages.
bool IsUpdatePackageFolder(const std::string& package_dir,
                           const std::string& temp_path);

// Checks a configuration handed over from outside: an https check address
// and absolute folders, which are created (0700) when missing. False, with
// the reason logged, otherwise.
bool AcceptUpdateConfig(const Update::UpdateConfig& config);

}  // namespace UPDATE_CORE
