// One 1920x1080 monitor captured to its picture file (goal: under 100 ms),
// beside its parts measured alone in the same run: grabbing the screen's
// pixels without encoding, and the encoder at its default level. The screen
// shows a picture with the grain of a real desktop (flat areas, gradients
// and some noise), so the encoder has work to do.
#include <gtk/gtk.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "screen_capture/screen_capture.h"
#include "webshell/app.h"
#include "webshell/testing/main_loop.h"
#include "webshell/testing/xvfb_server.h"

namespace {

using tavelin::screen_capture::capture_monitor_image;
using tavelin::screen_capture::capture_temp_file_path;
using tavelin::screen_capture::get_monitor_list;
using tavelin::screen_capture::write_capture_file;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

GdkPixbuf* DesktopLikePicture() {
  GdkPixbuf* picture =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  int stride = gdk_pixbuf_get_rowstride(picture);
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      noise = noise * 1103515245u + 12345u;
      bool grainy = (x / 240 + y / 180) % 3 == 0;
      guchar grain = grainy ? static_cast<guchar>(noise >> 24) : 0;
      p[0] = static_cast<guchar>(x * 255 / kWidth) ^ grain;
      p[1] = static_cast<guchar>(y * 255 / kHeight);
      p[2] = (x / 64 + y / 64) % 2 ? 230 : 40;
    }
  }
  return picture;
}

struct Desktop {
  std::unique_ptr<webshell::testing::TestDisplay> display;
  std::unique_ptr<webshell::App> app;
  tavelin::appstate::MonitorRecord monitor;
  std::string file;
};

Desktop& GetDesktop() {
  static Desktop* desktop = [] {
    auto* d = new Desktop();
    std::string error;
    d->display = webshell::testing::TestDisplay::Start(
        &error, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (!d->display) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    webshell::AppOptions options;
    options.identifier = "com.example.capturebench";
    d->app = webshell::App::Create(options, &error);
    if (!d->app) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkPixbuf* picture = DesktopLikePicture();
    gtk_container_add(GTK_CONTAINER(window),
                      gtk_image_new_from_pixbuf(picture));
    g_object_unref(picture);
    gtk_widget_show_all(window);
    webshell::testing::RunMainLoopFor(500);
    auto monitors = get_monitor_list();
    if (!monitors || monitors.value().empty()) {
      std::fprintf(stderr, "no monitor\n");
      std::exit(1);
    }
    d->monitor = monitors.value()[0];
    d->file = capture_temp_file_path(0).value();
    return d;
  }();
  return *desktop;
}

// What a capture does per monitor: grab, encode, write the private file.
void BM_CaptureMonitorToFile(benchmark::State& state) {
  Desktop& desktop = GetDesktop();
  size_t bytes = 0;
  for (auto _ : state) {
    auto image = capture_monitor_image(desktop.monitor);
    if (!image || !write_capture_file(image.value(), desktop.file)) {
      state.SkipWithError("capture failed");
      return;
    }
    bytes = image.value().size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureMonitorToFile)->Unit(benchmark::kMillisecond);

// Peer: the pixels alone, the floor of any capture.
void BM_GrabPixelsOnly(benchmark::State& state) {
  GetDesktop();
  GdkWindow* root = gdk_get_default_root_window();
  for (auto _ : state) {
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(root, 0, 0, kWidth, kHeight);
    benchmark::DoNotOptimize(picture);
    g_object_unref(picture);
  }
}
BENCHMARK(BM_GrabPixelsOnly)->Unit(benchmark::kMillisecond);

// Peer: the encoder at its default level, the choice the capture does not
// make.
void BM_GrabAndEncodeAtDefaultLevel(benchmark::State& state) {
  GetDesktop();
  GdkWindow* root = gdk_get_default_root_window();
  size_t bytes = 0;
  for (auto _ : state) {
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(root, 0, 0, kWidth, kHeight);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
    bytes = size;
    g_free(buffer);
    g_object_unref(picture);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GrabAndEncodeAtDefaultLevel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
