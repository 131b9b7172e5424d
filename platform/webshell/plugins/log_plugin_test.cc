// Page log lines reaching the process log: levels mapped, page text kept
// out of the log unless it runs at debug level.
#include "webshell/plugins/log_plugin.h"

#include <filesystem>
#include <string>

#include "base/log/dwelp_format.h"
#include "base/log/log.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/plugins/os_plugin_test_fixture.h"

namespace webshell {
namespace {

class LogPluginTest : public testing::DesktopPluginTest {
 protected:
  void SetUp() override {
    DesktopPluginTest::SetUp();
    dir_ = temp_.Path("logs");
    std::filesystem::create_directories(dir_);
    base::log::UnInitializeLogger();
    saved_level_ = base::log::GetLogLevel();
    base::log::SetLogPrintf(false);
    base::log::SetLogDir(dir_);
    base::log::InitializeLogger();
    RegisterLogPlugin(*app_);
    AddShellPageScript("log.js");
  }
  void TearDown() override {
    base::log::UnInitializeLogger();
    base::log::SetLogLevel(saved_level_);
    DesktopPluginTest::TearDown();
  }

  std::string LogText() const {
    base::log::Flush();
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      base::log::dwelp::ReadFile(entry.path().string(), nullptr,
                                 [&](std::string_view t) { text += t; });
    }
    return text;
  }

  util::file::TempDirForTest temp_;
  std::string dir_;
  int saved_level_ = 6;
};

TEST_F(LogPluginTest, PageLevelsMapToLogLevels) {
  const std::pair<int64_t, std::optional<int32_t>> cases[] = {
      {1, 7},
      {2, 7},
      {3, 6},
      {4, 4},
      {5, 3},
      {0, std::nullopt},
      {6, std::nullopt},
  };
  for (const auto& [page, level] : cases)
    EXPECT_EQ(LogLevelOfPageLevel(page), level) << page;
}

TEST_F(LogPluginTest, TextOnlyAtDebugLevel) {
  auto main = Open("main");
  ASSERT_TRUE(main);

  base::log::SetLogLevel(6);
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.log.warn('card 4111 typed', "
                  "{file: 'app.js', line: 12})"),
            Ok("null"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.log.debug('not at info')"), Ok("null"));
  std::string text = LogText();
  EXPECT_NE(text.find("page main warn at app.js:12"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("card 4111"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos) << text;

  base::log::SetLogLevel(7);
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.log.error('line one\\nforged line', "
                  "{keyValues: {step: 'load'}})"),
            Ok("null"));
  text = LogText();
  EXPECT_NE(text.find("page main error: line one\\x0aforged line "
                      "{\"step\":\"load\"}"),
            std::string::npos)
      << text;
}

TEST_F(LogPluginTest, BadArgumentsAreRefused) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(Invoke(*main, "plugin:log|log", "{level: 9, message: 'x'}"),
            Err("invalid argument `level`: expected 1 (trace) to 5 (error)"));
  EXPECT_EQ(Invoke(*main, "plugin:log|log", "{level: 3}"),
            Err("missing argument `message` of command `plugin:log|log`"));
}

}  // namespace
}  // namespace webshell
