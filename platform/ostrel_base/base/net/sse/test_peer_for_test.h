// Runs tests/peers/sse/sse_peer.py on a free loopback port for one test.
// Only for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace base::net::test {

class SSETestPeer {
 public:
  // Starts the peer and waits (at most `timeout_ms`) for its port.
  explicit SSETestPeer(int timeout_ms = 15000) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script =
        std::string(TAVELIN_SOURCE_DIR) + "/tests/peers/sse/sse_peer.py";
    char* argv[] = {const_cast<char*>(TAVELIN_PYTHON),
                    const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&pid_, TAVELIN_PYTHON, &actions, nullptr, argv, environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (pid_ > 0)
      port_ = ReadPort(out[0], timeout_ms);
    ::close(out[0]);
  }

  ~SSETestPeer() {
    if (stdin_ >= 0)
      ::close(stdin_);  // the peer exits when its input closes
    if (pid_ <= 0)
      return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
        return;
      if (i == 100)
        ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  SSETestPeer(const SSETestPeer&) = delete;
  SSETestPeer& operator=(const SSETestPeer&) = delete;

  // 0 when the peer did not come up.
  int port() const { return port_; }
  std::string Url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }

 private:
  static int ReadPort(int fd, int timeout_ms) {
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return 0;
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0)
        return 0;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0)
      return 0;
    return std::atoi(line.c_str() + 5);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace base::net::test
