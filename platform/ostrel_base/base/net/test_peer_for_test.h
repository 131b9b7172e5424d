// Helpers of the network tests only: the local HTTP peer
// (tests/peers/http/http_peer.py) as a child process, test certificates made
// with the openssl tool, a resolver that sends every name to 127.0.0.1, and
// an HttpClient delegate that records what it is told.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_client.h"
#include "base/net/loopback_for_test.h"
#include "base/net/resolver.h"
#include "base/threading/looper_test_util.h"

extern char** environ;

namespace base::net::test {

namespace internal {

// Starts the peer scripts of this test program through
// tests/peers/peer_starter.py, one interpreter forking a child per peer
// with the peers' modules loaded: a fresh interpreter's start and this
// process's fork (its page tables, hundreds of megabytes under the
// sanitizers) cost a case more than most cases themselves. Start() gives
// -1 when the starter cannot be run, and the caller forks the peer itself.
class PeerStarter {
 public:
  static PeerStarter& Get() {
    static PeerStarter* starter = new PeerStarter();
    return *starter;
  }

  // Starts `args` (the script, then its arguments) with standard input
  // `in` and output `out` (this process keeps its own copies); the peer's
  // process number, or -1 when the starter failed.
  pid_t Start(const std::vector<std::string>& args, int in, int out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A child forked from this process (a death test) has a starter of its
    // own rather than share the parent's socket.
    if (owner_ != getpid()) {
      owner_ = getpid();
      socket_ = -1;
      failed_ = false;
    }
    if (socket_ < 0 && !failed_) {
      namespaces_ = Namespaces();
      failed_ = !Launch();
    }
    // A caller in a namespace of its own (a network of its own, say) forks
    // its peer there.
    if (failed_ || Namespaces() != namespaces_)
      return -1;
    std::string message = CurrentFolder();
    message += '\0' + std::to_string(args.size());
    for (const std::string& arg : args)
      message += '\0' + arg;
    for (char** entry = environ; entry && *entry; ++entry)
      message += '\0' + std::string(*entry);
    iovec part{message.data(), message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* fds = CMSG_FIRSTHDR(&header);
    fds->cmsg_level = SOL_SOCKET;
    fds->cmsg_type = SCM_RIGHTS;
    fds->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int pair[2] = {in, out};
    std::memcpy(CMSG_DATA(fds), pair, sizeof(pair));
    if (sendmsg(socket_, &header, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
      Fail();
      return -1;
    }
    char answer[32];
    const ssize_t n = recv(socket_, answer, sizeof(answer) - 1, 0);
    if (n <= 0) {
      Fail();
      return -1;
    }
    answer[n] = '\0';
    const pid_t pid = std::atoi(answer);
    return pid > 0 ? pid : -1;
  }

 private:
  PeerStarter() = default;

  static std::string CurrentFolder() {
    std::vector<char> buffer(4096);
    return getcwd(buffer.data(), buffer.size()) ? buffer.data() : "/";
  }

  // The calling thread's network, mount and user namespaces.
  static std::string Namespaces() {
    std::string ids;
    for (const char* name : {"net", "mnt", "user"}) {
      struct stat info {};
      if (stat((std::string("/proc/thread-self/ns/") + name).c_str(), &info) ==
          0)
        ids += std::to_string(info.st_ino);
      ids += ' ';
    }
    return ids;
  }

  // Runs the starter in a process group of its own, which it ends with its
  // peers once this process's end of the socket closes.
  bool Launch() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    // The copy has no close-on-exec flag: the starter's own end.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string python = TAVELIN_PYTHON;
    std::string script =
        std::string(TAVELIN_SOURCE_DIR) + "/tests/peers/peer_starter.py";
    std::string fd = "3";
    char* argv[] = {python.data(), script.data(), fd.data(), nullptr};
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pair[1]);
    if (error != 0) {
      close(pair[0]);
      return false;
    }
    // Reaped by a thread of its own: nothing else waits for it, and it ends
    // only with this process's end of the socket.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    socket_ = pair[0];
    return true;
  }

  void Fail() {
    close(socket_);
    socket_ = -1;
    failed_ = true;
  }

