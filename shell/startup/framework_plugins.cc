#include "startup/framework_plugins.h"

#include <filesystem>
#include <string>
#include <utility>

#include "auto_launch/auto_launch.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "config/shell_config.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "tavelin/build_info.h"
#include "webshell/app.h"
#include "webshell/plugins/autostart_plugin.h"
#include "webshell/plugins/clipboard_manager_plugin.h"
#include "webshell/plugins/clipboard_plugin.h"
#include "webshell/plugins/core_plugins.h"
#include "webshell/plugins/dialog_plugin.h"
#include "webshell/plugins/fs_plugin.h"
#include "webshell/plugins/global_shortcut_plugin.h"
#include "webshell/plugins/http_plugin.h"
#include "webshell/plugins/log_plugin.h"
#include "webshell/plugins/opener_plugin.h"
#include "webshell/plugins/os_plugin.h"
#include "webshell/plugins/updater_plugin.h"

namespace tavelin::startup {

void register_framework_plugins(
    webshell::App& app,
    std::shared_ptr<const webshell::CommandAuthorizer> authorizer) {
  webshell::CorePluginOptions core;
  core.app_name = config::BuildShellConfig().product_name;
  core.app_version = build_info::kAppVersion;
  std::shared_ptr<webshell::plugins::ResourceTable> resources =
      webshell::RegisterCorePlugins(app, core);

  webshell::UpdaterPluginOptions updater;
  updater.current_version = build_info::kAppVersion;
  updater.endpoints = {config::kUpdaterEndpoint};
  // The key comes with the network settings, which may change while the
  // application runs: it is asked for at each check and download.
  updater.public_key = [] {
    ShellResult<std::string> key =
        bridge::get_data_string("dkey_update_public_key");
    return key.ok() ? key.value() : std::string();
  };
  if (auto packages = path::resolve_app_dir(path::AppDirKind::kGlobalPackages);
      packages.ok()) {
    updater.install_directory =
        (std::filesystem::path(packages.value()) / "updates").string();
  } else {
    // Without a folder a check still works; an install then fails.
    log::shell_log(
        log::kWarn, "main",
        "updater without install folder: " + packages.error().Display());
  }
  updater.resources = resources;
  webshell::RegisterUpdaterPlugin(app, updater);

  webshell::RegisterClipboardManagerPlugin(app, resources);
  webshell::RegisterDialogPlugin(app);
  webshell::RegisterOsPlugin(app);
  webshell::FsPluginOptions fs;
  fs.authorizer = std::move(authorizer);
  fs.resources = resources;
  webshell::RegisterFsPlugin(app, fs);
  webshell::OpenerPluginOptions opener;
  // An address the opener's checks let go to the default application is
  // opened by the library's kOpenUrl, which hands it to the desktop's
  // handler and refuses what that handler must not see.
  opener.open_url_with_default = [](const std::string& url) {
    base::json::JsonValue args(base::json::kJsonObject);
    args.SetJsonObject("url", base::json::JsonValue(url));
    ShellResult<std::string> opened =
        bridge::biz_model_call_json("kOpenUrl", 1, args);
    if (!opened.ok())
      return webshell::InvokeResult::Error("url not opened: " + url);
    return webshell::InvokeResult::Ok();
  };
  webshell::RegisterOpenerPlugin(app, std::move(opener));
  webshell::RegisterHttpPlugin(app, webshell::HttpPluginOptions());
  webshell::RegisterClipboardPlugin(app);
  webshell::RegisterAutostartPlugin(app,
                                    auto_launch::auto_launch_service_options());
  webshell::RegisterGlobalShortcutPlugin(app);
  webshell::RegisterLogPlugin(app);
}

}  // namespace tavelin::startup
