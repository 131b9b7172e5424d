// The shell's start and its idle memory beside the smallest GTK + WebKit
// program that shows the same page (minimal_webview.c), in alternated rounds
// (bench/alternated_runs.h) on an X server of the benchmark's own:
//   Start/<program>  from the process start (spawn) until its window, shown
//                    once the main window's first page finished loading, is
//                    viewable and carries the TAVELIN_MAIN_WND mark. Both
//                    programs show the window from the page's load-finished
//                    signal and then mark it, so both reach the same point.
//   Every run then stays idle for SHELL_START_IDLE_SECONDS (10 when unset)
//   and reads the PSS of the program and every process below it (counters
//   pss_kb, anon_pss_kb, ui_pss_kb, web_pss_kb, web_processes; a table of
//   medians at the end), and ends the program through its quit road: SIGTERM,
//   which the shell takes the way of the tray's quit; a program that does not
//   end within 15 s fails the run (quit_ms counts the way out).
// The peer shows the same document as the shell's main window (chat.html of
// the built content package, served under the shell's scheme and origin) in
// a window of the same size, with the same drawing: painting on the CPU
// where the machine has no GPU, as the shell's views do
// (webshell/render_device.h). Each program runs in a home of its own, kept
// across its rounds after one untimed first start, so the rounds are the
// user's every start after the first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "process_pss.h"
#include "webshell/render_device.h"
#include "webshell/testing/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell's main window opens at this size on a fresh placement.
constexpr char kWindowSize[] = "1200x800";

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

int IdleSeconds() {
  const char* text = getenv("SHELL_START_IDLE_SECONDS");
  return text && *text ? std::max(0, atoi(text)) : 10;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::string home;  // kept across the program's runs
};

Program Shell() {
  return {"tavelin", {TAVELIN_EXECUTABLE}, ""};
}

Program Minimal() {
  std::vector<std::string> argv = {MINIMAL_WEBVIEW_EXECUTABLE};
  if (!webshell::HasGpuDevice("/dev"))
    argv.push_back("--cpu-drawing");
  argv.insert(argv.end(),
              {"--size", kWindowSize, "--content", CONTENT_PACKAGE_DIR,
               // The page and the launch parameters the shell gives it.
               "halvenor://tavelin/chat.html?app_theme=light&app_lang=en-US&"
               "system_lang=en-US"});
  return {"minimal", argv, ""};
}

// The programs of the comparison, their homes made on first use.
Program& Get(const std::string& name) {
  static std::map<std::string, Program> programs = [] {
    std::map<std::string, Program> made;
    for (Program program : {Shell(), Minimal()}) {
      char pattern[] = "/tmp/shell_start_bench_XXXXXX";
      program.home = mkdtemp(pattern);
      made[program.name] = program;
    }
    return made;
  }();
  return programs.at(name);
}

// A started program in its home.
class Started {
 public:
  explicit Started(const Program& program) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      env.push_back(*e);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const std::string folder = program.home + "/" + name;
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
      env.push_back(std::string(name) + "=" + folder);
    }
    env.push_back("DISPLAY=" + Server().display());
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("LANG=en_US.UTF-8");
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
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&files);
  }

  ~Started() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Seconds until the marked window is viewable; negative on time-out.
  double WaitForWindow() {
    if (pid_ <= 0)
      return -1;
    Display* x = XOpenDisplay(Server().display().c_str());
    const Atom marker = XInternAtom(x, "TAVELIN_MAIN_WND", False);
    const auto end = start_ + 60s;
    ::Window window = 0;
    while (std::chrono::steady_clock::now() < end && !window) {
      ::Window root, parent, *children = nullptr;
      unsigned int count = 0;
      XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
      for (unsigned int i = 0; i < count && !window; ++i) {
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
          window = children[i];
        }
        if (data)
          XFree(data);
      }
      if (children)
        XFree(children);
      if (!window)
        std::this_thread::sleep_for(1ms);
    }
    XCloseDisplay(x);
    if (!window)
      return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start_)
        .count();
  }

  std::vector<bench::ProcessPss> Processes() const {
    return bench::TreeProcesses(pid_);
  }

  // SIGTERM, the quit road of both programs; ms until the process ended
  // with status 0, negative when it did not within 15 s or ended otherwise.
  double Quit() {
    const auto asked = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    while (std::chrono::steady_clock::now() - asked < 15s) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        ended_ = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(
              stderr, "ended with %s %d after SIGTERM\n",
              WIFEXITED(status) ? "status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
          return -1;
        }
        return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now() - asked)
            .count();
      }
      std::this_thread::sleep_for(5ms);
    }
    std::fprintf(stderr, "still running 15 s after SIGTERM\n");
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::chrono::steady_clock::time_point start_;
};

