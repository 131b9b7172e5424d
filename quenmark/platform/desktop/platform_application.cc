#include "quenmark/platform/desktop/platform_application.h"

#include <cctype>
#include <charconv>
#include <string>
#include <system_error>

#include "base/log/log_writer.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

namespace {

using base::variant::Variant;

// Release builds keep the log at the information level; debug builds also
// write the verbose lines.
#ifdef NDEBUG
constexpr int32_t kPrepareLogLevel = 6;
#else
constexpr int32_t kPrepareLogLevel = 7;
#endif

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
  // Most starts have no environment at all: that is the release one.
  if (text.empty())
    return 0;
  // Read as stoi would (leading blanks, an optional sign, the digits; what
  // follows them is ignored), without its exceptions.
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin)))
    ++begin;
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-')
    ++begin;
  int32_t env = 0;
  const std::from_chars_result read = std::from_chars(begin, end, env, 10);
  if (read.ec == std::errc()) {
    return env;
  }
  KLOG(3) << "dkey_env_type is not a valid number: "
          << (read.ec == std::errc::result_out_of_range ? "out of range"
                                                        : "no digits");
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
