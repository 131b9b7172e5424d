#include "update_tasks/plugin_road.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "appstate/app_state.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "content/updater.h"
#include "log/shell_log.h"
#include "tavelin/build_info.h"
#include "update_tasks/update_tasks.h"
#include "util/thread_name.h"
#include "webshell/app.h"

namespace tavelin::update_tasks {
namespace {

using webshell::updater::Error;
using webshell::updater::ErrorKind;

constexpr char kLogFile[] = "updater";

void Info(const std::string& text) {
  log::shell_log(log::kInfo, kLogFile, text);
}

// The periodic check's thread and the exit's request that it end: the
// process joins it before the library stack goes, so that no check is left
// running into a library (or an application) that has gone, nor still
// starting or ending threads while the process ends.
struct PeriodicCheck {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::thread thread;
};

PeriodicCheck& Periodic() {
  // Never destroyed: the exit's static destructors must not meet a thread
  // object that is still joinable.
  static PeriodicCheck* periodic = new PeriodicCheck;
  return *periodic;
}

bool Stopping() {
  PeriodicCheck& periodic = Periodic();
  std::lock_guard<std::mutex> lock(periodic.mutex);
  return periodic.stopping;
}

// A JSON string's text; any other value gives the empty text.
std::string TextOf(const base::json::JsonValue& value) {
  return value.IsString() ? value.AsString() : std::string();
}

}  // namespace

PluginRoadEnv shell_plugin_road_env(webshell::App& app) {
  PluginRoadEnv env;
  env.current_version = build_info::kAppVersion;
  env.public_key = [] {
    ShellResult<std::string> key =
        bridge::get_data_string("dkey_update_public_key");
    return key.ok() ? key.value() : std::string();
  };
  env.report = [](std::string_view code, ReportParams params) {
    bridge::report_analytics_event_on_main(code, std::move(params));
  };
  env.emit = [](const UpgradeInfo& info) { emit_upgrade_event(info, false); };
  webshell::App* target = &app;
  env.exit_hook = [target] { target->Exit(0); };
  return env;
}

std::optional<Error> check_update_by_plugin(
    const PluginRoadEnv& env,
    const std::string& address,
    bool execute,
    const std::function<bool()>& canceled) {
  auto aborted = [&] { return canceled && canceled(); };
  Info("request url" + address);
  ReportParams params = {{"MV501", execute ? "true" : "false"},
                         {"MV505", road_marker()}};
  env.report("check_update", params);
  Info("check update by the shell's own updater");

  webshell::updater::Config config;
  config.pubkey = env.public_key ? env.public_key() : std::string();
  config.allow_loopback_http = env.allow_loopback_http;
  webshell::updater::UpdaterBuilder builder(env.app_name, env.current_version,
                                            config);
  if (std::optional<Error> error = builder.SetEndpoints({address}))
    return error;
  if (env.exe_path)
    builder.SetExecutablePath(*env.exe_path);
  if (env.process_args)
    builder.SetProcessArgs(*env.process_args);
  builder.SetExitHook(env.exit_hook);
  builder.SetTimeoutMs(static_cast<uint64_t>(env.check_timeout.count()));
  webshell::updater::Outcome<webshell::updater::Updater> built =
      builder.Build();
  if (!built.ok())
    return built.error;

  auto found = built.value->Check(canceled);
  if (aborted())
    return Error::Make(ErrorKind::kHttpRequest, "aborted");
  if (!found.ok()) {
    params.emplace_back("MV504", found.error->Display());
    env.report("check_update_failed", params);
    Info("check update failed: " + found.error->Display());
    return found.error;
  }
  if (!found.value->has_value()) {
    env.report("check_update", params);
    // The pages hear that there is none, as after a failed check: a page
    // that asked would otherwise wait for an answer that never comes.
    env.emit(UpgradeInfo());
    return std::nullopt;
  }
  webshell::updater::UpdateRecord record = found.value->value();
  // The package may take far longer than the query: its download ends on
  // the user's cancel or the transfer's own failure, not on the check's
  // time-out.
  record.timeout_ms = 0;
  Info("current version" + record.current_version + ", target version" +
       record.version + ", return json" + record.raw_json.ToCompactString());
  env.report("check_update_success", params);

  const base::json::JsonValue& raw = record.raw_json;
  if (!raw.IsObject() || !raw.Contain("upgrade_policy")) {
    log::shell_log(log::kError, kLogFile,
                   "Failed to parse upgrade_policy from raw json");
    return Error::Make(ErrorKind::kIo, "Failed to parse");
  }
  const std::string policy = TextOf(raw["upgrade_policy"]);
  // Absent texts are shown as empty ones: the announcement still carries
  // the version.
  UpgradeInfo info;
  info.update_policy = policy;
  info.version = record.version;
  info.main_description = TextOf(raw["description"]);
  info.description = TextOf(raw["sub_description"]);

  if (execute || policy == "3") {
    params.emplace_back("MV502", policy);
    params.emplace_back("MV503", record.version);
    env.report("start_download_update", params);
    Info("execute download and install");
    auto fail = [&](const Error& error) {
      params.emplace_back("MV504", error.Display());
      env.report("download_update_failed", params);
      Info("update download failed: " + error.Display());
      return error;
    };
    auto package = record.Download(
        {},
        [&] {
          Info("download finished");
          env.report("download_success", params);
        },
        canceled);
    if (aborted())
      return Error::Make(ErrorKind::kHttpRequest, "aborted");
    if (!package.ok())
      return fail(*package.error);
    // The process leaves only once the new version is in place and
    // started; any failure leaves this one running.
    if (std::optional<Error> error = record.Install(*package.value))
      return fail(*error);
    return std::nullopt;
  }

  env.emit(info);
  params.emplace_back("MV502", policy);
  params.emplace_back("MV503", record.version);
  env.report("trigger_update_event", params);
  return std::nullopt;
}

void plugin_update_check_loop(const PluginRoadEnv& env,
                              const std::function<std::string()>& address,
                              std::chrono::milliseconds pause,
                              const std::function<bool()>& keep_going) {
  UpdaterState& state = UpdaterState::Get();
  // Built once: every cycle asks the same address.
  const std::string url = address();
  PeriodicCheck& periodic = Periodic();
  while ((!keep_going || keep_going()) && !Stopping()) {
    if (!state.kevda_update_ability.load()) {
      if (std::optional<Error> error =
              check_update_by_plugin(env, url, false, &Stopping)) {
        log::shell_log(log::kError, kLogFile,
                       "check update failed: " + error->Debug());
      } else {
        Info("check update finished");
      }
    }
    {
      std::unique_lock<std::mutex> lock(periodic.mutex);
      periodic.changed.wait_for(lock, pause, [&] { return periodic.stopping; });
    }
    // The exit's stop notifies the permit as well.
    if (!Stopping() && state.wait_for_ability_change.load())
      state.ability_changed.Wait();
  }
}

namespace {

// The upgrade-info query of this installation, or empty while the library
// names no web service.
std::string QueryAddress(appstate::AppState& state) {
  content::UpgradeQueryInputs inputs = content::upgrade_query_inputs(state);
  if (inputs.ow_env.empty())
    return std::string();
  return content::build_upgrade_query_url(inputs);
}

}  // namespace

void setup_plugin_road(webshell::App& app, appstate::AppState& state) {
  appstate::AppState* shell_state = &state;
  UpdaterSeam seam;
  seam.check_update_by_plugin =
      [shell_state](webshell::App& target, bool install,
                    const Canceled& canceled) -> std::optional<CheckFailure> {
    // Each command asks with a fresh address (and nonce).
    const std::string address = QueryAddress(*shell_state);
    if (address.empty())
      return CheckFailure(kNoUpdateServiceText);
    std::optional<Error> error = check_update_by_plugin(
        shell_plugin_road_env(target), address, install, canceled);
    if (error)
      return CheckFailure(error->Display(), error->Debug());
    return std::nullopt;
  };
  seam.notify_upgrade_failed = [](const std::string& text) {
    notify_upgrade_failed(text);
  };
  seam.notify_check_failed = [](const std::string& text) {
    emit_check_failed(text, false);
  };
  set_updater_seam(std::move(seam));

  const std::string address = QueryAddress(state);
  if (address.empty()) {
    Info(std::string("periodic update check off: ") + kNoUpdateServiceText);
    return;
  }
  start_periodic_update_check(shell_plugin_road_env(app), address);
}

void start_periodic_update_check(PluginRoadEnv env,
                                 std::string address,
                                 std::chrono::milliseconds pause) {
  // Sleeps between its checks until the exit stops it.
  PeriodicCheck& periodic = Periodic();
  std::lock_guard<std::mutex> lock(periodic.mutex);
  if (periodic.thread.joinable()) {
    Info("periodic update check already runs");
    return;
  }
  periodic.stopping = false;
  periodic.thread =
      std::thread([env = std::move(env), address = std::move(address), pause] {
        util::set_current_thread_name(kPeriodicThreadName);
        plugin_update_check_loop(
            env, [&address] { return address; }, pause);
      });
}

void stop_plugin_road() {
  PeriodicCheck& periodic = Periodic();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(periodic.mutex);
    periodic.stopping = true;
    thread = std::move(periodic.thread);
  }
  periodic.changed.notify_all();
  if (thread.joinable()) {
    // A loop parked on the ability's change wakes to see the stop.
    UpdaterState::Get().ability_changed.Notify();
    thread.join();
    Info("periodic update check stopped");
  }
  // A later start in the same process (tests) checks again.
  std::lock_guard<std::mutex> lock(periodic.mutex);
  periodic.stopping = false;
}

}  // namespace tavelin::update_tasks
