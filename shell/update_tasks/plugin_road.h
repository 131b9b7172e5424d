// The shell's own update road: the upgrade-info address is asked through
// the updater component, and a newer version is either announced to the
// pages or downloaded, verified, installed and relaunched.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update_tasks/updater_state.h"
#include "webshell/updater.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}  // namespace tavelin::appstate

namespace tavelin::update_tasks {

using ReportParams = std::vector<std::pair<std::string, std::string>>;

// How long the upgrade-info query may take: a service that takes the
// request and never answers ends the check with its failure, not a page
// that waits for ever. The package's download is not bound by it.
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout =
    std::chrono::seconds(30);

// What the road works with; the shell's own unless a test says otherwise.
struct PluginRoadEnv {
  std::string app_name = "tavelin";
  std::string current_version;
  // Read at each run: the network settings may change it.
  std::function<std::string()> public_key;
  std::function<void(std::string_view code, ReportParams params)> report;
  std::function<void(const UpgradeInfo& info)> emit;
  // After a successful install and relaunch: the orderly exit.
  std::function<void()> exit_hook;
  std::chrono::milliseconds check_timeout = kUpdateCheckTimeout;
  // Tests only.
  std::optional<std::string> exe_path;
  std::optional<std::vector<std::string>> process_args;
  // Update servers on 127.0.0.1 or localhost may use plain http (the
  // updater's Config); the shipped shell never sets it.
  bool allow_loopback_http = false;
};

// The shell's: the running version, the data string
// "dkey_update_public_key", analytics on the main thread, the page event
// and the application's exit with code 0.
PluginRoadEnv shell_plugin_road_env(webshell::App& app);

// One run against `address` (the upgrade-info query): reports and logs on
// its own and answers the error it ended with (the caller tells the pages
// of it). The pages hear of a found version, or that there is none. With
// `execute` (or a policy of "3") a newer version is installed; on success the
// exit hook has run. `canceled` ends the run at its next request without a
// further report.
std::optional<webshell::updater::Error> check_update_by_plugin(
    const PluginRoadEnv& env,
    const std::string& address,
    bool execute,
    const std::function<bool()>& canceled = {});

// The periodic check: a run while the update model road is unusable, then
// `pause`, then (while WAIT_FOR_ABILITY_CHANGE) a wait for ABILITY_CHANGED;
// for ever, or until `keep_going` answers false (tests).
void plugin_update_check_loop(
    const PluginRoadEnv& env,
    const std::function<std::string()>& address,
    std::chrono::milliseconds pause = std::chrono::hours(8),
    const std::function<bool()>& keep_going = {});

inline constexpr char kNoUpdateServiceText[] =
    "no update service is configured";

// Start-up: fills the update tasks' seam with this road and starts the
// periodic check on a thread of its own. Without a published web service
// origin ("dkey_ow_env") nothing is asked: every check answers
// kNoUpdateServiceText.
void setup_plugin_road(webshell::App& app, appstate::AppState& state);

// The periodic check on a thread of its own (named kPeriodicThreadName),
// unless one runs already; setup_plugin_road starts the shell's.
inline constexpr char kPeriodicThreadName[] = "update-check";
void start_periodic_update_check(
    PluginRoadEnv env,
    std::string address,
    std::chrono::milliseconds pause = std::chrono::hours(8));
// The exit: ends the periodic check (a running check at its next request)
// and joins its thread. The road's commands stay usable.
void stop_plugin_road();

}  // namespace tavelin::update_tasks
