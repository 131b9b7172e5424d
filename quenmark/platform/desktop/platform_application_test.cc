/*
 * Checks how the shell's data strings turn into the prepare and startup records, and that the
 * runtime takes them over. Two table tests call the converting functions directly, without
 * starting a runtime. The last test sends both records through Application and reads the values
 * back from kevda's process-wide configuration. There the order matters: the XDG variables are set
 * before any directory is asked for, then come prepare, startup and shutdown.
 */
#include "quenmark/platform/desktop/platform_application.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/net/dns/dns_resolver.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/application.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "util/scoped_env_for_test.h"

namespace tv {
namespace {

using base::variant::Variant;

using ScopedEnv = util::ScopedEnvForTest;

// Zero alone does not tell a failure from a real value, so each row also states whether a line is
// logged. "  12ab" gives 12 silently, while "+-1" has no digits after its sign and 99999999999
// exceeds an int32, so both give 0 with a line.
TEST(PlatformApplicationTest, ServerEnvironmentIsReadLikeStoi) {
  kevda::test::LogCaptureForTest log;
  const struct {
    const char* text;
    int32_t env;
    bool logged;
  } cases[] = {
      {"", 0, true},         {"abc", 0, true},         {"   ", 0, true},
      {"\t7", 7, false},     {"+-1", 0, true},         {"-", 0, true},
      {"  12ab", 12, false}, {"99999999999", 0, true}, {"-3", -3, false},
      {"2", 2, false},       {"+1", 1, false},
  };
  // The log adds up over the rows, so each row is judged by the growth since the one before.
  size_t lines = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ParseServerEnv(c.text), c.env) << c.text;
    size_t now = log.Count("dkey_env_type is not a valid number: ");
    EXPECT_EQ(now - lines, c.logged ? 1u : 0u) << c.text;
    lines = now;
  }
}

// The comparison is exact: "True", "1" and "true " with its trailing blank all leave developer
// tools off, which makes the version a release one.
TEST(PlatformApplicationTest, FlagsFollowTheExactTexts) {
  kevda::test::LogCaptureForTest log;
  const struct {
    const char* devtools;
    const char* baseline;
    bool debug;
    bool baseline_on;
  } cases[] = {
      {"true", "1", true, true},   {"True", "01", false, false},
      {"1", "true", false, false}, {"", "", false, false},
      {"true ", "1", false, true},
  };
  for (const auto& c : cases) {
    // A new store for each row keeps strings from carrying over.
    DesktopConfigImpl store;
    store.SetDataString("dkey_has_devtools", c.devtools);
    store.SetDataString("dkey_baseline", c.baseline);
    Variant prepare = MakePrepareRecord(store);
    Variant startup = MakeStartupRecord(store, "");
    EXPECT_EQ(prepare.Get("log_config").GetBoolean("log_debug_enable"), c.debug)
        << c.devtools;
    EXPECT_EQ(startup.Get("app_config").GetBoolean("is_release_version"),
              !c.debug)
        << c.devtools;
    EXPECT_EQ(startup.Get("app_config").GetBoolean("is_baseline"),
              c.baseline_on)
        << c.baseline;
  }
}

// From the shell's data strings to a running kevda and back, with the data
// directories in a temporary XDG tree.
TEST(PlatformApplicationTest, DataStringsStartAndStopTheRealRuntime) {
  kevda::test::LogCaptureForTest log(/*start=*/false);
  // The log object is declared first and so destroyed last: its temporary tree still exists when
  // the variables are restored.
  ScopedEnv data_home("XDG_DATA_HOME", log.temp().Path("data"));
  ScopedEnv config_home("XDG_CONFIG_HOME", log.temp().Path("config"));
  ScopedEnv cache_home("XDG_CACHE_HOME", log.temp().Path("cache"));
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", log.temp().Path("run"));
  const std::string root = kevda::env_util::DefaultAppDirectory();
  const std::string temp = kevda::env_util::DefaultTempDirectory();
  // Stops the test before the runtime creates anything, should the root lie outside the temporary
  // tree.
  ASSERT_EQ(root, log.temp().Path("data") + "/com.halvenor.tavelin");

  DesktopConfigImpl store;
  const std::pair<const char*, std::string> strings[] = {
      {"dkey_has_devtools", "false"},
      {"dkey_root_data_dir", root},
      {"dkey_temp_dir", temp},
      {"dkey_channel_id", "beta"},
      {"dkey_vorn_branch", "release/2.1"},
      {"dkey_vorn_repo_commit", "0123456789abcdef0123456789abcdef01234567"},
      {"dkey_app_full_version", "2.1.0.7"},
      {"dkey_baseline", "1"},
      {"dkey_package_type", "full"},
      {"dkey_env_type", "3"},
  };
  for (const auto& [key, value] : strings)
    store.SetDataString(key, value);

  // The module runtime keeps a pointer to the bindings, so they are declared first and outlive it.
  ModelBindings bindings;
  AppModuleRuntime modules(&bindings);
  // Each step uses a new Application object; what links the steps is the runtime's own state and,
  // from startup on, `modules`.
  Application().Prepare(MakePrepareRecord(store));
  const kevda::RuntimePrepareConfig& prepared = kevda::Runtime::PrepareConfig();
  EXPECT_EQ(prepared.log_level, 7);
  EXPECT_FALSE(prepared.log_debug_enable);
  // Not a string of the table: the store derives it from the data root.
  EXPECT_EQ(prepared.log_dir, root + "/Global/Logs/");
  EXPECT_EQ(prepared.log_prefix, "tavelin");
  EXPECT_EQ(prepared.build_config.package_type, "full");
  EXPECT_EQ(prepared.build_config.branch, "release/2.1");
  EXPECT_EQ(prepared.build_config.commit_id,
            "0123456789abcdef0123456789abcdef01234567");
  // The prepare record has no such entry, so the field stays empty.
  EXPECT_EQ(prepared.build_config.build_job_id, "");

  Application(&modules).Startup(MakeStartupRecord(store, temp));
  const kevda::RuntimeStartupConfig& started = kevda::Runtime::StartupConfig();
  EXPECT_EQ(started.app_version, "2.1.0.7");
  EXPECT_EQ(started.channel, "beta");
  EXPECT_EQ(started.app_bundle_id, "");
  EXPECT_TRUE(started.is_release_version);
  EXPECT_TRUE(started.is_baseline);
  EXPECT_EQ(started.app_directory, root);
  EXPECT_EQ(started.temp_directory, temp);
  EXPECT_TRUE(started.has_server_env);
  EXPECT_EQ(started.server_env, 3);
  // kevda's data directories live below the XDG data root.
  EXPECT_EQ(kevda::GetGlobalDirPath().rfind(root, 0), 0u)
      << kevda::GetGlobalDirPath();
  EXPECT_TRUE(std::filesystem::is_directory(root + "/Global/Logs"));
  // The provider is fetched on the main looper while the runtime is up; after shutdown it must be
  // null.
  EXPECT_NE(
      CallOnMainLooper<kevda::ModelProvider*>(
          FROM_HERE, [&] { return modules.GetBizModelProvider(); }, nullptr),
      nullptr);

  Application(&modules).Shutdown();
  EXPECT_EQ(modules.GetBizModelProvider(), nullptr);
  EXPECT_EQ(kevda::Runtime::PrepareConfig().log_prefix, "");
  // The resolver is global to the process, so it is cleared for the tests that follow.
  base::net::DnsResolver::SetGlobal(nullptr);
}

}  // namespace
}  // namespace tv
