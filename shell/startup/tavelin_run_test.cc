// The executable end to end: started on a display of its own in a fresh
// home, against the service stand-in on 127.0.0.1 over TLS, it shows its
// main window on the launch page, marks it for the library, reports a
// handed-over launch link to the stand-in, and ends cleanly with no thread
// of its own left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper_test_util.h"
#include "shell/startup/running_shell_for_test.h"
#include "tavelin/build_info.h"
#include "util/scoped_env_for_test.h"
#include "webshell/testing/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "shell/startup/x_connection_for_test.h"

extern char** environ;

namespace tavelin::startup {
namespace tavelin_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The library's log files under `root`, as text.
std::string ReadLogs(const std::string& root) {
  std::string text;
  // Read while the shell runs too, when a file can go mid-walk: an error
  // ends the walk instead of throwing.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".dwelp")
      text += RunCommand(std::string(DWELP_READER_FILE) + " '" +
                         it->path().string() + "' 2>&1");
  }
  return text;
}

using testing::RequestClose;
using testing::RunningShell;
using testing::TestConnection;

// tools/service_standin on 127.0.0.1 over TLS with a CA of the test's own,
// and the network settings document that sends every host there.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(const std::string& dir) : dir_(dir) {
    if (!base::net::test::MakeTestCertificates(dir, "standin", "127.0.0.1"))
      return;
    const std::string port_file = dir + "/standin.port";
    std::vector<std::string> arguments = {"/usr/bin/python3",
                                          SERVICE_STANDIN_FILE,
                                          "--cert",
                                          dir + "/standin_cert.pem",
                                          "--key",
                                          dir + "/standin_key.pem",
                                          "--record",
                                          record(),
                                          "--port-file",
                                          port_file,
                                          "--parent",
                                          std::to_string(getpid()),
                                          "--instant"};
    std::vector<char*> argv;
    for (std::string& a : arguments)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&files);
    if (pid_ > 0) {
      base::threading::test::WaitUntil(
          [&] {
            std::ifstream(port_file) >> port_;
            return !port_.empty();
          },
          10000);
    }
    host_ = "127.0.0.1:" + port_;
    std::ofstream(settings())
        << "{\"environments\": {"
        << "\"production\": " << Hosts(true) << ", \"test\": " << Hosts(false)
        << ", \"pre_release\": " << Hosts(true) << "},"
        << "\"anycast\": {\"long_connection\": [], \"quic\": [], "
           "\"api\": []}}";
  }
  ~ServiceStandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && !port_.empty(); }
  const std::string& host() const { return host_; }
  std::string ca() const { return dir_ + "/standin_ca.pem"; }
  std::string settings() const { return dir_ + "/net_settings.json"; }
  std::string record() const { return dir_ + "/requests.jsonl"; }

  // The recorded requests to `path`, once there are `count` of them or
  // after `limit`.
  std::vector<base::json::JsonValue> RequestsTo(const std::string& path,
                                                size_t count,
                                                std::chrono::seconds limit) {
    std::vector<base::json::JsonValue> found;
    base::threading::test::WaitUntil(
        [&] {
          found.clear();
          std::ifstream in(record());
          std::string line;
          while (std::getline(in, line)) {
            base::json::JsonValue entry;
            if (entry.ParseFromJson(line.data(), line.size()) == 0 &&
                entry["path"].AsString() == path) {
              found.push_back(entry);
            }
          }
          return found.size() >= count;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    return found;
  }

 private:
  std::string Hosts(bool with_web) const {
    const std::string h = "\"" + host_ + "\"";
    return "{\"api\": " + h + (with_web ? ", \"web\": " + h : "") +
           ", \"long_connection\": " + h + ", \"quic\": " + h +
           (with_web ? "" : ", \"backend\": \"127.0.0.1\"") + "}";
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::string port_;
  std::string host_;
};

// The top-level window that carries TAVELIN_MAIN_WND, once it is mapped.
::Window FindMainWindow(Display* display, ::Window* property_value) {
  const Atom marker = XInternAtom(display, "TAVELIN_MAIN_WND", False);
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent,
                  &children, &count)) {
    return 0;
  }
  ::Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], marker, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && items == 1 && data) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
        *property_value = *reinterpret_cast<::Window*>(data);
      }
    }
    if (data)
      XFree(data);
  }
  if (children)
    XFree(children);
  return found;
}

