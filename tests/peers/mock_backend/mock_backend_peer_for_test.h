// Tests only: the mock backend and mock socket server peer
// (mock_backend.py) as a child process, with its script and records.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"

namespace kevda::test {

class MockBackendPeer : public base::net::test::TestPeer {
 public:
  explicit MockBackendPeer(const std::string& dir)
      : TestPeer("tests/peers/mock_backend/mock_backend.py", {"--dir", dir}),
        dir_(dir) {}

  // "127.0.0.1:<port>", the form of the build setting.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Replaces DIR/script.json (written beside it, renamed over it).
  void Script(const std::string& json) const { Write("script.json", json); }
  void SocketScript(const std::string& json) const {
    Write("socket.json", json);
  }
  std::vector<base::json::JsonValue> Exchanges() const {
    return ReadLines("exchanges.jsonl");
  }
  std::vector<base::json::JsonValue> Frames() const {
    return ReadLines("frames.jsonl");
  }

 private:
  void Write(const std::string& name, const std::string& json) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path + ".new", std::ios::trunc) << json;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  std::vector<base::json::JsonValue> ReadLines(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::vector<base::json::JsonValue> values;
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0)
        values.push_back(std::move(value));
    }
    return values;
  }

  std::string dir_;
};

}  // namespace kevda::test
