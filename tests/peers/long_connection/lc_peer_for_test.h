// Tests only: the long connection's peer (lc_peer.py) as a child process,
// its plan and its record of the frames it received.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"

namespace test {

// The peer prints "PORT n CONTROL m" once it listens; the process and its
// start are the shared test peer's.
class LongConnectionPeer : public base::net::test::TestPeer {
 public:
  // `dir` holds plan.json and frames.jsonl; with a certificate the peer
  // speaks TLS.
  LongConnectionPeer(const std::string& dir,
                     const std::string& cert = "",
                     const std::string& key = "")
      : TestPeer("tests/peers/long_connection/lc_peer.py",
                 Args(dir, cert, key)),
        dir_(dir) {
    const size_t at = ready_line().find("CONTROL ");
    if (at != std::string::npos)
      control_port_ = std::atoi(ready_line().c_str() + at + 8);
    if (port() == 0 || control_port_ == 0) {
      std::fprintf(stderr,
                   "lc_peer.py did not start: it needs python3-protobuf "
                   "(scripts/bootstrap.sh) and the build's proto_py\n");
    }
  }

  int control_port() const { return control_port_; }

  // The plan the next accepted connection follows.
  void SetPlan(const std::string& json) const {
    std::ofstream(dir_ + "/plan.json", std::ios::trunc) << json;
  }
  void ClearFrames() const {
    std::ofstream(dir_ + "/frames.jsonl", std::ios::trunc);
    std::ofstream(dir_ + "/ends.jsonl", std::ios::trunc);
  }
  // How many connections ended at the client's side (or broke); each one's
  // frames are all in Frames() by then.
  size_t Ends() const {
    std::ifstream in(dir_ + "/ends.jsonl");
    size_t ends = 0;
    for (std::string line; std::getline(in, line);)
      ends += !line.empty() && line.back() == '}';
    return ends;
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
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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
  static std::vector<std::string> Args(const std::string& dir,
                                       const std::string& cert,
                                       const std::string& key) {
    std::vector<std::string> args = {
        "--dir", dir, "--proto-py",
        std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py"};
    if (!cert.empty())
      args.insert(args.end(), {"--cert", cert, "--key", key});
    return args;
  }

  std::string dir_;
  int control_port_ = 0;
};

}  // namespace test