size_t Position(const std::string& text,
                const std::string& needle,
                size_t from = 0) {
  return text.find(needle, from);
}

// The names the threads of the shell, its framework's plugins and the
// library stack start with (the system keeps 15 bytes of a name). The
// toolkit, the web engine and the graphics driver keep threads of their own
// until the process ends.
constexpr const char* kOwnThreadNames[] = {
    "tavelin-runtime", "kevda-",   "ostrel.",
    "dns-resolver",    "net-pool", "network-",
    "cursor-event-th", "fs-files", "update-check",
};

bool IsOwnThread(const std::string& name) {
  for (const char* prefix : kOwnThreadNames) {
    if (name.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

// The names of the running process's threads that are the shell's or the
// library's.
std::vector<std::string> OwnThreadsOf(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (IsOwnThread(name))
      names.push_back(name);
  }
  return names;
}

// The threads the exit report names that are the shell's or the library's.
std::vector<std::string> OwnThreadsLeft(const std::string& printed) {
  std::vector<std::string> names;
  const std::string marker = "[exit report] thread ";
  for (size_t at = printed.find(marker); at != std::string::npos;
       at = printed.find(marker, at + 1)) {
    const size_t begin = at + marker.size();
    std::string name = printed.substr(begin, printed.find('\n', begin) - begin);
    if (IsOwnThread(name))
      names.push_back(name);
  }
  return names;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(TavelinRunTest,
     StartsShowsTheMainPageHidesItWhenClosedAndEndsCleanlyOnExit) {
  std::string error;
  auto display = webshell::testing::TestDisplay::Start(&error);
  ASSERT_TRUE(display) << error;
  TestConnection connection(display->display());
  Display* x = connection.get();
  ASSERT_TRUE(x);
  // The toolkit's libraries keep caches for the life of the process; the
  // leak check of a sanitizer build would count them.
  const std::string suppressions = display->root() + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libfontconfig.so\n"
                                 "leak:libjavascriptcoregtk-4.1.so\n";
  // The variables below are for the started shell only; the cases run after
  // this one in the same process get theirs back.
  ::util::ScopedEnvForTest lsan("LSAN_OPTIONS", "suppressions=" + suppressions);
  // The toolkit and the web engine are not built for the race detector.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  ::util::ScopedEnvForTest tsan_options(
      "TSAN_OPTIONS",
      std::string(tsan ? tsan : "") + " ignore_noninstrumented_modules=1");
  const std::string output = display->root() + "/tavelin.out";
  ServiceStandIn standin(display->root());
  ASSERT_TRUE(standin.ok());
  ::util::ScopedEnvForTest net_settings("TAVELIN_NET_SETTINGS",
                                        standin.settings());
  // The base library's client trusts the system's store, which this
  // replaces: only the stand-in's CA is trusted.
  ::util::ScopedEnvForTest cert_file("SSL_CERT_FILE", standin.ca());
  ::util::ScopedEnvForTest exit_report("TAVELIN_EXIT_REPORT", "1");

  RunningShell shell({}, output);
  ::Window main = 0;
  ::Window marked = 0;
  base::threading::test::WaitUntil(
      [&] {
        main = FindMainWindow(x, &marked);
        return main != 0;
      },
      60000);
  ASSERT_NE(main, 0u) << "no main window within 60 s";
  EXPECT_EQ(marked, main);
  // The check of the threads left at the end knows the running ones.
  const std::vector<std::string> running = OwnThreadsOf(shell.pid());
  // (The file-system plugin's thread: the start registered the plugins.)
  for (const char* name :
       {"tavelin-runtime", "kevda-main", "ostrel.log", "fs-files"}) {
    EXPECT_NE(std::find(running.begin(), running.end(), name), running.end())
        << name;
  }
  const std::string xprop =
      RunCommand("xprop -display " + display->display() + " -id " +
                 std::to_string(main) + " TAVELIN_MAIN_WND 2>&1");
  char id[32];
  std::snprintf(id, sizeof(id), "0x%lx", main);
  EXPECT_NE(
      xprop.find("TAVELIN_MAIN_WND(WINDOW): window id # " + std::string(id)),
      std::string::npos)
      << xprop;

  // A second start hands its links over and ends; the running one shows its
  // main window and asks the page to show the link's page. Only the link
  // with a launch id is reported, once, with its first launch id decoded
  // as a form value; a prefix in another case is no launch link.
  RunningShell second(
      {"tavelin://launch?from_source=b&target_page=c%7Cd", "--x=a|b",
       "TAVELIN://launch?launch_id=upper", "tavelin://launch",
       "tavelin://launch?launch_id=a+b%2F%7C&launch_id=dup&"
       "from_source=web"},
      display->root() + "/second.out");
  EXPECT_EQ(second.WaitExit(60s), 0);
  const std::vector<base::json::JsonValue> reports =
      standin.RequestsTo("/api/joint/app/state", 1, 30s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["method"].AsString(), "POST");
  const std::string web_state =
      R"({"uuid":"a b/|","state":"appArousal","from_source":"web"})";
  EXPECT_EQ(reports[0]["body_length"].AsInteger(),
            static_cast<int64_t>(web_state.size()));
  std::vector<std::string> headers;
  for (size_t i = 0; i < reports[0]["headers"].Size(); ++i)
    headers.push_back(reports[0]["headers"][i].AsString());
  for (const char* name : {"content-type", "x-instance-id"}) {
    EXPECT_NE(std::find(headers.begin(), headers.end(), name), headers.end())
        << name;
  }
  EXPECT_EQ(std::find(headers.begin(), headers.end(), "x-route-env"),
            headers.end());

  // The page has loaded through the content protocol, the link's page was
  // asked for and the launch report's answer was read before the close: the
  // library's log says each (it is written in batches, so it is read until
  // all are there; each read starts the log reader, so not more often than
  // every 100 ms).
  auto next_read = std::chrono::steady_clock::now();
  const auto before_close = [&] {
    if (std::chrono::steady_clock::now() < next_read)
      return false;
    next_read = std::chrono::steady_clock::now() + 100ms;
    const std::string logs = ReadLogs(display->root());
    return logs.find("page load: main, Finished") != std::string::npos &&
           logs.find("Deeplink : tavelin_launch_for_store_refresh in ") !=
               std::string::npos &&
           logs.find("deeplink: resp status: ") != std::string::npos;
  };
  EXPECT_TRUE(base::threading::test::WaitUntil(before_close, 60000))
      << ReadLogs(display->root());
  // Closing the main window hides it; the application goes on.
  RequestClose(x, main);
  ::Window still_shown = main;
  base::threading::test::WaitUntil(
      [&] {
        still_shown = FindMainWindow(x, &marked);
        return still_shown == 0;
      },
      60000);
  EXPECT_EQ(still_shown, 0u) << "the main window is still shown";
  EXPECT_EQ(shell.WaitExit(1s), -1) << RunCommand("tail -c 3000 " + output);
  // The session's end takes the exit road of the tray's quit.
  kill(shell.pid(), SIGTERM);
  EXPECT_EQ(shell.WaitExit(60s), 0) << RunCommand("tail -c 3000 " + output);

  std::ifstream out_file(output);
  const std::string printed((std::istreambuf_iterator<char>(out_file)),
                            std::istreambuf_iterator<char>());
  const std::string logs = ReadLogs(display->root());
  EXPECT_NE(printed.find("[trace] load cppext start"), std::string::npos);
  // The rest is in the library's log, written once it is bound.
  const char* in_order[] = {
      "[trace] cppext init start",
      "[trace] cppext init end",
      "[trace] load cppext end",
      "[trace] init quorvin start",
      "Panic hook has been set up",
      "[trace] init quorvin end",
      "[trace] drummel run",
      "loading content.pkg, wanted_path: , real_path: ",
      "[trace] drummel app setup start",
      "[trace] windows manager setup start",
      "[trace] drummel app setup end",
      "[trace] application ready",
      "load: uri=halvenor://tavelin/chat.html",
      "window event: close requested, main",
      "[trace] run event exit!",
      "[trace] clear before exit",
  };
  size_t at = 0;
  for (const char* line : in_order) {
    const size_t found = Position(logs, line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos)
      at = found;
  }
  EXPECT_EQ(Count(logs, "kevda uninit"), 1u);
  // Every window the start made was announced, the helper windows of the
  // local-storage copy too, and the library heard of the main window's
  // focus.
  for (const char* label :
       {"main", "local-storage-http", "local-storage-https"}) {
    EXPECT_EQ(Count(logs, std::string("window created ") + label + "\n") +
                  Count(logs, std::string("window created ") + label + " "),
              1u)
        << label;
  }
  EXPECT_NE(logs.find("Window focus state true update succeeded for: main"),
            std::string::npos);
  EXPECT_NE(logs.find("page load: main, Finished"), std::string::npos);
  // The library learns of the close, whatever it answers.
  EXPECT_EQ(Count(logs, "Window close state update succeeded for: main") +
                Count(logs, "Window close state update failed for main: "),
            1u);
  // The local-storage helper pages record the copy once and are closed.
  EXPECT_EQ(Count(logs, "[trace] local storage migrate v1 done") -
                Count(logs, "[trace] local storage migrate v1 done value"),
            1u);
  EXPECT_NE(logs.find("destroy https_win"), std::string::npos);
  // The hand-over kept the argument with its "|" whole.
  EXPECT_NE(logs.find("deeplink: handler from single_instance_callback: "),
            std::string::npos);
  EXPECT_NE(logs.find("\"--x=a|b\", "), std::string::npos);
  EXPECT_NE(logs.find("not found: launch_id | scheme: tavelin://launch?"),
            std::string::npos);
  EXPECT_NE(logs.find("Triggering store refresh for page: c|d"),
            std::string::npos);
  EXPECT_EQ(Count(logs, "[trace] clear before exit"), 1u);
  // The launch report went to the API host of the network settings, the one
  // the library uses, and its answer was read.
  EXPECT_EQ(Count(logs, "deeplink: process url:"), 3u);
  EXPECT_EQ(Count(logs, "not found: launch_id | scheme: "), 2u);
  EXPECT_NE(logs.find("request urlhttps://" + standin.host() +
                      "/api/joint/app/state"),
            std::string::npos);
  EXPECT_EQ(Count(logs, "deeplink: resp status: 200 OK"), 1u);

  // The data strings, read back through the library as the process ended:
  // the folders of this home, the build's version and the stand-in's
  // addresses, which the library published from the network settings.
  for (const std::string& line : {
           "dkey_root_data_dir=" + display->root() +
               "/data/com.halvenor.tavelin",
           "dkey_temp_dir=" + display->root() + "/runtime/com.halvenor.tavelin",
           std::string("dkey_app_full_version=") + build_info::kAppFullVersion,
           std::string("dkey_os_type=linux"),
           "dkey_env=https://" + standin.host(),
           "cgi-env=https://" + standin.host(),
       }) {
    EXPECT_NE(printed.find("[exit report] data string " + line + "\n"),
              std::string::npos)
        << line;
  }
  EXPECT_NE(printed.find("[exit report] end\n"), std::string::npos);
  // Every thread of the shell and the library stack has ended.
  EXPECT_EQ(OwnThreadsLeft(printed), std::vector<std::string>());
  // The set-up step's sections, each begun and ended, in order.
  at = 0;
  for (const char* name :
       {"content_updater", "web_db", "scheme", "updater", "system_tray",
        "emit_util", "local_storage_migrate"}) {
    for (const char* edge : {"_begin", "_end"}) {
      const std::string step =
          std::string("step_name: drummel_core_") + name + edge;
      const size_t found = Position(logs, step, at);
      EXPECT_NE(found, std::string::npos) << step;
      if (found != std::string::npos)
        at = found;
    }
  }
}

}  // namespace
}  // namespace tavelin_run_test
}  // namespace tavelin::startup
