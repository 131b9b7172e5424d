// The GPU check on device folders of the test's own making, and real
// windows on the test's X server painting under the policy it chose.
#include "webshell/render_device.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/app.h"
#include "webshell/testing/main_loop.h"

namespace webshell {
namespace {

TEST(RenderDeviceTest, OnlyARenderNodeOrTheNvidiaControlDeviceCountsAsAGpu) {
  struct Case {
    const char* name;
    // A trailing slash asks for a folder, anything else for an empty file.
    std::vector<std::string> files;  // below the device folder
    bool gpu;
  };
  const Case cases[] = {
      {"no devices", {}, false},
      {"an empty dri folder", {"dri/"}, false},
      {"a display-only DRM device", {"dri/card0", "dri/by-path/"}, false},
      {"a render node", {"dri/card0", "dri/renderD128"}, true},
      {"a second render node alone", {"dri/renderD129"}, true},
      {"the NVIDIA control device", {"nvidiactl", "nvidia0"}, true},
      {"a render-like name outside dri", {"renderD128"}, false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so no case sees the files of the one before.
    util::file::TempDirForTest dir;
    for (const std::string& file : c.files) {
      const std::string path = dir.path() + "/" + file;
      if (file.back() == '/') {
        util::file::EnsureDirExist(path);
      } else {
        // Opening a file for writing does not create its folder, so "dri" has to be made before
        // "dri/card0".
        util::file::EnsureDirExist(path.substr(0, path.rfind('/')));
        // The temporary stream closes at once and leaves an empty file, enough for a check that
        // goes by names.
        std::ofstream(path) << "";
      }
    }
    EXPECT_EQ(HasGpuDevice(dir.path()), c.gpu) << c.name;
  }
  // A device folder that does not exist must give false, not an exception.
  EXPECT_FALSE(HasGpuDevice("/nonexistent-device-folder"));
}

// The returned widget is borrowed: only the list is freed, and GTK keeps owning the windows.
// Untitled windows are skipped, and the last match wins.
GtkWidget* ToplevelTitled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t)
      found = GTK_WIDGET(l->data);
  }
  g_list_free(toplevels);
  return found;
}

// The colour the X server shows at the middle of `widget`, as 0xRRGGBB; -1
// when it cannot be read.
long ShownColour(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  // A widget has no GdkWindow until it is realised.
  if (!window)
    return -1;
  const int w = gdk_window_get_width(window);
  const int h = gdk_window_get_height(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, w / 2, h / 2, 1, 1);
  if (!shot)
    return -1;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  // Red is the high byte: 10, 200 and 30 give 0x0ac81e, the colour the test page paints.
  const long colour = (long{p[0]} << 16) | (long{p[1]} << 8) | p[2];
  g_object_unref(shot);
  return colour;
}

// Whatever the machine has, the views get the policy the check chose and the
// page reaches the screen.
TEST(RenderDeviceTest, WindowsPaintTheirPageUnderThePolicyTheMachineAllows) {
  std::string error;
  AppOptions options;
  options.identifier = "com.example.render-device-test";
  std::unique_ptr<App> app = App::Create(options, &error);
  ASSERT_TRUE(app) << error;
  bool loaded = false;
  app->AddPageLoadHandler([&](Window&, const PageLoadEvent& e) {
    // Or-ed in so that a later event of another kind cannot reset it.
    loaded |= e.kind == PageLoadKind::kFinished;
  });
  WindowOptions window_options;
  window_options.title = "painted";
  window_options.size = {320, 240};
  // "%23" is an escaped "#", which bare would begin the fragment and cut the page short.
  // CreateWindow is called directly, so the address check for pages, which refuses "data", does
  // not apply.
  window_options.url =
      "data:text/html,<html><body style='margin:0;background:%230ac81e'>"
      "</body></html>";
  auto window = app->CreateWindow("painted", window_options, &error);
  ASSERT_TRUE(window) << error;
  ASSERT_TRUE(testing::RunMainLoopUntil([&] { return loaded; }));

  GtkWidget* toplevel = ToplevelTitled("painted");
  ASSERT_TRUE(toplevel);
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel));
  ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));
  // Fresh settings supply the engine's default policy, so the test need not name it. Without a GPU
  // the views must have NEVER.
  WebKitSettings* defaults = webkit_settings_new();
  const WebKitHardwareAccelerationPolicy expected =
      HasGpuDevice("/dev")
          ? webkit_settings_get_hardware_acceleration_policy(defaults)
          : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  g_object_unref(defaults);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view))),
            expected);

  long colour = -1;
  // Polled because a finished load does not mean the pixels have reached the screen. `colour` is
  // declared outside so that a failure can print the last one seen.
  EXPECT_TRUE(testing::RunMainLoopUntil([&] {
    colour = ShownColour(view);
    return colour == 0x0ac81e;
  })) << std::hex
      << "shown: " << colour;
}

}  // namespace
}  // namespace webshell
