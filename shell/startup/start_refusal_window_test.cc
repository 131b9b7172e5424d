// A start refused on the network settings the user named, on a display:
// the reason is on the terminal and in a window of its own, the start waits
// for the user to close it and then ends; while it waits, it holds nothing
// a later start would be handed to.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "screen_capture/png_encoder.h"
#include "shell/startup/running_shell_for_test.h"
#include "util/scoped_env_for_test.h"
#include "webshell/testing/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "shell/startup/x_connection_for_test.h"

namespace tavelin::startup {
namespace start_refusal_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using testing::RequestClose;
using testing::RunningShell;
using testing::TestConnection;

constexpr char kRefused[] =
    "tavelin: the network settings named by TAVELIN_NET_SETTINGS are "
    "refused: ";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `pid` runs: it exists and has not ended (an ended child stays a
// zombie until it is waited for).
bool Runs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() &&
         stat[end + 2] != 'Z';
}

// The top-level windows `pid` shows with the title "tavelin".
std::vector<::Window> ShownWindowsOf(Display* display, pid_t pid) {
  std::vector<::Window> found;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent,
                  &children, &count)) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool own = false;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        type == XA_CARDINAL && items == 1 && data) {
      own = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    }
    if (data)
      XFree(data);
    XWindowAttributes attributes;
    char* name = nullptr;
    if (own && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable &&
        XFetchName(display, children[i], &name) && name) {
      if (std::string(name) == "tavelin")
        found.push_back(children[i]);
    }
    if (name)
      XFree(name);
  }
  if (children)
    XFree(children);
  return found;
}

// The window's picture as <build>/artifacts/start_refusals/<name>.png, and
// whether it shows anything but one colour (an unpainted window).
bool KeepScreenshot(Display* display,
                    ::Window window,
                    const std::string& name,
                    std::string* error) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) {
    *error = "the window is gone";
    return false;
  }
  XImage* image = XGetImage(display, window, 0, 0, attributes.width,
                            attributes.height, AllPlanes, ZPixmap);
  if (!image) {
    *error = "no image of the window";
    return false;
  }
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(static_cast<uint8_t>((pixel & image->red_mask) >> 16));
      rgb.push_back(static_cast<uint8_t>((pixel & image->green_mask) >> 8));
      rgb.push_back(static_cast<uint8_t>(pixel & image->blue_mask));
    }
  }
  const int width = image->width, height = image->height;
  XDestroyImage(image);
  std::optional<std::vector<uint8_t>> png = screen_capture::encode_png(
      rgb.data(), width, height, width * 3, 3, error);
  if (!png)
    return false;
  const fs::path folder =
      fs::path(TAVELIN_BINARY_DIR) / "artifacts" / "start_refusals";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream(folder / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()),
             static_cast<std::streamsize>(png->size()));
  bool painted = false;
  for (size_t i = 3; i < rgb.size() && !painted; ++i)
    painted = rgb[i] != rgb[i % 3];
  if (!painted)
    *error = "the window is all one colour";
  return painted;
}

class StartRefusalWindowTest : public ::testing::Test {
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
    settings_path_ = root_ + "/settings.json";
    std::ofstream(settings_path_, std::ios::binary) << "{\"environments\": ";
    settings_.emplace("TAVELIN_NET_SETTINGS", settings_path_);
    connection_ = std::make_unique<TestConnection>(display_->display());
    ASSERT_TRUE(connection_->get());
  }
  void TearDown() override { connection_.reset(); }

  // The shell's refusal window, once shown; 0 when the shell ended first or
  // showed none within the bound.
  ::Window WaitForWindow(RunningShell& shell) {
    ::Window window = 0;
    WaitUntil(
        [&] {
          const std::vector<::Window> shown =
              ShownWindowsOf(connection_->get(), shell.pid());
          if (!shown.empty())
            window = shown.front();
          return window != 0 || !Runs(shell.pid());
        },
        60000);
    return window;
  }

  std::string root_;
  std::string settings_path_;
  std::unique_ptr<webshell::testing::TestDisplay> display_;
  std::optional<::util::ScopedEnvForTest> lsan_;
  std::optional<::util::ScopedEnvForTest> settings_;
  std::unique_ptr<TestConnection> connection_;
};

TEST_F(StartRefusalWindowTest,
       TheReasonIsShownAndClosingTheWindowEndsTheStart) {
  const std::string output = root_ + "/shell.out";
  RunningShell shell({}, output);
  const ::Window window = WaitForWindow(shell);
  ASSERT_NE(window, 0u) << "no window; the shell ended with "
                        << shell.WaitExit(5s) << "\n"
                        << ReadFile(output);
  EXPECT_NE(
      ReadFile(output).find(kRefused + settings_path_ + ": not a JSON object"),
      std::string::npos)
      << ReadFile(output);
  // The window is drawn a moment after it is mapped.
  std::string error;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return KeepScreenshot(connection_->get(), window,
                              "refused_network_settings", &error);
      },
      10000))
      << error;
  // The start waits for the user.
  EXPECT_TRUE(Runs(shell.pid())) << ReadFile(output);

  RequestClose(connection_->get(), window);
  EXPECT_EQ(shell.WaitExit(60s), 78) << ReadFile(output);
}

// A second start while the first one's window is up is not handed to the
// first (whose shell never built the windows a hand-over goes to): it is a
// start of its own, refused on the same document in its own window.
TEST_F(StartRefusalWindowTest, ASecondStartIsNotHandedToAStartThatIsRefused) {
  const std::string first_output = root_ + "/first.out";
  RunningShell first({}, first_output);
  const ::Window first_window = WaitForWindow(first);
  ASSERT_NE(first_window, 0u)
      << "no window; the shell ended with " << first.WaitExit(5s) << "\n"
      << ReadFile(first_output);

  const std::string second_output = root_ + "/second.out";
  RunningShell second({}, second_output);
  const ::Window second_window = WaitForWindow(second);
  EXPECT_NE(second_window, 0u) << "no window; the second start ended with "
                               << second.WaitExit(5s) << "\n"
                               << ReadFile(second_output);
  if (second_window) {
    RequestClose(connection_->get(), second_window);
    EXPECT_EQ(second.WaitExit(60s), 78) << ReadFile(second_output);
  }

  // The first still waits for its user, and ends once they close it.
  EXPECT_TRUE(Runs(first.pid())) << ReadFile(first_output);
  RequestClose(connection_->get(), first_window);
  EXPECT_EQ(first.WaitExit(60s), 78) << ReadFile(first_output);
}

}  // namespace
}  // namespace start_refusal_window_test
}  // namespace tavelin::startup
