// What the window harness reads of the X server in its own process
// (window_x.h), against windows of this test on an X server of its own
// (1280x1024): the windows a process shows, their places, and the pictures
// taken of them, read back from the PNG files.
#include "window_x.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "util/file/temp_dir_for_test.h"
#include "webshell/testing/display_environment.h"

namespace chat_window {
namespace {

const ::testing::Environment* const kDisplay =
    webshell::testing::AddDisplayEnvironment();

struct Picture {
  int width = 0, height = 0;
  std::vector<png_byte> rgb;
  // The pixel at x, y as 0xRRGGBB.
  unsigned long At(int x, int y) const {
    const png_byte* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return static_cast<unsigned long>(p[0]) << 16 | p[1] << 8 | p[2];
  }
};

Picture ReadPng(const std::string& path) {
  Picture picture;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return picture;
  image.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr))
    return Picture();
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  return picture;
}

class WindowXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    ASSERT_FALSE(dir_.path().empty());
    folder_ = dir_.path();
  }
  void TearDown() override {
    if (display_)
      XCloseDisplay(display_);
  }

  // A top-level window of one colour, owned by `pid`, shown or not; no
  // window manager moves it.
  Window Make(int x,
              int y,
              int width,
              int height,
              unsigned long colour,
              long pid,
              bool shown) {
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = colour;
    const Window window =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, width,
                      height, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &attributes);
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", 0),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (shown)
      XMapRaised(display_, window);
    XSync(display_, False);
    return window;
  }

  Display* display_ = nullptr;
  // The shots go in a folder of the case's own, removed after it.
  util::file::TempDirForTest dir_;
  std::string folder_;
};

TEST_F(WindowXTest, ListsTheShownWindowsOfAProcessWithTheirPlaces) {
  const long us = getpid();
  const Window shown = Make(10, 20, 300, 200, 0x336699, us, true);
  const Window hidden = Make(0, 0, 50, 50, 0x000000, us, false);
  const Window others = Make(40, 40, 60, 60, 0xffffff, us + 1, true);
  // A child window carrying the mark is found too, as xdotool finds it.
  XSetWindowAttributes attributes = {};
  const Window child =
      XCreateWindow(display_, shown, 5, 6, 20, 10, 0, CopyFromParent,
                    InputOutput, CopyFromParent, 0, &attributes);
  XChangeProperty(display_, child, XInternAtom(display_, "_NET_WM_PID", 0),
                  XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&us), 1);
  XMapWindow(display_, child);
  XSync(display_, False);

  EXPECT_EQ(ShownWindowsOf(getpid()),
            (std::vector<unsigned long>{shown, child}));
  EXPECT_EQ(ShownWindowsOf(us + 1), (std::vector<unsigned long>{others}));
  EXPECT_TRUE(ShownWindowsOf(us + 2).empty());

  const std::optional<XRect> place = WindowGeometry(shown);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->x, 10);
  EXPECT_EQ(place->y, 20);
  EXPECT_EQ(place->width, 300);
  EXPECT_EQ(place->height, 200);
  // A child's place is on the screen, not in its parent.
  const std::optional<XRect> inner = WindowGeometry(child);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->x, 15);
  EXPECT_EQ(inner->y, 26);

  XDestroyWindow(display_, hidden);
  XSync(display_, False);
  // A window that is gone gives nothing and does not end the process.
  EXPECT_FALSE(WindowGeometry(hidden));
  std::string error;
  EXPECT_FALSE(SaveWindowPng(hidden, folder_ + "/gone.png", &error));
  EXPECT_FALSE(error.empty());

  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 123,
               45);
  XSync(display_, False);
  const std::optional<XRect> pointer = PointerPlace();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 123);
  EXPECT_EQ(pointer->y, 45);
}

TEST_F(WindowXTest, PicturesHoldWhatIsOnTheScreen) {
  const long us = getpid();
  struct Case {
    const char* name;
    int x, y, width, height;
    // The picture's size: only the part on the screen is in it.
    int seen_width, seen_height;
  };
  const Case cases[] = {
      {"inside", 100, 100, 320, 240, 320, 240},
      {"past_the_right_and_bottom", 1100, 900, 400, 300, 180, 124},
      {"past_the_left_and_top", -50, -20, 200, 100, 150, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window window = Make(c.x, c.y, c.width, c.height, 0x2080c0, us, true);
    // Its neighbour's colour, on the screen beside it, is not in it.
    const Window beside = Make(c.x + c.width, c.y, 40, 40, 0xff0000, us, true);
    const std::string path = folder_ + "/" + c.name + ".png";
    std::string error;
    ASSERT_TRUE(SaveWindowPng(window, path, &error)) << error;
    const Picture picture = ReadPng(path);
    ASSERT_EQ(picture.width, c.seen_width);
    ASSERT_EQ(picture.height, c.seen_height);
    for (int y : {0, picture.height - 1}) {
      for (int x : {0, picture.width - 1})
        EXPECT_EQ(picture.At(x, y), 0x2080c0u) << x << "," << y;
    }
    XDestroyWindow(display_, beside);
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }
  // The whole screen for window 0.
  std::string error;
  ASSERT_TRUE(SaveWindowPng(0, folder_ + "/screen.png", &error)) << error;
  const Picture screen = ReadPng(folder_ + "/screen.png");
  EXPECT_EQ(screen.width, 1280);
  EXPECT_EQ(screen.height, 1024);
  // A window off the screen has no picture.
  const Window away = Make(2000, 2000, 50, 50, 0x00ff00, us, true);
  EXPECT_FALSE(SaveWindowPng(away, folder_ + "/away.png", &error));
}

}  // namespace
}  // namespace chat_window
