// Tests only: the long connection's peer (lc_peer.py) as a child process,
// its plan and its record of the frames it received.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"

namespace test {

class LongConnectionPeer {
 public:
  // `dir` holds plan.json and frames.jsonl; with a certificate the peer
  // speaks TLS.
  LongConnectionPeer(const std::string& dir,
                     const std::string& cert = "",
                     const std::string& key = "")
      : dir_(dir) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
      return;
    std::vector<std::string> args = {
        TAVELIN_PYTHON,
        std::string(TAVELIN_SOURCE_DIR) +
            "/tests/peers/long_connection/lc_peer.py",
        "--dir",
        dir,
        "--proto-py",
        std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py"};
    if (!cert.empty()) {
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto done = [&] {
      const size_t at = text.find("CONTROL");
      return at != std::string::npos &&
             text.find('\n', at) != std::string::npos;
    };
    while (pid_ > 0 && !done() && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out[0], POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0)
        continue;
      char buffer[128];
      const ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0)
        break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    std::istringstream lines(text);
    for (std::string word; lines >> word;) {
      if (word == "PORT")
        lines >> port_;
      if (word == "CONTROL")
        lines >> control_port_;
    }
    if (port_ == 0) {
      std::fprintf(stderr,
                   "lc_peer.py did not start: it needs python3-protobuf "
                   "(scripts/bootstrap.sh) and the build's proto_py\n");
    }
  }
  ~LongConnectionPeer() {
    if (stdin_ >= 0)
      close(stdin_);
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LongConnectionPeer(const LongConnectionPeer&) = delete;
  LongConnectionPeer& operator=(const LongConnectionPeer&) = delete;

  int port() const { return port_; }
  int control_port() const { return control_port_; }

  // The plan the next accepted connection follows.
  void SetPlan(const std::string& json) const {
    std::ofstream(dir_ + "/plan.json", std::ios::trunc) << json;
  }
  void ClearFrames() const {
    std::ofstream(dir_ + "/frames.jsonl", std::ios::trunc);
  }
  // The frames received so far, one JSON object each.
  std::vector<base::json::JsonValue> Frames() const {
    std::vector<base::json::JsonValue> frames;
    std::ifstream in(dir_ + "/frames.jsonl");
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size(), 2, true) ==
          base::json::kJsonParseOk) {
        frames.push_back(std::move(value));
      }
    }
    return frames;
  }
  std::string FramesText() const {
    std::ifstream in(dir_ + "/frames.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // One command on the control port ({"push": {...}} or {"close": true});
  // true once the peer answered it.
  bool Control(const std::string& json) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(control_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address),
                      sizeof(address)) == 0;
    const std::string line = json + "\n";
    ok = ok && send(fd, line.data(), line.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(line.size());
    char answer[8];
    ok = ok && recv(fd, answer, sizeof(answer), 0) > 0;
    close(fd);
    return ok;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace test
