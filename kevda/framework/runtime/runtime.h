// The process-wide runtime of kevda: prepared, started and shut down by the
// application layer, in that order, on one thread:
//
//   Runtime::PrepareRuntime(prepare);   // loopers, logger, network adapter
//   Runtime::StartupRuntime(startup);   // directories, hosts, long connection
//   kevda::InitConfig();
//   ...
//   Runtime::ShutdownRuntime();
//
// Everything else in kevda reaches the runtime through SharedInstance,
// PrepareConfig, StartupConfig and the service lookup (service.h).
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

struct RuntimeBuildConfig {
  std::string package_type;
  std::string branch;
  std::string commit_id;
  std::string build_job_id;
  std::string build_id;
  std::string build_no;
};

struct RuntimePrepareConfig {
  // Console output on, log encryption and compression off.
  bool log_debug_enable = false;
  int32_t log_level = 0;
  std::string log_dir;
  std::string log_prefix;
  RuntimeBuildConfig build_config;
};

struct RuntimeStartupConfig {
  std::string app_version;
  std::string channel;
  std::string app_bundle_id;
  // A release build never enables the developer mock layer.
  bool is_release_version = true;
  bool is_baseline = false;
  // Root of the data directories (data_dirs.h); the application layer passes
  // env_util::DefaultAppDirectory() on the desktop.
  std::string app_directory;
  std::string temp_directory;
  bool has_server_env = false;
  // 0 is production.
  int32_t server_env = 0;
};

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = default;
  Runtime& operator=(const Runtime&) = default;
  virtual ~Runtime() = default;

  virtual void Prepare(const RuntimePrepareConfig& config) = 0;
  virtual void Startup(const RuntimeStartupConfig& config) = 0;
  virtual void Shutdown() = 0;

  // Makes the runtime on the first call, then prepares it (again on a second
  // call).
  static void PrepareRuntime(const RuntimePrepareConfig& config);
  static void StartupRuntime(const RuntimeStartupConfig& config);
  // Shuts the runtime down, forgets it and then destroys it.
  static void ShutdownRuntime();
  // The runtime, or null (logged) before PrepareRuntime or after
  // ShutdownRuntime.
  static Runtime* SharedInstance();
  // The runtime's copies, or default records when there is no runtime.
  static const RuntimePrepareConfig& PrepareConfig();
  static const RuntimeStartupConfig& StartupConfig();
};

// Asks the core configuration service, when there is one, to fetch the
// application's core configuration. Called right after StartupRuntime.
void InitConfig();

// The libuv thread-pool size for a machine with `logical_cpus` processors:
// one more than the processors, kept within 6..15.
int ThreadPoolSizeFor(int logical_cpus);

}  // namespace kevda