  std::mutex mutex_;
  pid_t owner_ = getpid();
  int socket_ = -1;
  bool failed_ = false;
  std::string namespaces_;
};

// A descriptor that becomes readable when process `pid` (not necessarily a
// child of this one) has ended; -1 when it has ended already or the kernel
// has no process descriptors.
inline int OpenProcess(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace internal

// Runs a peer script of tests/peers as a child process; port() is 0 when it
// did not come up within 10 seconds. The peer prints "PORT <n>" once it
// listens; its standard input stays open until the peer is stopped.
class TestPeer {
 public:
  // The HTTP peer (tests/peers/http/http_peer.py).
  explicit TestPeer(const std::vector<std::string>& extra_args = {})
      : TestPeer("tests/peers/http/http_peer.py", extra_args) {}

  // The peer that the cases of this test program share under `key` when the
  // environment names shared peers (TAVELIN_SHARED_PEERS: the state file of
  // tests/peers/shared_peers.py, started by a CTest fixture), else a `Peer`
  // of this process run with `extra_args`, so that a test program run by
  // hand still works. Its port() is 0, and the reason on standard error,
  // when the named peers cannot be read or that one does not answer. Cases
  // that count the peer's connections, stall or stop it, or change its
  // state keep a peer of their own.
  template <typename Peer = TestPeer>
  static std::unique_ptr<TestPeer> SharedOrOwn(
      const std::string& key,
      const std::vector<std::string>& extra_args = {}) {
    const char* state = std::getenv("TAVELIN_SHARED_PEERS");
    if (!state || !*state)
      return std::make_unique<Peer>(extra_args);
    std::ifstream in(state);
    if (!in) {
      std::fprintf(stderr, "shared peers: cannot read %s\n", state);
      return std::unique_ptr<TestPeer>(new TestPeer(Borrowed{0}));
    }
    for (std::string line; std::getline(in, line);) {
      const std::string prefix = "peer " + key + " ";
      if (line.rfind(prefix, 0) != 0)
        continue;
      const int port = std::atoi(line.c_str() + prefix.size());
      if (port <= 0 || !LoopbackAccepts(port)) {
        std::fprintf(stderr, "shared peers: %s on port %d does not answer\n",
                     key.c_str(), port);
        return std::unique_ptr<TestPeer>(new TestPeer(Borrowed{0}));
      }
      return std::unique_ptr<TestPeer>(new TestPeer(Borrowed{port}));
    }
    return std::make_unique<Peer>(extra_args);
  }

 protected:
  // A peer someone else runs and stops.
  struct Borrowed {
    int port;
  };
  explicit TestPeer(Borrowed borrowed) : port_(borrowed.port) {}

  TestPeer(const char* script, const std::vector<std::string>& extra_args) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<std::string> args = {
        TAVELIN_PYTHON, std::string(TAVELIN_SOURCE_DIR) + "/" + script};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Made before the fork: the child of a process with other threads may
    // not allocate (a lock another thread held at the fork stays held in the
    // child, which then hangs before it runs the peer).
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = internal::PeerStarter::Get().Start(
        std::vector<std::string>(args.begin() + 1, args.end()), in[0], out[1]);
    if (pid_ > 0) {
      started_ = true;
    } else {
      pid_ = fork();
      if (pid_ == 0) {
        // The peer goes with the test process, even when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
      }
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string line;
    // An interpreter loading its modules on a machine running many tests at
    // once can take well over ten seconds to listen.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out[0], POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0)
        continue;
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0)
        break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0)
      port_ = std::atoi(line.c_str() + 5);
    ready_line_ = line.substr(0, line.find('\n'));
  }

  // The line the peer printed once it listened, for peers that announce more
  // than their port on it.
  const std::string& ready_line() const { return ready_line_; }

