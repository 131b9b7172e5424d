// The configuration built into the shell: identity, application, bundle and
// build settings and the plugins' configuration. Every value is fixed at
// build time (BuildShellConfig); the framework ignores what it has no use
// for, but the record carries it all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace tavelin::config {

struct WindowDeclaration {
  std::string label;
};

struct AssetProtocolConfig {
  bool enabled = false;
  // Globs of the files the protocol may serve; no effect while disabled.
  std::vector<std::string> scope;
};

struct SecurityConfig {
  enum class PagePattern { kPlain, kIsolation };

  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  // When true, the framework leaves the content-security policy of served
  // assets as it is instead of adding its own sources to it.
  bool disable_asset_csp_rewriting = false;
  PagePattern pattern = PagePattern::kPlain;
  // Capabilities named by the configuration itself (the built-in capability
  // and the run-time documents are not among them).
  std::vector<std::string> capabilities;
  // Extra response headers of served pages.
  std::optional<std::map<std::string, std::string>> headers;
  AssetProtocolConfig asset_protocol;
};

struct AppSettings {
  std::vector<WindowDeclaration> windows;
  // Every page gets the framework's page global, through which page code
  // reaches the command bridge.
  bool page_global = false;
  bool macos_private_api = false;
  bool gtk_application_id = false;
  std::optional<std::string> tray_icon;
  SecurityConfig security;
};

struct WebviewInstallMode {
  enum class Kind {
    kSkip,
    kDownloadBootstrapper,
    kEmbedBootstrapper,
    kOfflineInstaller,
    kFixedRuntime
  };
  Kind kind = Kind::kDownloadBootstrapper;
  bool silent = true;
  // kFixedRuntime only.
  std::optional<std::string> fixed_runtime_path;
};

struct WindowsBundleConfig {
  WebviewInstallMode webview_install_mode;
  bool allow_downgrades = true;
  std::optional<std::string> digest_algorithm;
  std::optional<std::string> certificate_thumbprint;
  std::optional<std::string> timestamp_url;
  bool timestamp_protocol = false;
  std::optional<std::string> sign_command;
  std::optional<base::json::JsonValue> wix;
  std::optional<base::json::JsonValue> nsis;
};

struct BundleConfig {
  bool active = false;
  // Empty: every installer kind of the platform.
  std::vector<std::string> targets;
  std::vector<std::string> icons;
  bool create_updater_artifacts = false;
  WindowsBundleConfig windows;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> license_file;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> file_associations;
  std::vector<std::string> external_programs;
};

struct BuildConfig {
  std::optional<std::string> runner;
  std::optional<std::string> dev_url;
  std::optional<std::string> frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
};

struct ShellConfig {
  std::string product_name;
  std::string main_program_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;
  AppSettings app;
  BundleConfig bundle;
  BuildConfig build;
  // Plugin name -> its configuration.
  std::map<std::string, base::json::JsonValue, std::less<>> plugins;
};

// The updater's release description: an HTTPS address on a static web host.
inline constexpr char kUpdaterEndpoint[] =
    "https://static.halvenor.com/static-json/updater.json";
ShellConfig BuildShellConfig();

}  // namespace tavelin::config
