// Tests only: the analytics collection server (collector_peer.py) as a child
// process, with the test RSA-1024 key made once per build tree.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"

namespace vinsora::test {

class CollectorPeer : public base::net::test::TestPeer {
 public:
  // `dir` holds the mode file and the record of decoded frames.
  explicit CollectorPeer(const std::string& dir)
      : TestPeer("tests/peers/analytics/collector_peer.py",
                 {"--dir", dir, "--key", KeyPath()}),
        dir_(dir) {}

  static std::string KeyPath() {
    return std::string(TAVELIN_BINARY_DIR) +
           "/test-certs/analytics_collector_rsa1024.pem";
  }
  // The public half of the key, PEM SubjectPublicKeyInfo.
  static std::string PublicKey() {
    std::ifstream in(KeyPath() + ".pub");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // How the next connections are answered (see collector_peer.py).
  void SetMode(const std::string& mode) const {
    std::ofstream(dir_ + "/mode.new", std::ios::trunc) << mode;
    std::rename((dir_ + "/mode.new").c_str(), (dir_ + "/mode").c_str());
  }

  std::vector<base::json::JsonValue> Frames() const {
    std::ifstream in(dir_ + "/frames.jsonl");
    std::vector<base::json::JsonValue> frames;
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0)
        frames.push_back(std::move(value));
    }
    return frames;
  }

 private:
  std::string dir_;
};

}  // namespace vinsora::test
