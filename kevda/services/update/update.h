// The process-wide update entry object: keeps the configuration the
// application layer hands over (check address, folders, running version, the
// update delegate, and what the component takes from the system: the
// running program, the install's settings, the carriers of the check and
// the download, each defaulting to this process's own), opens the
// "update_db" store, tidies up what the last run left behind and forwards
// checks to the update core. Main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace UPDATE_CORE {

class IUpgradeRequestOperation;
class IUpdateDownloadOperation;

// How an installed update takes over from the running program.
struct InstallSettings {
  // The updatable installation installed into; empty: the one the running
  // program lies in.
  std::string root;
  // Starts the installed version and ends this process, true only once it
  // has started (as RelaunchApp answers); empty: RelaunchApp.
  std::function<bool(std::string* error)> relaunch;
  // When the silent install's locks are first probed, and the pace of the
  // progress estimate.
  uint64_t probe_delay_ms = 10000;
  uint64_t progress_tick_ms = 1000;
  // Told on the install worker after each unpacked entry; may be empty.
  std::function<void(size_t)> on_entry_unpacked;
};

class Update {
 public:
  enum CheckUpdateFrom : int32_t {
    kCheckFromUnknown = 0,
    kCheckFromPage = 1,
    // The start-up check: also delivers the stored new-version feature.
    kCheckFromStartup = 2,
    kCheckFromMenu = 3,
    kCheckFromTimer = 4,
    // The update switch turned on: the core starts its automatic checks.
    kCheckFromSwitch = 5,
  };
  enum ProgressType : int32_t {
    kProgressDownload = 1,
    kProgressSilentInstall = 2,
    kProgressWaitingRelaunch = 3,
    kProgressInstall = 4,
  };
  enum ProgressStatus : int32_t {
    kProgressStatusUnknown = 0,
    kProgressStatusFinished = 1,
    kProgressStatusFailed = 2,
    kProgressStatusRunning = 3,
  };
  enum UpdatePolicy : int32_t {
    kPolicyNone = 0,
    kPolicyMandatory = 1,
    kPolicyOptional = 2,
    kPolicySilent = 4,
    kPolicyAlreadyNew = 7,
  };
  enum UpdateResult : int32_t {
    kResultInstalled = 1,
    kResultInstallFailed = 3,
    kResultWithdrawn = 6,
  };

  // The record handed to OnCheckComplete.
  struct UpdateInfo {
    bool success = false;
    uint64_t size = 0;
    int32_t policy = 0;
    std::string update_text;
    std::string update_sub_text;
    std::string brief_description;
    std::string version;
    std::string download_url;
    std::string md5;
    std::string signature;
    std::string error_message;
  };

  struct NewVersionFeature {
    int32_t policy = 0;
    std::string version;
    std::string whole_version;
    std::string brief_description;
    std::string description;
  };

  // Receives every update event; not owned. It has no virtual destructor:
  // nobody deletes a delegate through it.
  class IUpdateDelegate {
   public:
    virtual void OnCheckComplete(const UpdateInfo& info,
                                 std::function<void(bool)>&& callback) = 0;
    virtual void OnUpdateProgress(ProgressType type,
                                  int progress,
                                  ProgressStatus status) = 0;
    virtual void OnDownloadComplete(int result, const std::string& path) = 0;
    virtual void OnUpdateComplete(const UpdatePolicy& policy,
                                  const UpdateResult& result,
                                  std::function<void(bool)>&& callback) = 0;
    virtual void OnBeforeAutoRestart(int seconds,
                                     std::function<void(bool)>&& callback) = 0;
    virtual void OnNewVersionFeature(const NewVersionFeature& feature) = 0;

   protected:
    ~IUpdateDelegate() = default;
  };

  struct UpdateConfig {
    // Base address of the check request; only https is accepted.
    std::string cgi_url;
    // Absolute folder of "update_db".
    std::string data_path;
    // Absolute folder under which packages are downloaded.
    std::string temp_path;
    std::string app_version;
    // Installer language; the application layer leaves it empty.
    std::string language;
    IUpdateDelegate* update_delegate = nullptr;
    // The running program's file, from which the updatable installation and
    // its relaunch are found; empty (or answering empty): this process's own
    // (/proc/self/exe). Asked on the main looper.
    std::function<std::string()> program_path;
    InstallSettings install;
    // What carries a check request and a package download; empty: the
    // component's own, over the API client and the downloader.
    std::function<std::shared_ptr<IUpgradeRequestOperation>()>
        make_check_request;
    std::function<std::shared_ptr<IUpdateDownloadOperation>()>
        make_package_download;
  };

  virtual ~Update() = default;
  // Whether the "update_db" store is open.
  virtual bool Init(const UpdateConfig& config) = 0;
  virtual bool Uninit() = 0;
  virtual bool StartCheckUpdate(CheckUpdateFrom from) = 0;
  virtual bool StopUpdate() = 0;
  // Valid while the entry object lives.
  virtual const UpdateConfig& GetUpdateConfig() = 0;

  static Update* GetInstance();
};

}  // namespace UPDATE_CORE
