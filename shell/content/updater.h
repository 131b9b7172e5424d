// The shell updater's address of the upgrade-info query (the web service
// is asked whether this installation has a newer version), and the update
// model road: the library's "kUpdate" model is initialised, its events are
// turned into road flags, page events, log lines and analytics reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "bridge/shell_error.h"
#include "update_tasks/updater_state.h"

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::content {

inline constexpr char kUpgradeInfoPath[] =
    "/web-service/tavelin/query-tavelin-upgrade-info";
// The web service when the library names none ("dkey_ow_env").
inline constexpr char kDefaultWebServiceOrigin[] =
    "https://tavelin.halvenor.com";

// What the query describes.
struct UpgradeQueryInputs {
  std::string ow_env;  // the data string "dkey_ow_env"
  std::string os;
  std::string os_version;
  std::string model;      // "dkey_device_model"
  std::string lorvid_id;  // "dkey_lorvid36"
  std::optional<std::string> user_id;
};

// The address: the web service origin ("dkey_ow_env" when it is an https
// origin, else the default one) + kUpgradeInfoPath + "?" and the pairs
// nonce, platform ("linux"), os, os_version, model, lorvid_id, arch (the
// build's), base_ver, channel_id, app_publish_channel, package_type, branch
// and, when someone is signed in, user_id, form-encoded. The nonce is 12
// letters drawn afresh for every address.
std::string build_upgrade_query_url(const UpgradeQueryInputs& inputs);

// The inputs of this installation: the data strings (empty when unreadable),
// the system's name and release (uname) and the signed-in user of `state`.
UpgradeQueryInputs upgrade_query_inputs(appstate::AppState& state);

// Form encoding (application/x-www-form-urlencoded) of one name or value.
std::string form_encode(std::string_view text);

// --- The update model road

inline constexpr char kUpdateModel[] = "kUpdate";

// The last successful check's "policy" and "version" as JSON texts (a
// string keeps its quotation marks, a missing value is null), each behind a
// lock of its own; the download report names them.
class UpdateModelTexts {
 public:
  std::string policy_text() const;
  std::string version_text() const;
  void set_policy_text(std::string text);
  void set_version_text(std::string text);

 private:
  mutable std::mutex policy_mutex_;
  std::string policy_text_;
  mutable std::mutex version_mutex_;
  std::string version_text_;
};

// What the road works with. The shell's: the updater's process-wide flags,
// its page events and analytics on the main thread (startup wires them);
// tests give their own.
struct UpdateModelRoad {
  std::atomic<bool>* kevda_update_ability = nullptr;
  std::atomic<bool>* wait_for_ability_change = nullptr;
  std::atomic<bool>* notify_upgrade_failure = nullptr;
  // Raises ABILITY_CHANGED, which wakes the parked periodic plugin check.
  std::function<void()> notify_ability_changed;
  std::function<void(const update_tasks::UpgradeInfo& info)> emit_upgrade_event;
  // Tells the pages why a check ended without an answer.
  std::function<void(const std::string& error)> emit_check_failed;
  // Shows the text to the pages while failures are to be shown.
  std::function<void(const std::string& text)> notify_upgrade_failed;
  std::function<void(std::string_view code, bridge::AnalyticsParams params)>
      report;
  std::function<ShellResult<bool>(std::string_view model,
                                  uint32_t event,
                                  uint64_t token,
                                  bridge::BizModelCallback callback)>
      subscribe = bridge::subscribe_biz_model_event;
  std::shared_ptr<UpdateModelTexts> texts =
      std::make_shared<UpdateModelTexts>();
};

// What the pages hear of a failed check whose result names no error.
inline constexpr char kUnreadableCheckText[] =
    "the update service's answer could not be read";

// Why the model could not be initialised.
struct UpdaterError {
  enum class Kind { kInvalidInput, kPathResolution };
  Kind kind;
  std::string message;
  // "Invalid input: " or "Path resolution failed: ", then the message.
  std::string Display() const;
};

// "kUpdate" method 1 with {"cgi_url", "data_path" (the global database
// folder), "temp_path" (the application's temporary folder), "app_version"
// (the build's)}. An empty address or an unresolvable folder is an error;
// a failed call is logged and shown through notify_upgrade_failed only.
std::optional<UpdaterError> init_update_model(const UpdateModelRoad& road,
                                              const std::string& cgi_url);

// The five subscriptions, in order: check complete (1), download complete
// (4), progress (2), update complete (3), ability change (6), each under a
// fresh random id. A failed one clears KEVDA_UPDATE_ABILITY, is logged, and
// the next is still made.
void subscribe_update_model_events(
    const std::shared_ptr<const UpdateModelRoad>& road);

// Start-up's two update model steps: the initialisation (its error clears
// KEVDA_UPDATE_ABILITY and is logged) and the subscriptions.
void setup_update_model_road(const std::shared_ptr<const UpdateModelRoad>& road,
                             const std::string& cgi_url);

// The callbacks of the five events; `payload` is the event's text or the
// bridge's failure (which counts as an empty payload).
void on_check_update_result(const UpdateModelRoad& road,
                            const ShellResult<std::string>& payload);
void on_update_download_complete(const UpdateModelRoad& road,
                                 const ShellResult<std::string>& payload);
void on_update_progress(const ShellResult<std::string>& payload);
void on_update_result(const UpdateModelRoad& road,
                      const ShellResult<std::string>& payload);
void on_update_ability_change(const UpdateModelRoad& road,
                              const ShellResult<std::string>& payload);

// The value under `key` of the JSON text `payload`; null when the text is
// not JSON or has no such key.
base::json::JsonValue read_payload_field(std::string_view payload,
                                         std::string_view key);

// A fresh subscription id from the calling thread's generator.
uint64_t random_subscription_id();

}  // namespace tavelin::content
