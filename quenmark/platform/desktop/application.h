// The thin layer between the library's start-up and kevda's runtime: turns
// the prepare and start-up records (parsed JSON) into kevda's configuration
// records, prepares, starts and shuts the runtime down, installs the
// process-wide DNS resolver, starts the configuration fetch and sets up the
// application module runtime with the models that must exist from the start.
//
// The start-up makes a fresh Application for each of its three calls; the
// state these calls change (kevda's runtime, the global resolver, the module
// runtime) lives elsewhere. Runs on the thread that starts the library, one
// call at a time, in the order Prepare, Startup, Shutdown.
//
// Records:
//   prepare: {"log_config": {"log_debug_enable", "log_level", "log_dir",
//             "log_prefix"},
//             "build_config": {"package_type", "branch", "commit_id",
//             "build_job_id", "build_id", "build_no"}}
//   startup: {"app_config": {"app_version", "channel", "app_bundle_id",
//             "is_release_version", "is_baseline"},
//             "dir_config": {"app_directory", "temp_directory"},
//             "net_config": {"server_env"},
//             "app_module_config": {"res_dir"}}
#pragma once

#include <cstdint>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/runtime.h"

namespace tv {

class AppModuleRuntime;

class Application {
 public:
  // `module_runtime` (not owned): null means the one CurrentAppModuleRuntime
  // answers (the process-wide one unless a test host put its own in place).
  explicit Application(AppModuleRuntime* module_runtime = nullptr);

  // Fills RuntimePrepareConfig and prepares kevda's runtime.
  void Prepare(const base::variant::Variant& prepare);
  // Fills RuntimeStartupConfig, starts kevda's runtime, installs the DNS
  // resolver (mode 4), starts the configuration fetch and sets up the module
  // runtime.
  void Startup(const base::variant::Variant& startup);
  // Ends the module runtime, then kevda's runtime.
  void Shutdown();

  // One log line with the environment flags of the started runtime.
  void PrintEnv();

  // Installs the base library's global resolver for `mode`:
  //   1  scheduler(HTTP DNS, local), behind the static and cached layers
  //   2  scheduler(local, HTTP DNS), behind the cached layer
  //   3  local, behind the static and cached layers
  //   4  kevda's multiple resolver {1: local, 2: HTTP DNS}, bare
  //   other: logged, then as 3.
  // Nothing is installed when `mode` is the mode installed last by this
  // object. While kevda has no HTTP DNS resolver, modes 1, 2 and 4 install
  // the form of mode 3.
  void SetHttpDnsMode(int32_t mode);
  int32_t http_dns_mode() const { return http_dns_mode_; }

  // Inits the module runtime with "res_dir" and creates the models that must
  // exist from the start; models not built yet are logged and skipped.
  void InitAppModuleRuntime(const base::variant::Variant& app_module_config);

  // The records as the runtime receives them. The build fields stay empty
  // when "build_config" is missing or null. A missing "is_release_version"
  // counts as a release build.
  static kevda::RuntimePrepareConfig MakePrepareConfig(
      const base::variant::Variant& prepare);
  static kevda::RuntimeStartupConfig MakeStartupConfig(
      const base::variant::Variant& startup);

 private:
  AppModuleRuntime* module_runtime();

  AppModuleRuntime* module_runtime_;
  int32_t http_dns_mode_ = 3;
};

}  // namespace tv
