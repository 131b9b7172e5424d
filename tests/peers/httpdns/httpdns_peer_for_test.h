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

  // The reply to every later query (see httpdns_peer.py).
  void Reply(const std::string& json) const {
    std::ofstream(dir_ + "/reply.json", std::ios::trunc) << json;
  }
  // The request targets received so far, in order.
  std::vector<std::string> Targets() const {
    std::ifstream in(dir_ + "/requests.txt");
    std::vector<std::string> targets;
    for (std::string line; std::getline(in, line);)
      targets.push_back(line);
    return targets;
  }
  // The peer as a server entry.
  std::string server() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  std::string dir_;
};

}  // namespace kevda::test