 public:
  ~TestPeer() {
    if (stdin_ >= 0)
      close(stdin_);
    if (pid_ <= 0)
      return;
    if (started_) {
      // The starter's child: its end shows on a process descriptor.
      const int process = internal::OpenProcess(pid_);
      if (process < 0) {
        // Gone already, or a kernel without process descriptors.
        if (errno != ESRCH)
          kill(pid_, SIGKILL);
        return;
      }
      kill(pid_, SIGTERM);
      pollfd ended{process, POLLIN, 0};
      if (poll(&ended, 1, 1000) <= 0) {
        kill(pid_, SIGKILL);
        poll(&ended, 1, 10000);
      }
      close(process);
      return;
    }
    kill(pid_, SIGTERM);
    if (threading::test::WaitUntil(
            [this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 1000))
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path,
                  const std::string& host = "127.0.0.1",
                  bool https = false) const {
    return (https ? "https://" : "http://") + host + ":" +
           std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  // By the peer starter rather than forked from this process.
  bool started_ = false;
  int stdin_ = -1;
  int port_ = 0;
  std::string ready_line_;
};

// Runs a shell command; true when it exited with 0.
inline bool RunCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What a shell command printed on its standard output, its last line
// breaks dropped; "" when it could not run.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      out.append(buffer, got);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// `text` as one word of a shell command.
inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Puts in `dir` a CA ("<name>_ca.pem", "<name>_ca_key.pem") and a server
// certificate signed by it for `host`, a DNS name or an IPv4 literal
// ("<name>_cert.pem", "<name>_key.pem"). The set is made once per build tree
// (tests/peers/test_certs.py) and copied, as RSA keys are slow to make; each
// (name, host) has a CA of its own name, so the trust store, which finds
// issuers by name, never takes one set's CA for another's.
inline bool MakeTestCertificates(const std::string& dir,
                                 const std::string& name,
                                 const std::string& host) {
#ifdef TAVELIN_BINARY_DIR
  const std::string cache = std::string(TAVELIN_BINARY_DIR) + "/test-certs";
#else
  const std::string cache = dir + "/test-certs";
#endif
  // A fresh set is copied from here; the script makes a missing or old one
  // (and takes this lock to replace it).
  const std::string folder = cache + "/" + name + "@" + host;
  const int lock = open((folder + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (lock >= 0) {
    bool copied = false;
    if (flock(lock, LOCK_SH) == 0) {
      constexpr const char* kFiles[] = {"_ca.pem", "_ca_key.pem", "_cert.pem",
                                        "_key.pem"};
      std::error_code error;
      const auto made = std::filesystem::last_write_time(
          folder + "/" + name + "_cert.pem", error);
      copied = !error && std::filesystem::file_time_type::clock::now() - made <
                             std::chrono::hours(23);
      for (const char* file : kFiles) {
        if (copied)
          copied = std::filesystem::copy_file(
              folder + "/" + name + file, dir + "/" + name + file,
              std::filesystem::copy_options::overwrite_existing, error);
      }
    }
    close(lock);
    if (copied)
      return true;
  }
  return RunCommand(ShellQuoted(TAVELIN_PYTHON) + " " +
                    ShellQuoted(std::string(TAVELIN_SOURCE_DIR) +
                                "/tests/peers/test_certs.py") +
                    " --cache " + ShellQuoted(cache) + " --name " +
                    ShellQuoted(name) + " --host " + ShellQuoted(host) +
                    " --into " + ShellQuoted(dir));
}

// Every name is 127.0.0.1.
class LoopbackResolver : public HostResolver {
 public:
  void Resolve(const std::string&, int32_t, Callback callback) override {
    callback({"127.0.0.1"}, 0);
  }
};

// Records the delegate calls of one client.
class RecordingDelegate : public HttpClient::Delegate {
 public:
  struct Result {
    int32_t status = 0;
    int32_t connect_error = 0;
    int32_t detail = 0;
    std::string body;
    std::string url;
    int header_calls = 0;
    int data_calls = 0;
    int redirect_calls = 0;
    std::vector<std::string> hints;  // "ip code"
    Connection::Statistics statistics;
    HttpHeaders headers;
    int32_t redirect_count = 0;
  };

  void OnResponseHeaders(HttpClient*, HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++result_.header_calls;
    result_.headers = response->GetHeaders();
  }
  void OnResponse(HttpClient*, HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++result_.data_calls;
    if (take_body_) {
      if (ByteBuffer body = response->TakeBody())
        result_.body.append(body->begin(), body->end());
    }
  }
  void OnComplete(HttpClient*, HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_.status = response->GetStatusCode();
    result_.connect_error = response->GetConnectErrorCode();
    result_.detail = response->GetDetailErrorCode();
    result_.url = response->GetUrl();
    result_.statistics = response->GetStatistics();
    result_.redirect_count = response->GetRedirectCount();
    if (ByteBuffer body = response->TakeBody())
      result_.body.append(body->begin(), body->end());
    ++completions_;
    done_.notify_all();
  }
  void OnBadConnectionHint(const std::string&,
                           const std::string& ip,
                           int32_t code,
                           int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_.hints.push_back(ip + " " + std::to_string(code));
  }
  bool OnRedirects(HttpClient*, HttpResponse*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++result_.redirect_calls;
    return follow_redirects_;
  }

  // Waits up to 20 seconds for `count` completions in all.
  bool WaitForCompletions(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return completions_ >= count; });
  }
  Result TakeResult() {
    std::lock_guard<std::mutex> lock(mutex_);
    Result result = std::move(result_);
    result_ = Result();
    return result;
  }
  int completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  void set_follow_redirects(bool follow) { follow_redirects_ = follow; }
  void set_take_body(bool take) { take_body_ = take; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  Result result_;
  int completions_ = 0;
  bool follow_redirects_ = true;
  bool take_body_ = true;
};

}  // namespace base::net::test
