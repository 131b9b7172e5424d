#include "config/shell_config.h"
#include "tavelin/build_info.h"

namespace tavelin::config {

namespace {

using base::json::JsonValue;

JsonValue UpdaterConfig() {
  JsonValue updater(base::json::kJsonObject);
  // Not read by the updater, which skips keys it does not know.
  updater.SetJsonObject("dialog", false);
  JsonValue endpoints(base::json::kJsonArray);
  endpoints.AddaJsonObject(kUpdaterEndpoint);
  updater.SetJsonObject("endpoints", std::move(endpoints));
  JsonValue windows(base::json::kJsonObject);
  windows.SetJsonObject("installMode", "passive");
  updater.SetJsonObject("windows", std::move(windows));
  return updater;
}

}  // namespace

ShellConfig BuildShellConfig() {
  ShellConfig config;
  config.product_name = "Tavelin";
  config.main_program_name = "tavelin";
  config.version = tavelin::build_info::kAppVersion;
  config.identifier = "com.halvenor.tavelin";

  // Every window is created by code; none is declared here.
  config.app.page_global = true;
  config.app.macos_private_api = true;
  config.app.gtk_application_id = false;
  config.app.security.asset_protocol.enabled = false;
  config.app.security.asset_protocol.scope = {"**/*"};

  config.bundle.active = true;
  config.bundle.icons = {"assets/icons/tavelin.png", "assets/icons/icon.icns",
                         "assets/icons/icon.ico"};
  config.bundle.create_updater_artifacts = false;
  // The installer fetches the web-view runtime through a downloaded
  // bootstrapper; with no fixed runtime folder the start-up sets none.
  config.bundle.windows.webview_install_mode = {
      WebviewInstallMode::Kind::kDownloadBootstrapper, true, std::nullopt};
  config.bundle.windows.allow_downgrades = true;

  config.plugins.emplace("updater", UpdaterConfig());
  return config;
}

}  // namespace tavelin::config
