// The executable refuses to start on what the user named and it cannot use,
// and says why on the terminal: a network settings document that is not
// valid (never swapped for the built-in servers), a path that is no regular
// file (refused without blocking on it), a HOME that is not absolute. A
// valid document is used and the start goes on. The refusals are started
// without a display, which shows no window and must not wait for one
// (start_refusal_window_test.cc has the window).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "shell/startup/running_shell_for_test.h"
#include "util/scoped_env_for_test.h"
#include "webshell/testing/xvfb_server.h"

extern char** environ;

namespace tavelin::startup {
namespace start_refusals_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell started with the environment of the test, its standard output
// and error in one file; killed if it is still running at the end.
class Shell : public testing::RunningShell {
 public:
  explicit Shell(std::string output)
      : RunningShell({}, output), output_(std::move(output)) {}

  // Whether the library's main looper runs: its start got past the
  // settings.
  bool WaitForLibrary(std::chrono::seconds limit) {
    return base::threading::test::WaitUntil(
        [&] {
          std::error_code ec;
          const fs::path tasks = "/proc/" + std::to_string(pid()) + "/task";
          for (fs::directory_iterator it(tasks, ec), end; !ec && it != end;
               it.increment(ec)) {
            std::string name;
            std::getline(std::ifstream(it->path() / "comm"), name);
            if (name == "kevda-main")
              return true;
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }

  std::string Output() const { return ReadFile(output_); }

 private:
  std::string output_;
};

// A display, HOME and XDG folders of the test's own, and the sanitizer's
// leak check told about the toolkit's caches.
class StartRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    display_ = webshell::testing::TestDisplay::Start(&error);
    ASSERT_TRUE(display_) << error;
    root_ = display_->root();
    const std::string suppressions = root_ + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libfontconfig.so\n"
                                   "leak:libjavascriptcoregtk-4.1.so\n";
    lsan_.emplace("LSAN_OPTIONS", "suppressions=" + suppressions);
  }

  // The valid loopback document with `from` replaced by `to`.
  static std::string Loopback(const std::string& from, const std::string& to) {
    std::string text = ReadFile(std::string(TAVELIN_SOURCE_DIR) +
                                "/tests/fixtures/network/"
                                "net_settings_loopback.json");
    if (!from.empty()) {
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos)
        text.replace(at, from.size(), to);
    }
    return text;
  }

  std::string root_;
  std::unique_ptr<webshell::testing::TestDisplay> display_;
  std::optional<::util::ScopedEnvForTest> lsan_;
};

constexpr char kRefused[] =
    "tavelin: the network settings named by TAVELIN_NET_SETTINGS are "
    "refused: ";

TEST_F(StartRefusalsTest, ARefusedSettingsDocumentEndsTheStartWithItsReason) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const std::string anycast =
      R"("anycast": {
    "long_connection": [],
    "quic": [],
    "api": []
  })";
  const std::vector<Case> cases = {
      {"missing_field", Loopback(",\n  " + anycast, ""),
       "\"environments\" and \"anycast\" must be objects"},
      {"wrong_type",
       Loopback(R"("probe_url": "https://127.0.0.1:9/nettest/index.html")",
                R"("probe_url": 9)"),
       "probe_url: not an https URL"},
      {"plain_http",
       Loopback("https://127.0.0.1:9/nettest", "http://127.0.0.1:9/nettest"),
       "probe_url: not an https URL"},
      {"too_large", Loopback("", "") + std::string(70 * 1024, ' '),
       "larger than 65536 bytes"},
      {"not_json", "{\"environments\": ", "not a JSON object"},
  };
  // Without a display, where the reason is on the terminal alone: no window
  // may hold the start.
  ::util::ScopedEnvForTest no_display("DISPLAY", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/" + c.name + ".json";
    std::ofstream(path, std::ios::binary) << c.text;
    ::util::ScopedEnvForTest settings("TAVELIN_NET_SETTINGS", path);
    Shell shell(root_ + "/" + c.name + ".out");
    EXPECT_EQ(shell.WaitExit(60s), 78) << shell.Output();
    EXPECT_NE(shell.Output().find(kRefused + path + ": " + c.reason),
              std::string::npos)
        << shell.Output();
  }
}

// What is not a regular file is refused as it is, without reading it: a
// FIFO nobody writes to would otherwise hold the start for ever.
TEST_F(StartRefusalsTest, APathThatIsNoRegularFileIsRefusedWithoutBlocking) {
  const std::string fifo = root_ + "/settings.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = root_ + "/settings.d";
  fs::create_directories(folder);
  const std::string missing = root_ + "/missing.json";
  ::util::ScopedEnvForTest no_display("DISPLAY", nullptr);
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c :
       {Case{fifo, "not a regular file"}, Case{folder, "not a regular file"},
        Case{missing, "cannot be opened"}}) {
    SCOPED_TRACE(c.path);
    ::util::ScopedEnvForTest settings("TAVELIN_NET_SETTINGS", c.path);
    Shell shell(root_ + "/shell.out");
    EXPECT_EQ(shell.WaitExit(60s), 78) << shell.Output();
    EXPECT_NE(shell.Output().find(kRefused + c.path + ": " + c.reason),
              std::string::npos)
        << shell.Output();
  }
}

TEST_F(StartRefusalsTest, AValidDocumentIsUsedAndTheStartGoesOn) {
  const std::string path = root_ + "/settings.json";
  std::ofstream(path, std::ios::binary) << Loopback("", "");
  ::util::ScopedEnvForTest settings("TAVELIN_NET_SETTINGS", path);
  Shell shell(root_ + "/shell.out");
  EXPECT_TRUE(shell.WaitForLibrary(60s)) << shell.Output();
  EXPECT_EQ(shell.Output().find("refused"), std::string::npos)
      << shell.Output();
}

// A relative HOME would put the data wherever the start was made; an unset
// one leaves nowhere. Either ends the start with what is wrong, and
// nothing is made in the working folder.
TEST_F(StartRefusalsTest, AHomeThatIsNotAbsoluteEndsTheStartSayingSo) {
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  {
    ::util::ScopedEnvForTest home("HOME", "relhome");
    Shell shell(root_ + "/relative.out");
    EXPECT_EQ(shell.WaitExit(60s), 101) << shell.Output();
    EXPECT_NE(shell.Output().find("tavelin: HOME is \"relhome\", not an "
                                  "absolute path"),
              std::string::npos)
        << shell.Output();
  }
  {
    ::util::ScopedEnvForTest home("HOME", "");
    Shell shell(root_ + "/empty.out");
    EXPECT_EQ(shell.WaitExit(60s), 101) << shell.Output();
    EXPECT_NE(shell.Output().find("tavelin: HOME is not set"),
              std::string::npos)
        << shell.Output();
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace start_refusals_test
}  // namespace tavelin::startup
