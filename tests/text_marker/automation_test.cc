// Selections read over a private accessibility bus from the GTK text
// application, on an X server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/xtest_keys.h"
#include "text_marker/automation_suite.h"
#include "util/core_test_support.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

// A call that timed out stays with the bus library (and the accessibility
// library's caches) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libatspi.so\n";
}

namespace tavelin::text_marker {
namespace automation_test {
namespace {

using namespace std::chrono_literals;
using webshell::testing::EndChild;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;

template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(AutomationTextTest, AddressesAreLoggedWithoutQueryAndFragment) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://example.test/a?token=s3cret#x", "https://example.test/a"},
      {"https://example.test/a#frag?x", "https://example.test/a"},
      {"http://example.test/", "http://example.test/"},
      {"file:///home/u/a.html?x", "file:///home/u/a.html"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(url_for_log(c.url), c.logged);
}

TEST(AutomationTextTest, TextIsCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},         // not inside the two-byte e-acute
      {"\xF0\x9F\x98\x80z", 3, ""},  // nor inside a four-byte one
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cut_utf8(c.text, c.max), c.cut) << c.text << " " << c.max;
}

// An X server and a private session bus (whose accessibility bus starts on
// demand), and the text applications started on them; all ended with the
// object.
class AccessibleDesktop {
 public:
  AccessibleDesktop() {
    // In the run's temporary folder (TMPDIR), not the machine's.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "textcap_a11y_XXXXXX")
            .string();
    root_ = mkdtemp(pattern.data());
    std::string error;
    server_ = webshell::testing::XvfbServer::Start(&error, "1280x1024x24");
    EXPECT_TRUE(server_) << error;
    if (!server_)
      return;
    {
      // The bus and the accessibility bus it starts take this environment.
      const Environment environment(*this);
      const std::string address_file = root_ + "/bus.address";
      bus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                    // Not the machine's /tmp, where its configuration listens.
                    "--address=unix:dir=" + root_},
                   address_file);
      EXPECT_TRUE(WaitUntil([&] {
        return ReadFile(address_file).find('\n') != std::string::npos;
      }));
      address_ = ReadFile(address_file);
      address_.resize(address_.find('\n'));
    }
  }
  ~AccessibleDesktop() {
    EndApps();
    if (bus_ > 0)
      EndChild(bus_, 2s);
    server_.reset();
    std::filesystem::remove_all(root_);
  }
  bool ready() const { return server_ && bus_ > 0 && !address_.empty(); }

  // This process's environment pointed at the desktop for the object's
  // life, and given back after.
  class Environment {
   public:
    explicit Environment(const AccessibleDesktop& desktop) {
      for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        saved_.emplace_back(
            name, value ? std::optional<std::string>(value) : std::nullopt);
      }
      ::setenv("DISPLAY", desktop.server_->display().c_str(), 1);
      ::setenv("GDK_BACKEND", "x11", 1);
      ::unsetenv("NO_AT_BRIDGE");
      ::unsetenv("AT_SPI_BUS_ADDRESS");
      ::setenv("HOME", desktop.root_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", desktop.root_.c_str(), 1);
      if (desktop.address_.empty())
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      else
        ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address_.c_str(), 1);
    }
    ~Environment() {
      for (const auto& [name, value] : saved_) {
        if (value)
          ::setenv(name, value->c_str(), 1);
        else
          ::unsetenv(name);
      }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

   private:
    static constexpr const char* kVariables[] = {"DISPLAY",
                                                 "GDK_BACKEND",
                                                 "NO_AT_BRIDGE",
                                                 "AT_SPI_BUS_ADDRESS",
                                                 "HOME",
                                                 "XDG_RUNTIME_DIR",
                                                 "DBUS_SESSION_BUS_ADDRESS"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  };

  // Starts the application; its window id (0 when it did not show).
  uint64_t Start(std::vector<std::string> args, pid_t* pid) {
    const std::string output =
        root_ + "/app" + std::to_string(started_++) + ".log";
    args.insert(args.begin(), TEXT_APP_FILE);
    *pid = Spawn(std::move(args), output);
    apps_.push_back(*pid);
    uint64_t window = 0;
    WaitUntil([&] {
      const std::string text = ReadFile(output);
      const size_t at = text.find("window ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        window = std::stoull(text.substr(at + 7));
      return window != 0;
    });
    // The toolkit marks the focused widget only in an active window.
    std::string error;
    if (auto keys = desktop::x11::XTestKeys::Open("", &error); keys && window)
      keys->Activate(window, 1000);
    return window;
  }
  void EndApps() {
    for (pid_t app : apps_) {
      ::kill(app, SIGCONT);  // a case may have left it stopped
      EndChild(app, 2s);
    }
    apps_.clear();
  }
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::string root_;
  std::unique_ptr<webshell::testing::XvfbServer> server_;
  pid_t bus_ = -1;
  std::string address_;
  std::vector<pid_t> apps_;
  int started_ = 0;
};

// The accessibility library joins the bus it meets first and keeps it for
// the life of the process: the cases share one desktop, made for the first
// of them and ended as the process ends (a repeated run meets the same one).
// Each run of the cases points the environment at it, and each case ends
// its applications.
class AutomationDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    environment_ = new AccessibleDesktop::Environment(Shared());
  }
  static void TearDownTestSuite() {
    delete environment_;
    environment_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(desktop.ready()); }
  void TearDown() override { desktop.EndApps(); }

  AccessibleDesktop& desktop = Shared();

 private:
  static AccessibleDesktop& Shared() {
    static AccessibleDesktop shared;
    return shared;
  }

  static AccessibleDesktop::Environment* environment_;
};

