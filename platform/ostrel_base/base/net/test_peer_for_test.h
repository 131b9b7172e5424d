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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

namespace base::net::test {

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
  int stdin_ = -1;
  int port_ = 0;
  std::string ready_line_;
};

// Runs a shell command; true when it exited with 0.
inline bool RunCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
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
