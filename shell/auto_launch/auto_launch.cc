/*
 * Keeps the desktop's start entry, the stored choice and the process's own arguments in step.
 * Set-up publishes one service object in g_service, copies the service's state into the store, and
 * rewrites an entry that lacks the launch argument. set_auto_launch works through that object and
 * reports failure until set-up has run. Where store and service differ at set-up, the service
 * wins.
 */
#include "auto_launch/auto_launch.h"

#include <strings.h>
#include <atomic>
#include <fstream>
#include <optional>

#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "config/shell_config.h"
#include "content/web_db.h"
#include "log/shell_log.h"
#include "log/shell_panic.h"
#include "webshell/app.h"

namespace tavelin::auto_launch {
namespace {

constexpr char kLogFile[] = "auto_launch/auto_launch";
constexpr char kConfigKey[] = "enable_auto_launch";
// The same text is written into the entry, searched for in the entry and compared with the
// process's arguments. Changing it makes set-up rewrite the entries that exist already.
constexpr char kAutolaunchArg[] = "--autolaunch";

// Filled once by the set-up step and kept for the process: the commands run
// on other threads and may outlive any owner.
std::atomic<const webshell::Autostart*> g_service{nullptr};

// Also the stored form of the choice, so "true" must stay a spelling that get_auto_launch_config
// accepts.
const char* Text(bool flag) {
  return flag ? "true" : "false";
}

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}

// The kernel ends each argument with a NUL, so "tavelin\0--autolaunch\0" yields two elements and
// no empty third. A file that cannot be opened yields an empty list, which counts as a normal
// start.
std::vector<std::string> ProcessArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(file, arg, '\0'))
    args.push_back(arg);
  return args;
}

}  // namespace

webshell::AutostartPluginOptions auto_launch_service_options() {
  webshell::AutostartPluginOptions options;
  options.app_name = config::BuildShellConfig().product_name;
  options.args = {kAutolaunchArg, "--hidden"};
  return options;
}

bool has_autolaunch_argument(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == kAutolaunchArg)
      return true;
  }
  return false;
}

bool is_auto_launch() {
  return has_autolaunch_argument(ProcessArguments());
}

bool should_hide_main_on_autolaunch() {
  // Both values are fetched before they are combined, so the log shows the switch even on a normal
  // start.
  const bool autolaunch = is_auto_launch();
  const bool hide_switch = bridge::launch_ability_switch_enabled();
  Info(std::string("是否是开机启动 ") + Text(autolaunch) + ", 后台能力开关 " +
       Text(hide_switch));
  return autolaunch && hide_switch;
}

void enable_auto_launch_config(bool enable) {
  const char* value = Text(enable);
  ShellResult<content::LockedStore> store = content::lock_global_kv_store();
  // A store that cannot be locked and a write that fails both end up in this one result, so a
  // single branch below logs either.
  ShellResult<void> stored =
      store ? (*store.value())->set(kConfigKey, value) : store.error();
  if (stored) {
    Info(std::string("Auto-launch config updated to: ") + value);
  } else {
    log::shell_log(
        log::kError, kLogFile,
        "Failed to set auto-launch config: " + stored.error().Display());
  }
}

bool get_auto_launch_config() {
  ShellResult<std::string> value = content::global_kv_get(kConfigKey);
  if (!value) {
    log::shell_log(log::kWarn, kLogFile,
                   "Error: " + value.error().Display() + ", using default");
    return false;
  }
  // Handled apart only for its log line; the comparison below would answer false for empty text as
  // well.
  if (value.value().empty()) {
    log::shell_log(log::kDebug, kLogFile, "Auto-launch config is empty");
    return false;
  }
  return strcasecmp(value.value().c_str(), "true") == 0;
}

bool set_auto_launch(bool enable) {
  const webshell::Autostart* service = g_service.load();
  if (!service)
    return false;
  // Returns before the entry or the stored choice is touched, so this function cannot refresh an
  // entry that is already enabled.
  if (service->IsEnabled() == enable) {
    Info(std::string("auto launch config is already ") + Text(enable) +
         ", no need to update");
    return true;
  }
  std::string error;
  const bool changed =
      enable ? service->Enable(&error) : service->Disable(&error);
  if (!changed) {
    log::shell_log(log::kError, kLogFile, "Operation failed: " + error);
    enable_auto_launch_config(false);
    Info("set_auto_launch failed, set config to false");
    return false;
  }
  enable_auto_launch_config(enable);
  // The service is asked again: an Enable that reports success while IsEnabled() still says false
  // makes the function return false.
  const bool result = service->IsEnabled();
  Info(std::string("enable autostart ") + Text(enable) +
       ", result: " + Text(result));
  return result == enable;
}

void setup_auto_launch(webshell::App& app) {
  const webshell::AutostartPluginOptions options =
      auto_launch_service_options();
  const webshell::Autostart* expected = nullptr;
  auto* service = new webshell::Autostart(app.options().identifier, options);
  // The exchange succeeds only while the slot is null, so one service at most is ever published; a
  // losing object is deleted here.
  if (!g_service.compare_exchange_strong(expected, service)) {
    delete service;
    shell_panic("app handle init failed");
  }

  // Used for the log only; the choice is overwritten below whether or not the key exists.
  ShellResult<bool> exists = content::global_kv_contains(kConfigKey);
  if (!exists) {
    log::shell_log(
        log::kError, kLogFile,
        "check auto launch config failed, " + exists.error().Display());
  }
  const bool current = service->IsEnabled();
  Info(std::string("setup, is_auto_launch_config_exist ") +
       Text(exists && exists.value()) + ", current_config " + Text(current));
  enable_auto_launch_config(current);

  // No value means there is no entry to repair. Otherwise the argument may stand anywhere in the
  // line, quoted or not.
  std::optional<std::string> exec = service->ReadExecLine();
  if (!exec) {
    Info("注册表或plist中未找到 " + options.app_name + " 的启动项");
  } else if (exec->find(kAutolaunchArg) != std::string::npos) {
    Info("注册表或plist中已包含 --autolaunch 参数");
  } else {
    // An entry of an older version: written again with today's arguments.
    set_auto_launch(false);
    // The disable above has to come first: with the entry still in place this call would find the
    // service enabled and return without writing.
    set_auto_launch(true);
  }
  Info("Registry updated successfully");

  const bool autolaunch = is_auto_launch();
  const bool hide_switch = bridge::launch_ability_switch_enabled();
  Info(std::string("[get switch] AUTO_LANCH_HIDE_MAIN_SWITCH: ") +
       Text(hide_switch));
  bridge::report_analytics_event(
      0, "auto_launched",
      {{"MV60", autolaunch ? "1" : "0"}, {"MV58", hide_switch ? "1" : "0"}});
}

}  // namespace tavelin::auto_launch
