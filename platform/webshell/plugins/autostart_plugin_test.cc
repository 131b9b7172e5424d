// The automatic-start entry written, read back and removed, and the Exec
// line's quoting.
#include "webshell/plugins/autostart_plugin.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "util/file/temp_dir_for_test.h"
#include "webshell/plugins/os_plugin_test_fixture.h"

namespace webshell {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartPluginTest : public testing::DesktopPluginTest {
 protected:
  void SetUp() override {
    DesktopPluginTest::SetUp();
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old)
      saved_config_ = old;
    setenv("XDG_CONFIG_HOME", temp_.Path("config").c_str(), 1);
  }
  void TearDown() override {
    setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    DesktopPluginTest::TearDown();
  }
  util::file::TempDirForTest temp_;
  std::string saved_config_;
};

TEST_F(AutostartPluginTest, EntryLifecycle) {
  RegisterAutostartPlugin(
      *app_, {"Desk App", {"--hidden", "50% off"}, "/opt/desk app/bin/desk"});
  AddShellPageScript("autostart.js");
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string path =
      temp_.Path("config") + "/autostart/com.example.desk-test.desktop";
  EXPECT_EQ(*AutostartEntryPath("com.example.desk-test"), path);

  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.isEnabled()"), Ok("false"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.enable()"), Ok("null"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.isEnabled()"), Ok("true"));
  std::string entry = ReadAll(path);
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"),
            std::string::npos);
  EXPECT_NE(entry.find("\nName=Desk App\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/desk app/bin/desk\" \"--hidden\" "
                       "\"50%% off\"\n"),
            std::string::npos)
      << entry;
  // Enabling twice leaves one entry.
  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.enable()"), Ok("null"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.disable()"), Ok("null"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.isEnabled()"), Ok("false"));
  // Disabling what is not there is no error.
  EXPECT_EQ(Await(*main, "__WEBSHELL__.autostart.disable()"), Ok("null"));
}

TEST(AutostartExecTest, QuotingAndRefusals) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/usr/bin/app", {}, R"("/usr/bin/app")"},
      {"/usr/bin/app", {"a b", "--x=1"}, R"("/usr/bin/app" "a b" "--x=1")"},
      // The four characters special inside quotes are escaped, and the
      // backslash is escaped again for the string value.
      {"/p",
       {"say \"hi\"", "$HOME", "`id`"},
       R"("/p" "say \\"hi\\"" "\\$HOME" "\\`id\\`")"},
      {"/p", {"a\\b"}, R"("/p" "a\\\\b")"},
      {"/p", {"100%", "%f"}, R"("/p" "100%%" "%%f")"},
      {"/p", {"two\nlines"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DesktopExecLine(c.program, c.args), c.expected) << c.program;
  EXPECT_EQ(AutostartEntryPath("../escape"), std::nullopt);
  EXPECT_EQ(AutostartEntryPath(".hidden"), std::nullopt);
}

}  // namespace
}  // namespace webshell
