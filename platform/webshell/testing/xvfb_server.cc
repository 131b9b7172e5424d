#include "webshell/testing/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "util/file/temp_dir_for_test.h"

namespace webshell::testing {

namespace {

std::string FindInPath(const char* name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(std::string* error,
                                              const std::string& screen) {
  std::string xvfb = FindInPath("Xvfb");
  if (xvfb.empty()) {
    *error = "Xvfb not found (Debian package xvfb)";
    return nullptr;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = {xvfb,   "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      ::_exit(1);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      break;
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0)
      break;
    if (c == '\n')
      done = true;
    else
      number.push_back(c);
  }
  ::close(fds[0]);
  if (!done || number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    *error = "Xvfb did not start";
    return nullptr;
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      return;
    ::usleep(20 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

namespace {

// GLib reads HOME and the XDG base folders once per process, at their first
// use, and keeps them. Read while a display's folders (below), or a case's
// own, stand in the variables, they would name a folder removed at the end
// of that case, and the toolkit goes on writing there (its list of recent
// files, for one), making the folder again. Read once with the program's own
// home, which lasts until the program ends, they name folders that stay.
void PinToolkitFoldersToTheProgramsHome() {
  static std::once_flag pinned;
  std::call_once(pinned, [] {
    const auto variables = util::file::ProgramHomeVariablesForTest();
    if (variables.empty())
      return;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const auto& [name, folder] : variables) {
      const char* old = ::getenv(name);
      saved.emplace_back(name,
                         old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, folder.c_str(), 1);
    }
    g_get_home_dir();
    g_get_user_data_dir();
    g_get_user_state_dir();
    g_get_user_config_dir();
    g_get_user_cache_dir();
    g_get_user_runtime_dir();
    for (const auto& [name, old] : saved) {
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  });
}

}  // namespace

std::unique_ptr<TestDisplay> TestDisplay::Start(std::string* error,
                                                const std::string& screen) {
  PinToolkitFoldersToTheProgramsHome();
  // In the test's temporary folder, as every other test file is.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/webshell-test-XXXXXX";
  char* base = pattern.data();
  if (!::mkdtemp(base)) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  std::string root = base;
  std::unique_ptr<XvfbServer> server = XvfbServer::Start(error, screen);
  if (!server) {
    ::rmdir(base);
    return nullptr;
  }
  for (const char* sub : {"/home", "/data", "/config", "/cache", "/runtime"})
    ::mkdir((root + sub).c_str(), 0700);
  SavedVariables saved;
  auto set = [&saved](const char* name, const std::string& value,
                      bool overwrite) {
    const char* old = ::getenv(name);
    if (old && !overwrite)
      return;
    saved.emplace_back(name,
                       old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  };
  set("DISPLAY", server->display(), true);
  set("GDK_BACKEND", "x11", true);
  set("NO_AT_BRIDGE", "1", true);
  // Without a bus address the toolkit and the web engine would start a
  // session bus of their own through the X server, which outlives the test.
  // A test that needs a bus makes a private one and points this at it.
  set("DBUS_SESSION_BUS_ADDRESS", "disabled:", false);
  set("HOME", root + "/home", true);
  set("XDG_DATA_HOME", root + "/data", true);
  set("XDG_CONFIG_HOME", root + "/config", true);
  set("XDG_CACHE_HOME", root + "/cache", true);
  set("XDG_RUNTIME_DIR", root + "/runtime", true);
  // The web engine's media framework writes its plugin registry under the
  // cache folder once it has scanned the plugins, which can be after the
  // test has ended and removed this folder: the write then makes the folder
  // again, and it stays. A registry of the build's own is written once,
  // where nothing removes it, and spares each window the scan.
  set("GST_REGISTRY", WEBSHELL_TEST_MEDIA_REGISTRY, true);
  return std::unique_ptr<TestDisplay>(
      new TestDisplay(std::move(server), std::move(root), std::move(saved)));
}

TestDisplay::~TestDisplay() {
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace webshell::testing
