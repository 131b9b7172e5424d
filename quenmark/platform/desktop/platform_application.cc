#include "quenmark/platform/desktop/platform_application.h"

#include <exception>
#include <string>

#include "base/log/log_writer.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

namespace {

using base::variant::Variant;

// Every build writes the debug lines too: the files are what support reads
// after a user's report, whatever the build.
constexpr int32_t kPrepareLogLevel = 7;

bool HasDevtools(DesktopConfig& config) {
  return config.GetDataString("dkey_has_devtools") == "true";
}

}  // namespace

Variant MakePrepareRecord(DesktopConfig& config) {
  Variant log;
  log.Set("log_debug_enable", Variant(HasDevtools(config)));
  log.Set("log_level", Variant(kPrepareLogLevel));
  log.Set("log_dir", Variant(config.GetLogDir()));
  log.Set("log_prefix", Variant("tavelin"));
  Variant build;
  build.Set("package_type", Variant(config.GetDataString("dkey_package_type")));
  build.Set("branch", Variant(config.GetDataString("dkey_vorn_branch")));
  build.Set("commit_id",
            Variant(config.GetDataString("dkey_vorn_repo_commit")));
  Variant record;
  record.Set("log_config", std::move(log));
  record.Set("build_config", std::move(build));
  return record;
}

int32_t ParseServerEnv(const std::string& text) {
  // Read exactly as stoi reads it (leading blanks, an optional sign, the
  // digits; what follows them is ignored). No value at all is not a number
  // either, so it is logged like any other text without one.
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::exception& e) {
    KLOG(3) << "dkey_env_type is not a valid number: " << e.what();
  }
  return 0;
}

Variant MakeStartupRecord(DesktopConfig& config, const std::string& res_dir) {
  Variant app;
  app.Set("app_version",
          Variant(config.GetDataString("dkey_app_full_version")));
  app.Set("channel", Variant(config.GetDataString("dkey_channel_id")));
  app.Set("is_release_version", Variant(!HasDevtools(config)));
  app.Set("app_bundle_id", Variant(""));
  app.Set("is_baseline", Variant(config.GetDataString("dkey_baseline") == "1"));
  Variant dir;
  dir.Set("app_directory", Variant(config.GetDataString("dkey_root_data_dir")));
  dir.Set("temp_directory", Variant(config.GetDataString("dkey_temp_dir")));
  Variant net;
  net.Set("server_env",
          Variant(ParseServerEnv(config.GetDataString("dkey_env_type"))));
  Variant module;
  module.Set("res_dir", Variant(res_dir));
  Variant record;
  record.Set("app_config", std::move(app));
  record.Set("dir_config", std::move(dir));
  record.Set("net_config", std::move(net));
  record.Set("app_module_config", std::move(module));
  return record;
}

}  // namespace tv
