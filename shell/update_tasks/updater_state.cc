/*
 * Keeps the updater's shared flags, wake-up permit and install slot, and turns the results of
 * checks and installs into log lines and page events. The flags are atomics that any thread may
 * read alone, while the permit and the install slot each have a mutex of their own. For offers and
 * failed checks, a payload builder shapes the JSON and an emit function logs it and sends it. Both
 * use one event name and are told apart by the payload's code; failed installs have an event of
 * their own.
 */
#include "update_tasks/updater_state.h"

#include <utility>

#include "log/shell_log.h"
#include "util/emit_util.h"

namespace tavelin::update_tasks {
namespace updater_state_internal {
namespace {

constexpr char kLogFile[] = "updater";

// Rendering through a JSON string escapes quotes and line breaks, so any text stays on one log
// line: a"b is logged as "a\"b".
std::string Quoted(const std::string& text) {
  return base::json::JsonValue(text).ToCompactString();
}

}  // namespace
}  // namespace updater_state_internal

// The flag changes under the mutex, so a waiter cannot test it, miss the notice and then sleep. It
// is a flag and not a count: two notices before a wait release one wait.
void SinglePermit::Notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    permit_ = true;
  }
  changed_.notify_one();
}

void SinglePermit::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  // The predicate absorbs spurious wake-ups and returns at once when a permit was left earlier.
  changed_.wait(lock, [this] { return permit_; });
  --waiters_;
  // Consumed under the same lock that saw it, so one notice releases one waiter.
  permit_ = false;
}

bool SinglePermit::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  // The result is the predicate's last value, so a notice that lands just as the time runs out
  // still counts. With a timeout of 0 this is a poll that takes a kept permit, if there is one.
  const bool noticed =
      changed_.wait_for(lock, timeout, [this] { return permit_; });
  --waiters_;
  if (!noticed)
    return false;
  permit_ = false;
  return true;
}

// A waiting thread gives up the mutex only inside its wait, so a count of 1 means that it has
// parked, or was woken and has yet to retake the lock.
int SinglePermit::Waiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

UpdaterState& UpdaterState::Get() {
  // Allocated and not destroyed, so a worker still running during process exit does not touch a
  // dead object.
  static auto* state = new UpdaterState();
  return *state;
}

bool UpdaterState::StartInstallTask(const InstallTask& task) {
  std::lock_guard<std::mutex> lock(install_mutex_);
  // A task that has ended may still lie in the slot; its `done` flag frees the place without
  // anyone taking it out.
  if (install_task_ && !install_task_->done->load())
    return false;
  // The copy shares both flags with the caller's task through the shared pointers, so an abort set
  // on either one is seen by the other.
  install_task_ = task;
  return true;
}

std::optional<InstallTask> UpdaterState::TakeInstallTask() {
  std::lock_guard<std::mutex> lock(install_mutex_);
  // Emptying the slot and reading it are one locked step, so of two callers one gets the handle
  // and the other nullopt. Taking aborts nothing by itself: the caller sets `aborted`. The slot
  // accepts a new task from here on.
  return std::exchange(install_task_, std::nullopt);
}

std::string road_marker() {
  // Follows the road usable now, which can differ from offer_from_kevda, the road of the offer on
  // show.
  return UpdaterState::Get().kevda_update_ability.load() ? kKevdaRoadMarker
                                                         : kPluginRoadMarker;
}

base::json::JsonValue upgrade_event_payload(const UpgradeInfo& info,
                                            bool kevda) {
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("update_type", info.update_type);
  data.SetJsonObject("update_policy", info.update_policy);
  data.SetJsonObject("version", info.version);
  data.SetJsonObject("main_description", info.main_description);
  data.SetJsonObject("description", info.description);
  data.SetJsonObject("positive_text", info.positive_text);
  data.SetJsonObject("negative_text", info.negative_text);
  data.SetJsonObject("show_version", base::json::JsonValue(info.show_version));
  data.SetJsonObject("update_available", base::json::JsonValue(true));
  data.SetJsonObject("kevda", base::json::JsonValue(kevda));
  base::json::JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("code", base::json::JsonValue(0));
  payload.SetJsonObject("message", "");
  payload.SetJsonObject("data", std::move(data));
  return payload;
}

void emit_upgrade_event(const UpgradeInfo& info, bool from_kevda) {
  log::shell_log(log::kInfo, updater_state_internal::kLogFile,
                 "update available is :true");
  const bool kevda = from_kevda;
  // Stored before the event goes out, so a page that accepts at once is served by the road of this
  // very offer.
  UpdaterState::Get().offer_from_kevda = from_kevda;
  log::shell_log(
      log::kInfo, updater_state_internal::kLogFile,
      "update data event: UpdateData { code: 0, message: \"\", data: "
      "UpdateInfo { update_type: " +
          updater_state_internal::Quoted(info.update_type) +
          ", update_policy: " +
          updater_state_internal::Quoted(info.update_policy) +
          ", version: " + updater_state_internal::Quoted(info.version) +
          ", main_description: " +
          updater_state_internal::Quoted(info.main_description) +
          ", description: " + updater_state_internal::Quoted(info.description) +
          ", positive_text: " +
          updater_state_internal::Quoted(info.positive_text) +
          ", negative_text: " +
          updater_state_internal::Quoted(info.negative_text) +
          ", show_version: " + (info.show_version ? "true" : "false") +
          ", update_available: true, kevda: " + (kevda ? "true" : "false") +
          " } }");
  util::emit_to_global_event(kUpgradeEvent, upgrade_event_payload(info, kevda));
}

base::json::JsonValue check_failed_payload(const std::string& error,
                                           bool kevda) {
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("kevda", base::json::JsonValue(kevda));
  base::json::JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("code", base::json::JsonValue(kCheckFailedCode));
  payload.SetJsonObject("message", error);
  payload.SetJsonObject("data", std::move(data));
  return payload;
}

// Leaves offer_from_kevda alone: a failed check does not change the road of an offer shown
// earlier.
void emit_check_failed(const std::string& error, bool from_kevda) {
  log::shell_log(log::kInfo, updater_state_internal::kLogFile,
                 "check failed event: " + error);
  util::emit_to_global_event(kUpgradeEvent,
                             check_failed_payload(error, from_kevda));
}

void notify_upgrade_failed(const std::string& text) {
  // With the flag off, as after a cancelled install, the error ends in the log and no page hears
  // of it.
  if (!UpdaterState::Get().notify_upgrade_failure.load()) {
    log::shell_log(log::kInfo, updater_state_internal::kLogFile,
                   "no need to notify update error: " + text);
    return;
  }
  log::shell_log(log::kInfo, updater_state_internal::kLogFile,
                 "notify update error: " + text);
  base::json::JsonValue item(base::json::kJsonObject);
  item.SetJsonObject("error_message", text);
  base::json::JsonValue payload(base::json::kJsonObject);
  // The code stays 0 here and the text travels in data.error_message, unlike a failed check, which
  // has a non-zero code and its text in `message`.
  payload.SetJsonObject("code", base::json::JsonValue(0));
  payload.SetJsonObject("message", "");
  payload.SetJsonObject("data", std::move(item));
  log::shell_log(log::kInfo, updater_state_internal::kLogFile,
                 "update failed event: UpdateData { code: 0, message: \"\", "
                 "data: UpdateDataItem { error_message: " +
                     updater_state_internal::Quoted(text) + " } }");
  util::emit_to_global_event(kUpgradeFailedEvent, std::move(payload));
}

}  // namespace tavelin::update_tasks
