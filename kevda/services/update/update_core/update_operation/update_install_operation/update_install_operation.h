// Installs a downloaded and verified update package into the updatable
// installation this program runs from, with the install step of the shell's
// updater (the signature bound to version, file and target is checked again
// on the very bytes it unpacks), always on a worker so the main looper
// never waits for the unpacking. Three modes, chosen from the update
// information:
//
//   - normal, and synchronous ("install_sync"): install; on success
//     relaunch the installed version, which ends this process, except for
//     package type 1 (and "need_restart_app" false, which ends the process
//     without a relaunch); on failure the result callback hears the install
//     step's error and the application runs on. Nothing ends the process
//     before an install has succeeded. When the installed version cannot
//     be started, the result callback hears a failure saying it is
//     installed and runs at the next start ("current" already names it),
//     the progress stops and the application runs on: the start is tried
//     once.
//   - silent ("upgrade_policy" 4): the application keeps running; the
//     worker holds "installer.lock" while it installs and, on success,
//     "upgrade-helper.lock" until the process ends (install_locks.h). A
//     probe of the two files, 10 s after the start and again while the
//     first is held, gives the result: Finished when only the second is
//     held, Failed when neither is.
//
// A progress estimate rises once a second (10 to 30 points, 0 to 3 for the
// silent policy), stays at 99 and reaches 100 only once a silent install
// has finished. Used on the main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kevda/services/update/update.h"
#include "kevda/services/update/update_core/update_info.h"

namespace base::threading {
class Timer;
}

namespace UPDATE_CORE {

struct InstallRequest {
  std::string reserved_first;
  std::string reserved_second;
  // The update record with "package_path" of the verified package.
  UpdateInfo info;
};

struct InstallResult {
  bool success = false;
  int32_t code = 0;
  std::string description;
};

inline constexpr char kInstallerMissingText[] =
    "update install error, installer not exist.";
inline constexpr char kNotWritableText[] = "installation not writable";
// The start of the installed version failed after a good install; the
// reason follows after ": ".
inline constexpr char kInstalledNotRelaunchedText[] =
    "the update is installed; the new version runs at the next start";

class IUpgradeInstallOperation
    : public std::enable_shared_from_this<IUpgradeInstallOperation> {
 public:
  virtual ~IUpgradeInstallOperation() = default;
  // True in every case; the outcome comes only through `on_result`.
  virtual bool Install(
      const InstallRequest& request,
      std::function<void(uint32_t)>&& on_progress,
      std::function<void(const InstallResult&)>&& on_result) = 0;
  // Stops the progress and probe timers; an install under way goes on.
  virtual void Stop() = 0;
  virtual void Uninit() = 0;
  // 2 for the silent policy, otherwise 4.
  virtual int32_t GetProcessType() = 0;
};

// `settings`: the update configuration's (Update::UpdateConfig::install).
std::shared_ptr<IUpgradeInstallOperation> CreateUpgradeInstallOperation(
    InstallSettings settings);

// The upgrade helper's lock of the last successful silent install: held
// until the process ends, or until a later install takes over. Any thread.
class UpgradeHelperLock {
 public:
  // Closes the file held before, then holds `fd` (-1: none).
  static void Keep(int fd);

 private:
  static std::mutex& Mutex();
  static int& Fd();
};

class UpdateInstallOperation : public IUpgradeInstallOperation {
 public:
  enum class SilentUpdateState {
    kNone = 0,
    kUpdating = 1,
    kFinished = 2,
    kFailed = 5
  };

  explicit UpdateInstallOperation(InstallSettings settings);
  ~UpdateInstallOperation() override;
  UpdateInstallOperation(const UpdateInstallOperation&) = delete;
  UpdateInstallOperation& operator=(const UpdateInstallOperation&) = delete;

  bool Install(const InstallRequest& request,
               std::function<void(uint32_t)>&& on_progress,
               std::function<void(const InstallResult&)>&& on_result) override;
  void Stop() override;
  void Uninit() override;
  int32_t GetProcessType() override;

  SilentUpdateState silent_update_state() const { return silent_update_state_; }

  // What the worker found: `error` is the install step's error kind (0 on
  // success), `text` its error text.
  struct Outcome {
    bool ok = false;
    int32_t error = 0;
    std::string text;
  };

 private:
  bool InstallNormal(bool sync);
  bool InstallSilent();
  // The install request record, logged where the command line once was.
  std::string InstallRecord(const std::string& root) const;
  void OnInstalled(bool sync, const Outcome& outcome);
  void OnSilentStarted(bool started, const Outcome& outcome);
  // The failed-version rule: one failure report per version.
  void ReportFailedVersionOnce(int64_t error);
  void CallResult(const InstallResult& result);

  void StartSilentUpdateProcessTimer(std::function<void(uint32_t)>&& progress);
  void StopSilentUpdateProcessTimer();
  void StartInstallStateTimer();
  void StopPackageInstallStateTimer();
  // Stops and drops the timer held in `timer` on the main looper.
  void StopTimerOnMain(
      std::shared_ptr<base::threading::Timer> UpdateInstallOperation::*timer);
  void CheckInstallState();
  int32_t GetProgressStep() const;

  void SetSilentUpdateStateUpdating();
  void SetSilentUpdateStateFinished();
  void SetSilentUpdateStateFailed();

  const InstallSettings settings_;
  int32_t package_type_ = 0;
  std::shared_ptr<base::threading::Timer> silent_update_process_timer_;
  std::shared_ptr<base::threading::Timer> install_state_timer_;
  int32_t progress_ = 0;
  std::function<void(uint32_t)> progress_callback_;
  std::unique_ptr<std::function<void(const InstallResult&)>> result_handler_;
  SilentUpdateState silent_update_state_ = SilentUpdateState::kNone;
  UpdateInfo info_;
};

}  // namespace UPDATE_CORE