// The memory of every run, by program, for the closing table.
struct MemoryRun {
  long total = 0, anon = 0, ui = 0, web = 0;
};
std::map<std::string, std::vector<MemoryRun>>& MemoryRuns() {
  static std::map<std::string, std::vector<MemoryRun>> runs;
  return runs;
}

void StartRun(benchmark::State& state, const std::string& name) {
  const Program& program = Get(name);
  for (auto _ : state) {
    Started started(program);
    const double seconds = started.WaitForWindow();
    if (seconds < 0) {
      state.SkipWithError("no window within 60 s");
      break;
    }
    state.SetIterationTime(seconds);
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    MemoryRun memory;
    long web_processes = 0;
    for (const bench::ProcessPss& process : started.Processes()) {
      memory.total += process.pss_kb;
      memory.anon += process.anon_pss_kb;
      if (process.name.rfind("WebKitWebProces", 0) == 0) {
        memory.web += process.pss_kb;
        ++web_processes;
      } else if (process.name.rfind("WebKit", 0) != 0) {
        memory.ui += process.pss_kb;
      }
    }
    const double quit_ms = started.Quit();
    if (quit_ms < 0) {
      state.SkipWithError("did not end with status 0 within 15 s of SIGTERM");
      break;
    }
    MemoryRuns()[name].push_back(memory);
    state.counters["pss_kb"] = static_cast<double>(memory.total);
    state.counters["anon_pss_kb"] = static_cast<double>(memory.anon);
    state.counters["ui_pss_kb"] = static_cast<double>(memory.ui);
    state.counters["web_pss_kb"] = static_cast<double>(memory.web);
    state.counters["web_processes"] = static_cast<double>(web_processes);
    state.counters["quit_ms"] = quit_ms;
  }
}

template <typename T>
T MedianOf(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T() : v[v.size() / 2];
}

void PrintMemory() {
  std::printf(
      "\nIdle memory after %d s (PSS in MB of the program and every process "
      "below it): median (min-max)\n",
      IdleSeconds());
  std::printf("%-10s %6s %22s %22s %22s %22s\n", "program", "runs", "total",
              "anon+shmem", "ui side", "web processes");
  std::map<std::string, long> medians;
  for (const auto& [name, runs] : MemoryRuns()) {
    auto column = [&runs](long MemoryRun::*field) {
      std::vector<long> values;
      for (const MemoryRun& run : runs)
        values.push_back(run.*field);
      const auto [low, high] =
          std::minmax_element(values.begin(), values.end());
      char text[64];
      std::snprintf(text, sizeof(text), "%.1f (%.1f-%.1f)",
                    MedianOf(values) / 1024.0, *low / 1024.0, *high / 1024.0);
      return std::pair<std::string, long>(text, MedianOf(values));
    };
    const auto total = column(&MemoryRun::total);
    medians[name] = total.second;
    std::printf("%-10s %6zu %22s %22s %22s %22s\n", name.c_str(), runs.size(),
                total.first.c_str(), column(&MemoryRun::anon).first.c_str(),
                column(&MemoryRun::ui).first.c_str(),
                column(&MemoryRun::web).first.c_str());
  }
  if (medians.count("tavelin") && medians.count("minimal")) {
    std::printf("tavelin - minimal: %+.1f MB (medians)\n",
                (medians["tavelin"] - medians["minimal"]) / 1024.0);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The first start of each program fills its home (web data, stores,
  // caches), as a user's first start does; it is not timed.
  for (const char* name : {"tavelin", "minimal"}) {
    Started first(Get(name));
    const bool shown = first.WaitForWindow() >= 0;
    // The first start's own follow-up work (the shell's local-storage
    // copy above all) ends before the quit.
    std::this_thread::sleep_for(5s);
    if (!shown || first.Quit() < 0) {
      std::fprintf(stderr, "%s: the untimed first start failed\n", name);
      return 1;
    }
  }
  alternated_runs::Comparison start;
  start.name = "Start";
  start.configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  start.sides = {
      {"tavelin", [](benchmark::State& state) { StartRun(state, "tavelin"); }},
      {"minimal", [](benchmark::State& state) { StartRun(state, "minimal"); }}};
  alternated_runs::Add(start);
  return alternated_runs::Main(argc, argv, [] {
    PrintMemory();
    for (const char* name : {"tavelin", "minimal"}) {
      std::error_code ignored;
      fs::remove_all(Get(name).home, ignored);
    }
  });
}
