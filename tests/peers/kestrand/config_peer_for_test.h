// Tests only: the remote-configuration service (config_peer.py) as a child
// process, over HTTPS with a test CA for 127.0.0.1 and the test RSA-1024
// key made once per build tree.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"

namespace kevda::test {

class ConfigPeer : public base::net::test::TestPeer {
 public:
  static constexpr char kSignText[] = "peersalt";
  static constexpr char kAppKey[] = "peerappkey";

  // `dir` holds the certificates, the script and the request record.
  explicit ConfigPeer(const std::string& dir)
      : TestPeer("tests/peers/kestrand/config_peer.py", Prepare(dir)),
        dir_(dir) {}

  static std::string KeyPath() {
    return std::string(TAVELIN_BINARY_DIR) +
           "/test-certs/kestrand_config_rsa1024.pem";
  }
  // The public half of the key, PEM SubjectPublicKeyInfo.
  static std::string PublicKey() {
    std::ifstream in(KeyPath() + ".pub");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string Origin() const {
    return "https://127.0.0.1:" + std::to_string(port());
  }

  // The answers of the next requests (see config_peer.py), written beside
  // the script and renamed over it.
  void Script(const std::string& json) const {
    const std::string path = dir_ + "/script.json";
    std::ofstream(path + ".new", std::ios::trunc) << json;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  std::vector<base::json::JsonValue> Requests() const {
    std::ifstream in(dir_ + "/requests.jsonl");
    std::vector<base::json::JsonValue> requests;
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0)
        requests.push_back(std::move(value));
    }
    return requests;
  }
  // Waits (at most 10 s) until `count` requests were recorded.
  bool WaitForRequests(size_t count) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Requests().size() < count) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool trusted() const { return trusted_; }

 private:
  static std::vector<std::string> Prepare(const std::string& dir) {
    trusted_ = base::net::test::MakeTestCertificates(dir, "kestrand_config",
                                                     "127.0.0.1") &&
               base::net::AddTrustedCaFile(dir + "/kestrand_config_ca.pem");
    return {"--dir",       dir,
            "--cert",      dir + "/kestrand_config_cert.pem",
            "--key",       dir + "/kestrand_config_key.pem",
            "--rsa-key",   KeyPath(),
            "--sign-text", kSignText,
            "--app-key",   kAppKey};
  }

  static inline bool trusted_ = false;
  std::string dir_;
};

}  // namespace kevda::test
