#include "devices/sound_server_for_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "base/threading/test_time_factor.h"
#include "util/file/temp_dir_for_test.h"

extern char** environ;

namespace vomrex::devices::test {
namespace {

// The program's own sound clients (the library under test takes the default
// server when a test names none) keep their cookie, settings and runtime
// folder under HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, which the
// program's private home holds. Their default server is a socket there that
// nothing listens on: no client reaches the user's own server, nor starts
// one of its own. A child of the program has it from its parent.
[[maybe_unused]] const bool kNoDefaultSoundServer = [] {
  const std::string& home =
      util::file::internal::PrivateHomeForTest::Get().root();
  // The last argument of setenv replaces a value inherited from the user's session. This runs
  // while the program's statics are initialised.
  if (!home.empty())
    ::setenv("PULSE_SERVER", ("unix:" + home + "/no_sound_server").c_str(), 1);
  return true;
}();

// Later steps win: this process's variables, then the bus and display changes, then `extra`. The
// map keeps one value per key, so a child never sees a variable twice.
std::vector<std::string> Environment(
    const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives the key A and the value "b=c".
    if (eq != std::string::npos)
      all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // No bus and no display: the children reach nothing of the user's.
  all["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  all["DBUS_SYSTEM_BUS_ADDRESS"] = "disabled:";
  all.erase("DISPLAY");
  for (const auto& [key, value] : extra)
    all[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : all)
    out.push_back(key + "=" + value);
  return out;
}

// The pointers borrow from `strings`, which must outlive them and stay unchanged. The closing null
// is how posix_spawnp finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Returns the child's pid, or -1 if it could not be started. `argv` must hold at least the program
// name, which is looked up in PATH when it has no slash.
pid_t Spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* actions) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = Environment(env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(envs);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), actions, nullptr, arg_ptrs.data(),
                   env_ptrs.data()) != 0) {
    return -1;
  }
  return pid;
}

}  // namespace

// `bound` must not be negative: the cast to unsigned would turn it into a huge wait.
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(base::threading::test::ScaledForBuild(
      static_cast<uint64_t>(bound.count())));
}

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout) {
  // The base layer's one poll of the tests, which stretches the bound too.
  return base::threading::test::WaitUntil(condition, timeout);
}

TempFolder::TempFolder() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `pattern` holds the
  // real name afterwards; on failure path_ stays empty and the destructor removes nothing.
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/vomrex_devices_XXXXXX";
  if (mkdtemp(pattern.data()))
    path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty())
    std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::Write(const std::string& name,
                              const std::string& bytes) const {
  const std::string path = Path(name);
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& stdout_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdout_path.empty()) {
    // Opened in the child as descriptor 1, replacing the stdout it would otherwise inherit; an
    // earlier file of that name is emptied.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_ = Spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  Stop(SIGTERM);
}

void ChildProcess::Stop(int signal) {
  // Also keeps kill from getting -1, which would signal every process this user may signal.
  if (pid_ <= 0)
    return;
  ::kill(pid_, signal);
  ::kill(pid_, SIGCONT);
  int status = 0;
  // Waits without a time limit; a signal that interrupts the wait just starts it again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The pid may be reused once the child is reaped, so it is forgotten here, and a second Stop or
  // the destructor does nothing.
  pid_ = -1;
}

bool ChildProcess::Signal(int signal) {
  return pid_ > 0 && ::kill(pid_, signal) == 0;
}

