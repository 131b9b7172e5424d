// Binding the library: refusals, the data strings it writes, and where the
// shell's lines go before and after it. Each case binds in a child process.
#include "bridge/kevda_functions.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <thread>

#include "bridge/bridge_test_support.h"
#include "bridge/mod.h"
#include "log/shell_log.h"

namespace tavelin::bridge {
namespace {

using testing::LinesWith;
using testing::PrivateTree;
using testing::RunInChildProcess;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(BindKevdaTest, RefusedLibrariesLeaveTheTableUnbound) {
  struct Case {
    const char* library;
    ShellError::Kind kind;
    const char* error_prefix;
    const char* console;  // the level-5 line's text, or null
  };
  const Case cases[] = {
      // The search path or working directory would choose the code.
      {"libquenmark.so", ShellError::Kind::kInvalidParamWithNameValue,
       "Invalid param, library_path: libquenmark.so",
       "load library libquenmark.so failed, error:"},
      {"./libquenmark.so", ShellError::Kind::kInvalidParamWithNameValue,
       "Invalid param, library_path: ./libquenmark.so",
       "load library ./libquenmark.so failed, error:"},
      {"/nonexistent/folder/libquenmark.so", ShellError::Kind::kLibraryLoad,
       "/nonexistent/folder/libquenmark.so: cannot open shared object file",
       "load library /nonexistent/folder/libquenmark.so failed, "
       "error:/nonexistent/folder/libquenmark.so: cannot open"},
      {QUENMARK_STUB_LIBRARY_FILE, ShellError::Kind::kLibraryLoad,
       "get symbol KEVDAViewModelPageLifecycleChanged error: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    RunInChildProcess([&] {
      PrivateTree tree;
      ::testing::internal::CaptureStdout();
      ShellResult<void> bound = bind_kevda(tree.Inputs(c.library));
      std::string console = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(bound.ok());
      EXPECT_EQ(bound.error().kind(), c.kind);
      EXPECT_TRUE(StartsWith(bound.error().Display(), c.error_prefix))
          << bound.error().Display();
      if (c.console) {
        EXPECT_EQ(
            LinesWith(console, "===>|Error|bridge/kevda_functions:").size(), 1u)
            << console;
        EXPECT_NE(console.find(c.console), std::string::npos) << console;
      }
      EXPECT_EQ(kevda_functions(), nullptr);
      ShellResult<void> written = set_data_string("k", "v");
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), ShellError::InitFailed("Get T function"));
      // A library that was loaded stays held: no second one is bound.
      if (c.kind == ShellError::Kind::kLibraryLoad && !c.console) {
        ShellResult<void> again =
            bind_kevda(tree.Inputs(QUENMARK_LIBRARY_FILE));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), ShellError::InitFailed("Load library"));
      }
    });
  }
}

TEST(BindKevdaTest, RealLibraryGetsTheDataStringsAndIsBoundOnce) {
  RunInChildProcess([&] {
    PrivateTree tree;
    const KevdaBindInputs inputs = tree.Inputs(QUENMARK_LIBRARY_FILE);
    ShellResult<void> bound = bind_kevda(inputs);
    ASSERT_TRUE(bound.ok()) << bound.error();
    ASSERT_NE(kevda_functions(), nullptr);
    const std::string webview =
        std::to_string(webkit_get_major_version()) + "." +
        std::to_string(webkit_get_minor_version()) + "." +
        std::to_string(webkit_get_micro_version());
    const std::pair<const char*, std::string> expected[] = {
        {"dkey_has_devtools", "false"},
        {"dkey_app_publish_channel", inputs.app_publish_channel},
        {"dkey_channel_id", inputs.channel_id},
        {"dkey_vorn_branch", inputs.vorn_branch},
        {"dkey_vorn_job_id", inputs.vorn_job_id},
        {"dkey_vorn_build_id", inputs.vorn_build_id},
        {"dkey_vorn_repo_commit", inputs.vorn_repo_commit},
        {"dkey_app_version", inputs.app_version},
        {"dkey_app_full_version", inputs.app_full_version},
        {"dkey_app_short_version", inputs.app_short_version},
        {"dkey_baseline", inputs.baseline},
        {"dkey_os_type", "linux"},
        {"dkey_package_type", inputs.package_type},
        {"dkey_webview_version", webview},
        {"dkey_login_policy_machine_file", inputs.login_policy_machine_file},
        {"dkey_login_policy_user_file", inputs.login_policy_user_file},
    };
    for (const auto& [key, value] : expected) {
      ShellResult<std::string> read = get_data_string(key);
      ASSERT_TRUE(read.ok()) << key;
      EXPECT_EQ(read.value(), value) << key;
    }
    for (const auto& [key, folder] :
         {std::pair{"dkey_root_data_dir", inputs.root_data_dir},
          std::pair{"dkey_temp_dir", inputs.temp_dir}}) {
      ShellResult<std::string> read = get_data_string(key);
      ASSERT_TRUE(read.ok()) << key;
      EXPECT_TRUE(StartsWith(read.value(), folder)) << read.value();
    }
    // A NUL cannot cross as a C text.
    ShellResult<void> bad = set_data_string("dkey_x", std::string("a\0b", 3));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), ShellError::InvalidParam());

    ShellResult<void> again = bind_kevda(inputs);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), ShellError::InitFailed("Load library"));
    shutdown_kevda();
  });
}

TEST(BindKevdaTest, LinesGoToTheConsoleUntilBoundThenToTheLibraryLog) {
  RunInChildProcess([&] {
    PrivateTree tree;
    ::testing::internal::CaptureStdout();
    log::write_shell_log(log::kError, std::nullopt, std::nullopt, "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "===>|Error|:0| x\n");

    (void)bind_kevda(tree.Inputs(QUENMARK_LIBRARY_FILE));
    ASSERT_NE(kevda_functions(), nullptr);
    ::testing::internal::CaptureStdout();
    std::thread writer([] {
      for (uint16_t level = 1; level <= 5; ++level) {
        log::write_shell_log(level, "bridge/log_probe", 100 + level,
                             "probe level " + std::to_string(level));
      }
      log::write_shell_log(log::kError, "bridge/log_probe", 200,
                           std::string("probe hidden\0tail", 17));
      log::write_shell_log(log::kError, std::string("bridge/\0x", 9), 201,
                           "probe bad file");
    });
    writer.join();
    log::seal_log_sink();  // changes nothing once bound
    log::write_shell_log(log::kWarn, "bridge/log_probe", 300,
                         "probe after seal");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("probe"), std::string::npos) << console;
    shutdown_kevda();  // flushes the log

    const std::string logs = tree.ReadLogs();
    const std::pair<int, const char*> letters[] = {
        {1, "[D]"}, {2, "[D]"}, {3, "[I]"}, {4, "[W]"}, {5, "[E]"}};
    for (const auto& [level, letter] : letters) {
      const std::vector<std::string> lines =
          LinesWith(logs, "probe level " + std::to_string(level));
      ASSERT_EQ(lines.size(), 1u) << level << "\n" << logs;
      EXPECT_TRUE(StartsWith(lines[0], letter)) << lines[0];
      EXPECT_NE(lines[0].find("[log_probe:" + std::to_string(100 + level)),
                std::string::npos)
          << lines[0];
    }
    EXPECT_EQ(LinesWith(logs, "probe after seal").size(), 1u) << logs;
    EXPECT_TRUE(LinesWith(logs, "probe hidden").empty());
    EXPECT_TRUE(LinesWith(logs, "probe bad file").empty());
  });
}

}  // namespace
}  // namespace tavelin::bridge
