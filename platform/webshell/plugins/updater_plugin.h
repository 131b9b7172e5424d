// The updater plugin: pages check for a newer version of the application,
// download it and install it ("plugin:updater|<command>").
//
//   check {headers?, timeout?, target?} -> {available: false} when up to
//       date, else {rid, available, currentVersion, version, date, body,
//       rawJson}: the endpoints are asked in order for a release description
//   download {rid, onEvent?, headers?, timeout?}: fetches the package into
//       a file without a name (in the install root or install directory,
//       else the system's temporary folder; never into memory) and checks
//       its minisign signature; progress reaches the page callback `onEvent`
//       as {event: "Started", data: {contentLength}},
//       {event: "Progress", data: {chunkLength}}, {event: "Finished"}
//   install {rid}: installs the verified package into the installation
//       root, or places it into the install directory when there is none
//   download_and_install {rid, onEvent?, headers?, timeout?}: both
//
// A package whose signature does not verify against the current public
// key, or whose signed trusted comment names another version or file than
// the release offered (webshell/plugins/updater_release.h), is never
// installed: its download file has no name and goes when it is refused.
// Versions compare by semantic-version precedence, so a release newer only
// in build metadata is no update. Installing writes the package beside its
// final name and renames it into place; nothing downloaded is ever run.
// Updates belong to the web view that checked for them and are resources of
// the core plugins' table, released with "plugin:resources|close" {rid}; a
// download or install still running then ends without a result (nothing is
// installed after the close).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace webshell {

class App;
namespace plugins {
class ResourceTable;
}  // namespace plugins

struct UpdaterPluginOptions {
  // The running application's version (a semantic version).
  std::string current_version;
  // Addresses of the release description, asked in order.
  // "{{current_version}}",
  // "{{target}}" and "{{arch}}" in them are replaced. HTTPS only.
  std::vector<std::string> endpoints;
  // The Base64 of the minisign public-key file packages are signed with,
  // asked afresh at each check and download (the network settings may
  // change it while the application runs). Empty, or not set: checks and
  // downloads answer updater::kNoPublicKeyText.
  std::function<std::string()> public_key;
  // The root of an updatable installation (desktop/app_update/
  // update_install.h): install unpacks the verified package into it and
  // switches it to the new version. When empty, install only places the
  // verified package into `install_directory`.
  std::string install_root;
  // Where install places verified packages when there is no root.
  std::string install_directory;
  // The platform key of the release description's `platforms` is
  // "<target>-<arch>".
  std::string target = "linux";
  std::string arch;  // empty: the architecture this was built for
  // Larger packages end the download with an error.
  uint64_t max_package_bytes = 512u << 20;
  // The table of the pages' resources (RegisterCorePlugins answers it).
  // Required: without it nothing is registered.
  std::shared_ptr<plugins::ResourceTable> resources;
  // Lets endpoints and packages on 127.0.0.1 or localhost use plain http
  // (an update server on this machine); the shipped shell never sets it.
  bool allow_loopback_http = false;
};

// Registers the updater plugin's commands on `app` (main thread). Names
// already taken are left to their existing handlers.
void RegisterUpdaterPlugin(App& app, const UpdaterPluginOptions& options);

}  // namespace webshell