AccessibleDesktop::Environment* AutomationDesktopTest::environment_ = nullptr;

// The centre of a window on the screen.
std::pair<int32_t, int32_t> CentreOf(uint64_t window) {
  std::string error;
  auto windows = desktop::x11::EwmhWindows::Open("", &error);
  std::optional<desktop::x11::WindowRect> rect =
      windows ? windows->ClientRect(window) : std::nullopt;
  if (!rect)
    return {0, 0};
  return {static_cast<int32_t>(rect->x + rect->width / 2),
          static_cast<int32_t>(rect->y + rect->height / 2)};
}

// Reads until the application's accessible tree answers with some text
// (it registers on the bus a little after its window shows).
AutomationSelection ReadWhenReady(int32_t x,
                                  int32_t y,
                                  uint32_t pid,
                                  bool want_text) {
  AutomationSelection out;
  WaitUntil([&] {
    ShellResult<AutomationSelection> read =
        get_selection_by_automation(x, y, false, pid);
    if (read)
      out = read.value();
    return !want_text || !out.text.empty();
  });
  return out;
}

TEST_F(AutomationDesktopTest,
       ReadsTheSelectionOfTheFocusedTextAndItsRectangle) {
  ASSERT_TRUE(ensure_automation());
  pid_t pid = 0;
  const uint64_t window = desktop.Start(
      {"--title", "Reader", "--select", "4:9", "--at", "50,60"}, &pid);
  ASSERT_NE(window, 0u);
  const auto [x, y] = CentreOf(window);
  AutomationSelection selection =
      ReadWhenReady(x, y, static_cast<uint32_t>(pid), true);
  EXPECT_EQ(selection.text, "quick");
  ASSERT_EQ(selection.rects.size(), 1u);
  EXPECT_GT(selection.rects[0].width, 0);
  EXPECT_GT(selection.rects[0].height, 0);
  EXPECT_GE(selection.rects[0].left, 50);
  EXPECT_FALSE(selection.url);
  EXPECT_FALSE(selection.plugin_enabled);

  // Another application's process id finds nothing.
  ShellResult<AutomationSelection> other =
      get_selection_by_automation(x, y, false, 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other.value().text.empty());
}

TEST_F(AutomationDesktopTest,
       APointOutsideAnyDocumentWithTheFocusOnAButtonGivesNothing) {
  ASSERT_TRUE(ensure_automation());
  pid_t pid = 0;
  const uint64_t window =
      desktop.Start({"--select", "4:9", "--focus-button"}, &pid);
  ASSERT_NE(window, 0u);
  const auto [x, y] = CentreOf(window);
  // Read until a reading found the application's frame on the bus (it
  // registers a little after its window shows); that reading is the answer.
  ShellResult<AutomationSelection> read = AutomationSelection{};
  ASSERT_TRUE(WaitUntil([&] {
    const tavelin::testing::LogLines lines;
    read = get_selection_by_automation(x, y, true, static_cast<uint32_t>(pid));
    return !lines.With("doc_element is empty").empty() ||
           !lines.With("get url: ").empty();
  }));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().text, "");
  EXPECT_TRUE(read.value().rects.empty());
  EXPECT_FALSE(read.value().url);
}

TEST_F(AutomationDesktopTest, ALongSelectionIsCutToOneMebibyte) {
  ASSERT_TRUE(ensure_automation());
  // 1.5 MiB of two-byte characters, all selected.
  std::string text;
  while (text.size() < 1536 * 1024)
    text += "\xC3\xA9";
  const std::string file = desktop.File("long.txt", text);
  pid_t pid = 0;
  const uint64_t window =
      desktop.Start({"--text-file", file, "--select",
                     "0:" + std::to_string(text.size() / 2), "--at", "50,60"},
                    &pid);
  ASSERT_NE(window, 0u);
  const auto [x, y] = CentreOf(window);
  AutomationSelection selection =
      ReadWhenReady(x, y, static_cast<uint32_t>(pid), true);
  EXPECT_LE(selection.text.size(), kMaxAutomationTextBytes);
  EXPECT_GE(selection.text.size(), kMaxAutomationTextBytes - 1);
  EXPECT_EQ(selection.text.size() % 2, 0u);  // whole characters only
  EXPECT_EQ(selection.text.substr(0, 4), "\xC3\xA9\xC3\xA9");
}

TEST_F(AutomationDesktopTest, AHungApplicationCostsTheBudgetAndAnEmptyAnswer) {
  ASSERT_TRUE(ensure_automation());
  pid_t pid = 0;
  const uint64_t window =
      desktop.Start({"--select", "4:9", "--at", "50,60"}, &pid);
  ASSERT_NE(window, 0u);
  const auto [x, y] = CentreOf(window);
  ReadWhenReady(x, y, static_cast<uint32_t>(pid), true);
  // A hang within its first seconds, when the library would wait longest.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  ShellResult<AutomationSelection> read =
      get_selection_by_automation(x, y, false, static_cast<uint32_t>(pid));
  const auto spent = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().text, "");
  EXPECT_LT(spent, kAutomationReadingBudget +
                       std::chrono::milliseconds(2 * kAutomationCallTimeoutMs));
}

}  // namespace
}  // namespace automation_test
}  // namespace tavelin::text_marker
