// The web-engine check's box, answered through the X server as a user
// would; each case in a child process with the stand-in library bound.
#include "web_engine_check/web_engine_check.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "launch_report/launch_report.h"
#include "window/window_test_support.h"

namespace tavelin::web_engine_check {
namespace {

using bridge::testing::RunInChildProcess;
using window::testing::ShellHarness;

// Presses `key` in the box titled `caption` once it shows, until stopped;
// ends the process when no such box shows within 20 s.
class BoxAnswerer {
 public:
  BoxAnswerer(std::string caption, std::string key)
      : thread_([this, caption = std::move(caption), key = std::move(key)] {
          // The window is found by its caption in xwininfo's tree, which
          // prints names as their UTF-8 bytes: xdotool's own name search
          // matches no caption outside ASCII on a machine without the
          // usual locale set-up (a fresh minimal root), and the box would
          // wait for a key that never comes.
          const std::string command =
              "export LC_ALL=C.UTF-8; id=$(xwininfo -root -tree 2>/dev/null | "
              "grep -F '\"" +
              caption +
              "\": (' | awk '{print $1}' | head -1); [ -n \"$id\" ] && "
              "xdotool windowfocus --sync \"$id\" key " +
              key + " >/dev/null 2>&1";
          bool answered = false;
          for (int i = 0; i < 200 && !stop_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            answered = std::system(command.c_str()) == 0 || answered;
          }
          // The box blocks the process it belongs to (a child of the test)
          // until it is answered: a box never found would hold the case
          // until the whole program's time-out.
          if (!answered && !stop_) {
            std::fprintf(stderr, "no box titled \"%s\" was found\n",
                         caption.c_str());
            std::_Exit(3);
          }
        }) {}
  ~BoxAnswerer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WebEngineCheckTest, ASuccessIsALaunchStepAndNothingElse) {
  RunInChildProcess([] {
    ShellHarness shell;
    on_webview2_created({});
    EXPECT_EQ(shell.log().With("webview2 create success").size(), 1u);
    EXPECT_EQ(shell.CallsWith(R"("MV501":"webview2_ready")").size(), 1u);
    EXPECT_TRUE(shell.CallsWith("webview2_not_ready").empty());
  });
}

TEST(WebEngineCheckTest, CancelInTheUsersLanguageLetsTheStartGoOn) {
  RunInChildProcess([] {
    ShellHarness shell;
    struct Case {
      const char* locale;
      const char* caption;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "Warning Prompt"},
        {"zh_HK.UTF-8", "異常提示"},
        {"fr_FR.UTF-8", "异常提示"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
      setenv("LC_ALL", c.locale, 1);
      {
        BoxAnswerer user(c.caption, "Escape");
        on_webview2_created(ShellError::OperationFailed("no web engine"));
      }
      ++n;
      EXPECT_EQ(shell.log().With("user click Cancel.").size(), n) << c.locale;
    }
    // The error's display form follows the prefix.
    EXPECT_EQ(shell.log().With("webview2 create failed: ").size(), 3u);
    EXPECT_EQ(shell.CallsWith(R"("MV501":"webview2_not_ready")").size(), 3u);
  });
}

TEST(WebEngineCheckTest, OkOpensTheDownloadPageAndEndsTheProcess) {
  // The child process runs this body again: it finds the folder the parent
  // made in its environment.
  if (!std::getenv("WEB_ENGINE_TEST_FOLDER")) {
    std::string pattern_path =
        (std::filesystem::temp_directory_path() / "web_engine_test_XXXXXX")
            .string();
    char* pattern = pattern_path.data();
    ASSERT_TRUE(mkdtemp(pattern));
    setenv("WEB_ENGINE_TEST_FOLDER", pattern, 1);
    const std::string path =
        std::string(pattern) + "/bin:" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
  }
  const std::string root = std::getenv("WEB_ENGINE_TEST_FOLDER");
  const std::string opened = root + "/opened.txt";
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << "'\n";
  }
  std::filesystem::permissions(bin + "/xdg-open",
                               std::filesystem::perms::owner_all);
  setenv("TAVELIN_WEB_ENGINE_DOWNLOAD_URL",
         "https://downloads.example.org/web-engine", 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShellHarness shell;
        setenv("LC_ALL", "en_US.UTF-8", 1);
        BoxAnswerer user("Warning Prompt", "Return");
        on_webview2_created(ShellError::OperationFailed("no web engine"));
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  base::threading::test::WaitUntil(
      [&] {
        std::ifstream file(opened);
        std::getline(file, text);
        return !text.empty();
      },
      5000);
  EXPECT_EQ(text, "https://downloads.example.org/web-engine");
  std::filesystem::remove_all(root);
  unsetenv("WEB_ENGINE_TEST_FOLDER");
  unsetenv("TAVELIN_WEB_ENGINE_DOWNLOAD_URL");
}

TEST(WebEngineCheckTest, TheDownloadAddressIsAWebAddressSetting) {
  struct Case {
    const char* setting;
    bool taken;
  };
  const Case cases[] = {
      {"https://downloads.example.org/engine", true},
      {"http://mirror.example.org/engine", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  const std::string fallback = [] {
    unsetenv("TAVELIN_WEB_ENGINE_DOWNLOAD_URL");
    return web_engine_download_url();
  }();
  EXPECT_EQ(fallback.rfind("https://", 0), 0u);
  for (const Case& c : cases) {
    setenv("TAVELIN_WEB_ENGINE_DOWNLOAD_URL", c.setting, 1);
    EXPECT_EQ(web_engine_download_url(), c.taken ? c.setting : fallback)
        << c.setting;
  }
  unsetenv("TAVELIN_WEB_ENGINE_DOWNLOAD_URL");
}

TEST(CorruptionAlertTest, TheAlertReportsTellsAndEndsWithZero) {
  struct Case {
    const char* locale;
    const char* caption;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "Warning Prompt"},
      {"zh_HK.UTF-8", "異常提示"},
      {"de_DE.UTF-8", "异常提示"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ShellHarness shell;
          setenv("LC_ALL", c.locale, 1);
          BoxAnswerer user(c.caption, "Return");
          launch_report::report_alert_exit_app();
        },
        ::testing::ExitedWithCode(0), "")
        << c.locale;
  }
  unsetenv("LC_ALL");
}

}  // namespace
}  // namespace tavelin::web_engine_check
