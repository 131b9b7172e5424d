// The shell updater's process-wide state: which road updates the
// application, whether failures reach the pages, the periodic check's
// parking signal and the running install task; and the two page events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json_value.h"

namespace tavelin::update_tasks {

inline constexpr char kUpgradeEvent[] = "bridge_api://tavelin_upgrade_event";
inline constexpr char kUpgradeFailedEvent[] =
    "bridge_api://tavelin_upgrade_failed_event";
// MV505 of the shell's own road ("kevda" is the update model's).
inline constexpr char kPluginRoadMarker[] = "plugin";
inline constexpr char kKevdaRoadMarker[] = "kevda";
inline constexpr char kInstallBusyText[] =
    "an update is already being installed";

// A found update as the pages see it.
struct UpgradeInfo {
  std::string update_type = "0";
  std::string update_policy;
  std::string version;
  std::string main_description;
  std::string description;
  std::string positive_text;
  std::string negative_text;
  bool show_version = true;
};

// A notice wakes one waiter; given while none waits, it is kept (one at
// most) and ends the next wait at once.
class SinglePermit {
 public:
  void Notify();
  void Wait();
  // false when `timeout` passed without a notice.
  bool WaitFor(std::chrono::milliseconds timeout);
  // How many threads wait now: lets a test know that a loop has parked.
  int Waiters();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool permit_ = false;
  int waiters_ = 0;
};

// The handle of a plugin install task: aborting it ends its requests at
// their next poll; `done` is set when the task ended.
struct InstallTask {
  std::shared_ptr<std::atomic<bool>> aborted =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done =
      std::make_shared<std::atomic<bool>>(false);
};

class UpdaterState {
 public:
  static UpdaterState& Get();

  std::atomic<bool> kevda_update_ability{false};
  // Whether the offer last shown to the pages came from the update model
  // road: an install goes by the road of the offer the user accepted.
  std::atomic<bool> offer_from_kevda{false};
  std::atomic<bool> notify_upgrade_failure{false};
  std::atomic<bool> wait_for_ability_change{true};
  SinglePermit ability_changed;

  // Stores `task` unless one that has not ended is stored: false then.
  bool StartInstallTask(const InstallTask& task);
  std::optional<InstallTask> TakeInstallTask();

 private:
  std::mutex install_mutex_;
  std::optional<InstallTask> install_task_;
};

// "kevda" while the update model road is usable, else kPluginRoadMarker.
std::string road_marker();

// {code: 0, message: "", data: {<info>, update_available: true, kevda}}.
base::json::JsonValue upgrade_event_payload(const UpgradeInfo& info,
                                            bool kevda);
// Sends kUpgradeEvent to every page, the offer of the update model road
// (`from_kevda`) or of the shell's own.
void emit_upgrade_event(const UpgradeInfo& info, bool from_kevda);
// Sends kUpgradeFailedEvent {code, message, data: {error_message}} to every
// page while failures are to be shown; logs either way.
void notify_upgrade_failed(const std::string& text);
// The end of a check that failed: kUpgradeEvent {code: 1, message: the
// error's text, data: {kevda}}, so that a page waiting for its check says
// why it ended without an answer. Logged as well.
inline constexpr int kCheckFailedCode = 1;
base::json::JsonValue check_failed_payload(const std::string& error,
                                           bool kevda);
void emit_check_failed(const std::string& error, bool from_kevda);

}  // namespace tavelin::update_tasks