bool RunCommand(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env,
                std::string* output) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; the copy made by dup2 below does
  // not have the flag and stays open as the child's stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Its complaints while the server is still starting are expected.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = Spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads to end of file before waiting, since a child that prints more than the pipe holds would
  // block and never exit. End of file comes only because the parent has closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    break;
  }
  ::close(fds[0]);
  if (pid <= 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Set even when the command failed, but left untouched when the pipe or the spawn did.
  if (output)
    *output = text;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PrivateSoundServer::PrivateSoundServer(std::vector<std::string> modules)
    : modules_(std::move(modules)) {
  // The same path that Start passes to the socket module, so clients given env_ find the daemon
  // there.
  server_ = "unix:" + dir_.Path("native");
  // The server and every client given this: their runtime and state
  // folders and the cookie (which a client makes where it finds none) stay
  // in the server's folder.
  env_ = {{"HOME", dir_.path()},
          {"XDG_RUNTIME_DIR", dir_.path()},
          {"XDG_CONFIG_HOME", dir_.Path("config")},
          {"XDG_CACHE_HOME", dir_.Path("cache")},
          {"PULSE_RUNTIME_PATH", dir_.Path("runtime")},
          {"PULSE_STATE_PATH", dir_.Path("state")},
          {"PULSE_COOKIE", dir_.Path("cookie")},
          {"PULSE_SERVER", server_}};
}

PrivateSoundServer::~PrivateSoundServer() {
  // Runs before the members are destroyed, so the daemon has ended when dir_ removes its folder.
  Stop(SIGTERM);
}

bool PrivateSoundServer::Start() {
  // The server never leaves on its own (no idle exit): it goes with the
  // thread that started it, also when a time-out kills the test program.
  // Its clients (players, recorders) end when it does.
  std::vector<std::string> argv = {
      "setpriv",
      "--pdeathsig",
      "KILL",
      "--",
      "pulseaudio",
      "--daemonize=no",
      "-n",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--system=no",
      "--log-target=stderr",
      "--log-level=error",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" +
          dir_.Path("native")};
  // No shell is involved: a module line with spaces stays one argument and needs no quotes for
  // them.
  for (const std::string& module : modules_) {
    argv.push_back("-L");
    argv.push_back(module);
  }
  // setpriv executes the daemon in its own place and --daemonize=no keeps it there, so the pid
  // held is the daemon's and signals reach it directly.
  process_ = std::make_unique<ChildProcess>(argv, env_);
  // started() tells only that setpriv was spawned. If the daemon then fails to run, the poll finds
  // no answer and gives up at its time-out.
  return process_->started() && WaitFor([&] { return Pactl({"info"}); });
}

void PrivateSoundServer::Stop(int signal) {
  if (process_)
    process_->Stop(signal);
  // Freeze and Thaw return false from here on. The folder and address stay, so Start can bring up
  // a new daemon for the same clients.
  process_.reset();
}

bool PrivateSoundServer::Freeze() {
  // RunCommand has no time limit of its own, so a Pactl call made while the daemon is held may
  // block.
  return process_ && process_->Signal(SIGSTOP);
}

bool PrivateSoundServer::Thaw() {
  return process_ && process_->Signal(SIGCONT);
}

bool PrivateSoundServer::Pactl(std::vector<std::string> args,
                               std::string* output) {
  args.insert(args.begin(), {"pactl", "-s", server_});
  return RunCommand(args, env_, output);
}

std::string PrivateSoundServer::LoadModule(const std::string& name,
                                           const std::string& args) {
  std::string out;
  if (!Pactl({"load-module", name, args}, &out))
    return "";
  // Keeps the first line: "23\n" gives "23". Without a newline, find returns npos and the whole
  // text is kept.
  return out.substr(0, out.find('\n'));
}

namespace {

constexpr char kMarkerPrefix[] = "marker-";

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path needs room for its terminator: with Linux's 108-byte sun_path, 107 characters fit and
  // 108 are refused.
  if (path.size() >= sizeof(address->sun_path))
    return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

HangUpSocket::HangUpSocket() {
  const std::string path = dir_.Path("native");
  server_ = "unix:" + path;
  sockaddr_un address;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0 || wake_fd_ < 0 || !FillAddress(path, &address) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0)
      ::close(fd);
    return;
  }
  // Set before the thread starts, because Loop reads both descriptors without a lock. On the
  // failure path above it stays -1 and no thread runs.
  listen_fd_ = fd;
  thread_ = std::thread(&HangUpSocket::Loop, this);
}

HangUpSocket::~HangUpSocket() {
  if (thread_.joinable()) {
    // Makes the eventfd readable, which wakes the poll in Loop. The descriptors are closed after
    // the join, as Loop uses them until it returns.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    thread_.join();
  }
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

void HangUpSocket::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // Checked before accepting, so a stop is not held up by connections still waiting.
    if (fds[1].revents != 0)
      return;
    sockaddr_un peer;
    // accept4 overwrites this with the real address length. For an unbound peer it covers just the
    // family, so sun_path is not read below.
    socklen_t length = sizeof(peer);
    const int client = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer),
                                 &length, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    // A sound server's clients connect from unbound sockets; the markers
    // from a path of their own.
    const bool marker =
        length > offsetof(sockaddr_un, sun_path) &&
        std::string(peer.sun_path).find(kMarkerPrefix) != std::string::npos;
    ::close(client);
    std::lock_guard<std::mutex> lock(mu_);
    ++(marker ? markers_taken_ : clients_);
    changed_.notify_all();
  }
}

// `count` is a total since construction, not since the call: with two clients already counted, 3
// waits for one more. Markers do not count.
bool HangUpSocket::WaitForClients(uint64_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, Scaled(std::chrono::seconds(20)),
                           [&] { return clients_ >= count; });
}

uint64_t HangUpSocket::Settled() {
  uint64_t marker = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A number of its own gives each call a distinct socket path, marker-1, marker-2 and so on; a
    // bind to an existing path would fail.
    marker = ++markers_sent_;
  }
  sockaddr_un own;
  sockaddr_un address;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The bind must precede the connect, as the bound path is what Loop recognises the marker by.
  // substr(5) drops "unix:" from the address.
  const bool connected =
      fd >= 0 &&
      FillAddress(dir_.Path(kMarkerPrefix + std::to_string(marker)), &own) &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0 &&
      FillAddress(server_.substr(5), &address) &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
          0;
  bool taken = false;
  if (connected) {
    std::unique_lock<std::mutex> lock(mu_);
    taken = changed_.wait_for(lock, Scaled(std::chrono::seconds(20)),
                              [&] { return markers_taken_ >= marker; });
  }
  if (fd >= 0)
    ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // A marker that was not taken leaves the count unsettled: no count
  // matches it.
  return taken ? clients_ : UINT64_MAX;
}

}  // namespace vomrex::devices::test
