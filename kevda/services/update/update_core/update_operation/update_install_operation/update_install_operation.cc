/*
 * Installs a downloaded package on a worker looper and keeps the operation's state, timers and
 * callbacks on the main looper. Install stores the request, then takes one of two paths. The
 * normal path posts a single outcome back to OnInstalled, which relaunches the application, ends
 * the process or lets it run on. The silent path posts back only whether the install started; how
 * it ended is read from two lock files that CheckInstallState probes on a timer. Tasks and timers
 * hold the operation weakly, so it may go away while the worker is still unpacking.
 */
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_install_operation.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/location.h"
#include "base/threading/looper.h"
#include "base/threading/main_looper.h"
#include "base/threading/timer.h"
#include "desktop/app_update/update_install.h"
#include "kevda/services/update/update.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/install_locks.h"
#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"
#include "kevda/services/update/update_log.h"
#include "kevda/services/update/update_util.h"
#include "kevda/util/net_settings.h"
#include "util/crypto/crypto.h"

namespace UPDATE_CORE {
namespace {

using base::threading::LooperThread;

// The policy that selects the silent path and the slower progress steps. An install_sync record
// takes the normal path even with this policy.
constexpr int32_t kSilentPolicy = 4;

void KeepHelperLock(int fd) {
  UpgradeHelperLock::Keep(fd);
}

// Everything the worker needs, read on the main looper.
struct Job {
  // Empty when no installation was found; OpenForInstall then refuses the job as not updatable.
  std::string root;
  std::string package_path;
  std::string running_version;
  std::string public_key;
  std::string signature;
  // Taken from the package URL, not from package_path: the local file may be named differently, as
  // with the test fixture's "pkg_" prefix.
  std::string file_name;
  // Handed to the installer on the worker, so it must not expect to run on the main looper.
  std::function<void(size_t)> on_entry_unpacked;
};

// A configured root wins; otherwise the root is looked for from this process's own executable
// path. No value when that path cannot be read.
std::optional<std::string> RootOf(const InstallSettings& settings) {
  if (!settings.root.empty())
    return settings.root;
  std::string exe;
  if (!GetAppFullPath(exe))
    return std::nullopt;
  return app_update::FindInstallRoot(exe);
}

}  // namespace

std::mutex& UpgradeHelperLock::Mutex() {
  static std::mutex mutex;
  return mutex;
}

// The descriptor held for the whole process, -1 for none. Keep touches it only with Mutex()
// locked.
int& UpgradeHelperLock::Fd() {
  static int fd = -1;
  return fd;
}

// Takes ownership of `fd` and closes the one held before, which lets go of its lock. Keep(-1)
// therefore just releases. Never pass the descriptor already held: it would be closed and then
// stored.
void UpgradeHelperLock::Keep(int fd) {
  std::lock_guard lock(Mutex());
  if (Fd() >= 0)
    ::close(Fd());
  Fd() = fd;
}

namespace {

// The checks that need no unpacking, then the open package: an fd, or -1
// with `outcome` telling why.
int OpenForInstall(const Job& job, UpdateInstallOperation::Outcome& outcome) {
  // Fills the outcome and returns -1, so that each check below can refuse in one statement.
  const auto fail = [&](app_update::InstallErrorKind kind, std::string text) {
    outcome.ok = false;
    outcome.error = static_cast<int32_t>(kind);
    outcome.text = std::move(text);
    return -1;
  };
  // Must come first: with an empty root the check below would look at "/versions" at the top of
  // the file system.
  if (job.root.empty())
    return fail(app_update::InstallErrorKind::kNotUpdatable,
                app_update::kNotUpdatableText);
  // Nothing is elevated here: an installation the user cannot change is
  // refused before anything is read.
  if (::access(job.root.c_str(), W_OK) != 0 ||
      ::access((job.root + "/versions").c_str(), W_OK) != 0)
    return fail(app_update::InstallErrorKind::kIo, kNotWritableText);
  // The install reads from this descriptor, so another file moved to the same path afterwards does
  // not change what is installed. O_CLOEXEC keeps it out of programs this process starts
  // meanwhile.
  const int fd = ::open(job.package_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(app_update::InstallErrorKind::kIo, kInstallerMissingText);
  return fd;
}

// Blocks until the package is unpacked or refused, so it belongs on the worker. `fd` stays the
// caller's to close, whatever the outcome.
UpdateInstallOperation::Outcome RunInstallStep(const Job& job, int fd) {
  app_update::InstallRequest request;
  request.root = job.root;
  request.running_version = job.running_version;
  request.public_key = job.public_key;
  request.signature = job.signature;
  request.file_name = job.file_name;
  request.target = UpdatePackageVerifyOperation::PlatformTarget();
  request.on_entry_unpacked = job.on_entry_unpacked;
  const app_update::InstallResult result =
      app_update::InstallUpdatePackageFd(request, fd);
  UpdateInstallOperation::Outcome outcome;
  outcome.ok = result.ok();
  // The kind travels as a plain number because OnInstalled passes it on as the error code of the
  // report.
  outcome.error = static_cast<int32_t>(result.kind);
  outcome.text = result.error;
  if (result.ok()) {
    UDC_LOG(6) << "installed " << result.version << " into "
               << result.version_dir;
  } else {
    UDC_LOG(3) << "install failed: " << result.error;
  }
  return outcome;
}

}  // namespace

std::shared_ptr<IUpgradeInstallOperation> CreateUpgradeInstallOperation(
    InstallSettings settings) {
  // Shared ownership is required: the methods post tasks through weak_from_this(), which is empty
  // for an object no shared_ptr owns.
  return std::make_shared<UpdateInstallOperation>(std::move(settings));
}

UpdateInstallOperation::UpdateInstallOperation(InstallSettings settings)
    : settings_(std::move(settings)) {}

// Stops the timers directly. StopTimerOnMain cannot serve here, since weak_from_this() has already
// expired once the destructor runs.
UpdateInstallOperation::~UpdateInstallOperation() {
  if (silent_update_process_timer_)
    silent_update_process_timer_->Stop();
  if (install_state_timer_)
    install_state_timer_->Stop();
}

// The return value says only that the request was taken up: a missing package or worker also gives
// true, and the failure goes to on_result or the log.
bool UpdateInstallOperation::Install(
    const InstallRequest& request,
    std::function<void(uint32_t)>&& on_progress,
    std::function<void(const InstallResult&)>&& on_result) {
  info_ = request.info;
  UDC_LOG(6) << "record version:" << info_.GetWholeVersion();
  // Stored before either path starts, because both can call CallResult before they return, for
  // example when there is no worker.
  result_handler_ = std::make_unique<std::function<void(const InstallResult&)>>(
      std::move(on_result));
  // A sync install has no progress timer, so on_progress is never called for it.
  if (info_.GetBoolean("install_sync", false))
    return InstallNormal(/*sync=*/true);
  const bool ret = info_.GetUpgradePolicy() == kSilentPolicy
                       ? InstallSilent()
                       : InstallNormal(/*sync=*/false);
  StartSilentUpdateProcessTimer(std::move(on_progress));
  return ret;
}

// Ends the timers only. A task already on the worker runs to its end, and its outcome is still
// handled if the operation is alive.
void UpdateInstallOperation::Stop() {
  StopSilentUpdateProcessTimer();
  StopPackageInstallStateTimer();
}

void UpdateInstallOperation::Uninit() {}

int32_t UpdateInstallOperation::GetProcessType() {
  return info_.GetUpgradePolicy() == kSilentPolicy ? 2 : 4;
}

// Text for the log lines only. With the fixture's record and a root of /r it begins "root=/r
// version_dir=/r/versions/2.1.0 report_id=rid".
std::string UpdateInstallOperation::InstallRecord(
    const std::string& root) const {
  std::string language;
  if (Update* update = Update::GetInstance())
    language = update->GetUpdateConfig().language;
  return "root=" + root + " version_dir=" + root + "/versions/" +
         info_.GetVersion() + " report_id=" + info_.GetReportId() +
         " language=" + language;
}

namespace {

Job MakeJob(const UpdateInfo& info, const InstallSettings& settings) {
  Job job;
  job.root = RootOf(settings).value_or("");
  job.package_path = info.GetPackagePath();
  if (Update* update = Update::GetInstance())
    job.running_version = update->GetUpdateConfig().app_version;
  job.public_key = kevda::utils::GetNetSettings().update.public_key;
  job.signature = info.GetString("signature");
  job.file_name =
      UpdatePackageVerifyOperation::PackageFileName(info.GetPackageUrl());
  job.on_entry_unpacked = settings.on_entry_unpacked;
  return job;
}

}  // namespace

bool UpdateInstallOperation::InstallNormal(bool sync) {
  UDC_LOG(6) << (sync ? "sync update install start" : "update install start");
  const std::string path = info_.GetPackagePath();
  // Answers a missing package without going to the worker. OpenForInstall still handles a failed
  // open, as the file can vanish in between.
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
    if (sync) {
      UDC_LOG(1) << "update install error.";
      return true;
    }
    UDC_LOG(1) << kInstallerMissingText;
    CallResult({false, 0, kInstallerMissingText});
    return true;
  }
  // Kept for OnInstalled, which decides by it whether to relaunch.
  package_type_ = info_.GetPackageType();
  Job job = MakeJob(info_, settings_);
  UDC_LOG(6) << "package cmd: " << InstallRecord(job.root);
  std::weak_ptr<IUpgradeInstallOperation> weak = weak_from_this();
  auto worker = LooperThread::WorkerLooper();
  if (!worker) {
    CallResult({false, 0, "no worker to install on"});
    return true;
  }
  // Unpacking takes seconds: never on the main looper, whatever the mode.
  worker->PostTask(FROM_HERE, [weak, job = std::move(job), sync] {
    Outcome outcome;
    const int fd = OpenForInstall(job, outcome);
    if (fd >= 0) {
      outcome = RunInstallStep(job, fd);
      ::close(fd);
    }
    base::threading::PostToMainLooper(
        FROM_HERE, weak, [outcome, sync](IUpgradeInstallOperation* self) {
          static_cast<UpdateInstallOperation*>(self)->OnInstalled(sync,
                                                                  outcome);
        });
  });
  return true;
}

// Calls the result handler only on failure. After a success the process ends, by termination or
// relaunch, or simply runs on for package type 1.
void UpdateInstallOperation::OnInstalled(bool sync, const Outcome& outcome) {
  const int32_t policy = info_.GetUpgradePolicy();
  const std::string report_id = info_.GetReportId();
  if (!outcome.ok) {
    if (sync)
      ReportFailedVersionOnce(outcome.error);
    UPDATE_REPORT::ReportInstallPackage(false, 0, policy, true, outcome.error,
                                        report_id);
    UDC_LOG(3) << "send command execute failed";
    CallResult({false, 0, outcome.text});
    return;
  }
  UDC_LOG(6) << "send command execute success";
  UPDATE_REPORT::ReportInstallPackage(false, 0, policy, false, 0, report_id);
  // A record without this field counts as needing a restart.
  const bool need_restart = info_.GetBoolean("need_restart_app", true);
  if (sync && !need_restart) {
    UDC_LOG(6) << "no need restart app";
    TerminateUpdateProcess(0);
    return;
  }
  if (package_type_ == 1) {
    UDC_LOG(6) << "package type 1, the application runs on";
    return;
  }
  // Ends the process once the installed version has been started.
  std::string error;
  // A relaunch given in the settings replaces RelaunchApp and has to keep the same contract: start
  // the installed program and end this process, or return false with the reason in `error`.
  if (settings_.relaunch ? settings_.relaunch(&error) : RelaunchApp(&error))
    return;
  // "current" already names the new version, so the next start runs it:
  // the install stands and is not undone. Told once and not tried again,
  // so a program that cannot start never turns into a relaunch loop; the
  // progress stops instead of resting at 99.
  UDC_LOG(3) << "installed, but the new version did not start: " << error;
  StopSilentUpdateProcessTimer();
  std::string text = kInstalledNotRelaunchedText;
  if (!error.empty())
    text += ": " + error;
  CallResult({false, 0, text});
}

// The worker's steps are ordered for CheckInstallState: installer lock, start message, unpacking,
// helper lock on success, installer lock released. The outcome of the unpacking is not posted; the
// locks alone carry it.
bool UpdateInstallOperation::InstallSilent() {
  UDC_LOG(6) << "silent update install start";
  Job job = MakeJob(info_, settings_);
  UDC_LOG(6) << "package cmd: " << InstallRecord(job.root);
  UDC_LOG(6) << "package_md5: " << info_.GetPackageMd5() << "  path:"
             << (info_.Has("package_path") ? job.package_path : "nullptr");
  const std::string lock_dir = InstallLockDir();
  std::weak_ptr<IUpgradeInstallOperation> weak = weak_from_this();
  auto worker = LooperThread::WorkerLooper();
  if (!worker) {
    OnSilentStarted(false, {false, 0, "no worker to install on"});
    return true;
  }
  worker->PostTask(FROM_HERE, [weak, job = std::move(job), lock_dir] {
    const auto tell = [weak](bool started, const Outcome& outcome) {
      base::threading::PostToMainLooper(
          FROM_HERE, weak, [started, outcome](IUpgradeInstallOperation* self) {
            static_cast<UpdateInstallOperation*>(self)->OnSilentStarted(
                started, outcome);
          });
    };
    Outcome outcome;
    const int fd = OpenForInstall(job, outcome);
    if (fd < 0)
      return tell(false, outcome);
    const int installer_lock = TakeInstallLock(lock_dir, kInstallerLockName);
    if (installer_lock < 0) {
      ::close(fd);
      return tell(
          false,
          {false, static_cast<int32_t>(app_update::InstallErrorKind::kBusy),
           app_update::kBusyText});
    }
    // A helper lock of an earlier install says nothing of this one.
    KeepHelperLock(-1);
    // Sent only once the installer lock is held and an old helper lock is gone. Sent earlier, the
    // first probe could find the old helper lock alone and call this install finished.
    tell(true, {true, 0, ""});
    outcome = RunInstallStep(job, fd);
    ::close(fd);
    // A failed install takes no helper lock, so both locks are free afterwards, which the probe
    // reads as failure.
    if (outcome.ok) {
      // Taken before the installer's lock goes, so a probe never sees
      // neither after a success.
      const int helper_lock = TakeInstallLock(lock_dir, kUpgradeHelperLockName);
      if (helper_lock < 0) {
        UDC_LOG(3) << "cannot hold the upgrade helper lock";
      }
      KeepHelperLock(helper_lock);
    }
    ::close(installer_lock);
  });
  return true;
}

void UpdateInstallOperation::OnSilentStarted(bool started,
                                             const Outcome& outcome) {
  const int32_t policy = info_.GetUpgradePolicy();
  if (started) {
    UPDATE_REPORT::ReportInstallPackage(false, 0, policy, false, 0,
                                        info_.GetReportId());
    WriteZkvValue(zkv_keys::kSilentInstallFailedCount,
                  base::variant::Variant(static_cast<int64_t>(0)));
    // Set before the timer starts, because CheckInstallState arms the next probe only in this
    // state.
    SetSilentUpdateStateUpdating();
    StartInstallStateTimer();
    return;
  }
  UDC_LOG(3) << "silent install not started: " << outcome.text;
  ReportFailedVersionOnce(outcome.error);
  SetSilentUpdateStateFailed();
  // Counts installs that could not start: none stored gives 1, a stored 2 gives 3, and a start
  // sets it back to 0. A failure during unpacking is not counted.
  const int64_t count =
      ReadZkvInt64(zkv_keys::kSilentInstallFailedCount, 0) + 1;
  WriteZkvValue(zkv_keys::kSilentInstallFailedCount,
                base::variant::Variant(count));
  UDC_LOG(6) << "silent install fail, fail count:" << count;
}

void UpdateInstallOperation::ReportFailedVersionOnce(int64_t error) {
  const std::string version = info_.GetWholeVersion();
  const std::string stored =
      ReadZkvString(zkv_keys::kSilentInstallFailedVersion, "");
  if (!stored.empty() && stored == version)
    return;
  UPDATE_REPORT::ReportInstallPackage(false, 0, info_.GetUpgradePolicy(), true,
                                      error, info_.GetReportId());
  WriteZkvValue(zkv_keys::kSilentInstallFailedVersion,
                base::variant::Variant(version));
}

void UpdateInstallOperation::CallResult(const InstallResult& result) {
  if (!result_handler_ || !*result_handler_) {
    UDC_LOG(1) << "result_handler_ is null";
    return;
  }
  (*result_handler_)(result);
}

// Progress is an estimate: nothing from the unpacking feeds it. Silent installs advance in much
// smaller random steps.
int32_t UpdateInstallOperation::GetProgressStep() const {
  return info_.GetUpgradePolicy() == kSilentPolicy
             ? static_cast<int32_t>(util::crypto::GenerateRandomInt(0, 3))
             : static_cast<int32_t>(util::crypto::GenerateRandomInt(10, 30));
}

// Serves normal installs too, despite the name. While a timer exists, a further call changes
// nothing and its callback is dropped.
void UpdateInstallOperation::StartSilentUpdateProcessTimer(
    std::function<void(uint32_t)>&& progress) {
  if (silent_update_process_timer_)
    return;
  progress_ = 0;
  progress_callback_ = std::move(progress);
  std::weak_ptr<IUpgradeInstallOperation> weak = weak_from_this();
  silent_update_process_timer_ = base::threading::CreateTimer(
      [weak] {
        auto self = weak.lock();
        if (!self)
          return;
        auto* op = static_cast<UpdateInstallOperation*>(self.get());
        op->progress_ += op->GetProgressStep();
        // Only a finished silent install may show 100. Otherwise 95 plus a step of 12 makes 107
        // and is shown as 99, and stays there on later ticks.
        if (op->silent_update_state_ == SilentUpdateState::kFinished)
          op->progress_ = 100;
        else if (op->progress_ >= 100)
          op->progress_ = 99;
        if (op->progress_callback_)
          op->progress_callback_(static_cast<uint32_t>(op->progress_));
      },
      FROM_HERE);
  silent_update_process_timer_->Start(settings_.progress_tick_ms, true);
}

void UpdateInstallOperation::StopSilentUpdateProcessTimer() {
  UDC_LOG(6) << __func__;
  StopTimerOnMain(&UpdateInstallOperation::silent_update_process_timer_);
}

void UpdateInstallOperation::StopTimerOnMain(
    std::shared_ptr<base::threading::Timer> UpdateInstallOperation::*timer) {
  // The timers are made and fired on the main looper; they end there too.
  std::weak_ptr<IUpgradeInstallOperation> weak = weak_from_this();
  base::threading::PostToMainLooper(
      FROM_HERE, weak, [timer](IUpgradeInstallOperation* self) {
        // The member is looked up when the task runs, not when it is posted. So if a silent
        // install fails inside Install, the stop still catches the progress timer that Install
        // creates just afterwards.
        std::shared_ptr<base::threading::Timer>& held =
            static_cast<UpdateInstallOperation*>(self)->*timer;
        if (held) {
          held->Stop();
          // Clearing the pointer lets StartSilentUpdateProcessTimer make a new timer, and keeps
          // CheckInstallState from arming a stopped one again.
          held.reset();
        }
      });
}

void UpdateInstallOperation::StartInstallStateTimer() {
  std::weak_ptr<IUpgradeInstallOperation> weak = weak_from_this();
  base::threading::PostToMainLooper(
      FROM_HERE, weak, [weak](IUpgradeInstallOperation* self) {
        auto* op = static_cast<UpdateInstallOperation*>(self);
        op->install_state_timer_ = base::threading::CreateTimer(
            [weak] {
              auto again = weak.lock();
              if (!again)
                return;
              UDC_LOG(6) << "check install state timer";
              static_cast<UpdateInstallOperation*>(again.get())
                  ->CheckInstallState();
            },
            FROM_HERE);
        // Fires once; CheckInstallState starts it again for as long as the install is under way.
        op->install_state_timer_->Start(op->settings_.probe_delay_ms, false);
      });
}

void UpdateInstallOperation::StopPackageInstallStateTimer() {
  UDC_LOG(6) << __func__;
  StopTimerOnMain(&UpdateInstallOperation::install_state_timer_);
}

// Installer lock held means still installing; installer free and helper held means finished; both
// free means failed. Any other probe answer decides nothing, and the next probe tries again.
void UpdateInstallOperation::CheckInstallState() {
  const std::string dir = InstallLockDir();
  std::weak_ptr<IUpgradeInstallOperation> weak = weak_from_this();
  const auto post = [weak](bool finished) {
    base::threading::PostToMainLooper(
        FROM_HERE, weak, [finished](IUpgradeInstallOperation* self) {
          auto* op = static_cast<UpdateInstallOperation*>(self);
          if (finished)
            op->SetSilentUpdateStateFinished();
          else
            op->SetSilentUpdateStateFailed();
        });
  };
  // The installer lock has to be probed first. The other way round, the helper could read free,
  // the worker could then take it and release the installer lock, and the second probe would also
  // read free: a success taken for a failure.
  const LockProbe installer = ProbeInstallLock(dir, kInstallerLockName);
  UDC_LOG(6) << "probe:" << static_cast<int32_t>(installer)
             << ",update_state:1,lock_name:" << kInstallerLockName;
  if (installer == LockProbe::kHeld) {
    SetSilentUpdateStateUpdating();
    UDC_LOG(6) << "change SilentUpdateState to:"
               << static_cast<int32_t>(silent_update_state_);
  } else if (installer == LockProbe::kFree) {
    const LockProbe helper = ProbeInstallLock(dir, kUpgradeHelperLockName);
    UDC_LOG(6) << "probe:" << static_cast<int32_t>(helper)
               << ",update_state:2,lock_name:" << kUpgradeHelperLockName;
    if (helper == LockProbe::kFree) {
      post(false);
      // Leaves without arming the timer again, so a failure is told once.
      return;
    }
    if (helper == LockProbe::kHeld) {
      post(true);
      // Finished is set by the posted task; the state still reads Updating.
      UDC_LOG(6) << "change SilentUpdateState to:"
                 << static_cast<int32_t>(silent_update_state_);
    }
  }
  // Also true just after a success was posted. The extra start is harmless, as the posted task has
  // the timer stopped.
  if (silent_update_state_ == SilentUpdateState::kUpdating) {
    if (install_state_timer_)
      install_state_timer_->Start(settings_.probe_delay_ms, false);
  }
}

void UpdateInstallOperation::SetSilentUpdateStateUpdating() {
  UDC_LOG(6) << "installing";
  silent_update_state_ = SilentUpdateState::kUpdating;
}

void UpdateInstallOperation::SetSilentUpdateStateFinished() {
  UDC_LOG(6) << "install finished";
  StopSilentUpdateProcessTimer();
  StopPackageInstallStateTimer();
  silent_update_state_ = SilentUpdateState::kFinished;
  CallResult({true, 0, ""});
}

// Leaves the probe timer alone: it was either never started or has fired and not been armed again.
void UpdateInstallOperation::SetSilentUpdateStateFailed() {
  UDC_LOG(6) << "install failed";
  StopSilentUpdateProcessTimer();
  silent_update_state_ = SilentUpdateState::kFailed;
  // The text is empty because the locks give no reason; the worker or OnSilentStarted has logged
  // it.
  CallResult({false, 0, ""});
}

}  // namespace UPDATE_CORE
