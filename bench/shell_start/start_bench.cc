// The shell's start and its memory beside the smallest GTK + WebKit program
// that loads the same page (minimal_webview.c), in the same run, on an X
// server of the benchmark's own:
//   Start/<program>  from the process start until its window, shown after
//                    the page's load finished, is on the screen;
//   Memory/<program> the PSS of the program and its web processes after
//                    10 s idle (kB, counter "pss_kb").
// The minimal program runs as it comes and painting on the CPU, which is how
// the shell paints where the machine has no GPU.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_pss.h"
#include "webshell/testing/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

webshell::testing::XvfbServer& Server() {
  static std::unique_ptr<webshell::testing::XvfbServer> server = [] {
    // Windows come and go while the benchmark looks at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::string error;
    auto made = webshell::testing::XvfbServer::Start(&error);
    if (!made) {
      fprintf(stderr, "no X server: %s\n", error.c_str());
      std::exit(1);
    }
    return made;
  }();
  return *server;
}

struct Program {
  std::vector<std::string> argv;
};

Program Shell() {
  return {{TAVELIN_EXECUTABLE}};
}
Program Minimal() {
  return {{MINIMAL_WEBVIEW_EXECUTABLE,
           "file://" + std::string(CONTENT_PACKAGE_DIR) + "/launch.html"}};
}
// Painting on the CPU, as the shell's views do on a machine without a GPU
// (webshell/render_device.h): the peer with the shell's own drawing there.
Program MinimalCpuDrawing() {
  return {{MINIMAL_WEBVIEW_EXECUTABLE, "--cpu-drawing",
           "file://" + std::string(CONTENT_PACKAGE_DIR) + "/launch.html"}};
}

// A started program in a fresh home.
class Started {
 public:
  explicit Started(const Program& program) {
    char pattern[] = "/tmp/shell_start_bench_XXXXXX";
    root_ = mkdtemp(pattern);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      env.push_back(*e);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const std::string folder = root_ + "/" + name;
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
      env.push_back(std::string(name) + "=" + folder);
    }
    env.push_back("DISPLAY=" + Server().display());
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("TAVELIN_NET_SETTINGS=" + std::string(NET_SETTINGS_FILE));
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = program.argv;
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    start_ = std::chrono::steady_clock::now();
    posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
  }

  ~Started() {
    Display* x = XOpenDisplay(Server().display().c_str());
    if (x && window_) {
      XEvent event = {};
      event.xclient.type = ClientMessage;
      event.xclient.window = window_;
      event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] =
          static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
      XSendEvent(x, window_, False, NoEventMask, &event);
      XFlush(x);
    }
    if (x)
      XCloseDisplay(x);
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended)
        std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Seconds until the marked window is viewable; negative on time-out.
  double WaitForWindow() {
    Display* x = XOpenDisplay(Server().display().c_str());
    const Atom marker = XInternAtom(x, "TAVELIN_MAIN_WND", False);
    const auto end = start_ + 60s;
    while (std::chrono::steady_clock::now() < end && !window_) {
      ::Window root, parent, *children = nullptr;
      unsigned int count = 0;
      XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
      for (unsigned int i = 0; i < count && !window_; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x, children[i], marker, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &after, &data);
        XWindowAttributes attributes;
        if (type == XA_WINDOW && items == 1 &&
            XGetWindowAttributes(x, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          window_ = children[i];
        }
        if (data)
          XFree(data);
      }
      if (children)
        XFree(children);
      if (!window_)
        std::this_thread::sleep_for(2ms);
    }
    XCloseDisplay(x);
    if (!window_)
      return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start_)
        .count();
  }

  // PSS of the program and every process below it, in kB.
  long PssKb() const { return bench::TreePssKb(pid_); }

 private:
  std::string root_;
  pid_t pid_ = -1;
  ::Window window_ = 0;
  std::chrono::steady_clock::time_point start_;
};

void Start(benchmark::State& state, Program program) {
  for (auto _ : state) {
    Started started(program);
    const double seconds = started.WaitForWindow();
    if (seconds < 0) {
      state.SkipWithError("no window within 60 s");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void Memory(benchmark::State& state, Program program) {
  long pss = 0;
  for (auto _ : state) {
    Started started(program);
    if (started.WaitForWindow() < 0) {
      state.SkipWithError("no window within 60 s");
      break;
    }
    std::this_thread::sleep_for(10s);
    pss = started.PssKb();
  }
  state.counters["pss_kb"] = static_cast<double>(pss);
}

BENCHMARK_CAPTURE(Start, minimal, Minimal())
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Start, minimal_cpu_drawing, MinimalCpuDrawing())
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Start, tavelin, Shell())
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memory, minimal, Minimal())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Memory, minimal_cpu_drawing, MinimalCpuDrawing())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Memory, tavelin, Shell())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
