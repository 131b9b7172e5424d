// Tests only: the stand-in HTTP DNS service (httpdns_peer.py) as a child
// process on 127.0.0.1, answering every query with the scripted reply.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "base/net/test_peer_for_test.h"

namespace kevda::test {

class HttpDnsPeer : public base::net::test::TestPeer {
 public:
  // `dir` holds the reply script and the request record.
  explicit HttpDnsPeer(const std::string& dir)
      : TestPeer("tests/peers/httpdns/httpdns_peer.py", {"--dir", dir}),
        dir_(dir) {}
  // On `port` (0: any), decrypting the queried hosts and encrypting
  // "answer" texts with the key held in the environment variable `key_env`.
  HttpDnsPeer(const std::string& dir, int port, const std::string& key_env)
      : TestPeer("tests/peers/httpdns/httpdns_peer.py",
                 {"--dir", dir, "--port", std::to_string(port), "--key-env",
                  key_env}),
        dir_(dir) {}

  // The reply to every later query (see httpdns_peer.py).
  void Reply(const std::string& json) const {
    std::ofstream(dir_ + "/reply.json", std::ios::trunc) << json;
  }
  // The request targets received so far, in order.
  std::vector<std::string> Targets() const { return Lines("requests.txt"); }
  // With a key: the hosts queried so far, decrypted, in order.
  std::vector<std::string> Hosts() const { return Lines("hosts.txt"); }
  // Lets the replies that "hold" on `gate` go.
  void Release(const std::string& gate) const {
    std::ofstream(dir_ + "/" + gate) << "go";
  }
  // The peer as a server entry.
  std::string server() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  std::vector<std::string> Lines(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::string dir_;
};

}  // namespace kevda::test
