// Tests only: the object store and its credential route
// (object_store_peer.py) as a child process over HTTPS on 127.0.0.1, with a
// test CA the process trusts.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"

namespace kevda::test {

class ObjectStorePeer : public base::net::test::TestPeer {
 public:
  // `dir` holds the certificates, the controls and the records.
  // `record_secret`: the log web service's signing secret, checked on every
  // record-log request when not empty. `script`: the peer, or one that
  // takes its arguments and keeps its records (tests/peers/npm/s3rver_gate.py).
  explicit ObjectStorePeer(
      const std::string& dir,
      const std::string& record_secret = "",
      const char* script = "tests/peers/object_store/object_store_peer.py")
      : TestPeer(script, Prepare(dir, record_secret)), dir_(dir) {}

  bool trusted() const { return trusted_; }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::string CredentialUrl() const {
    return Url("/api/resource/genUploadInfo");
  }

  // Replaces the controls (see object_store_peer.py); written beside and
  // renamed over, so that a request reads the old or the new ones whole.
  // Each call starts a new epoch: store requests are counted from 1 again.
  void Control(const std::string& json) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("held_", 0) == 0 || name.rfind("release_", 0) == 0)
        std::filesystem::remove(entry.path());
    }
    const std::string epoch = "{\"epoch\": " + std::to_string(++epoch_);
    const std::string text =
        json.size() > 2 ? epoch + ", " + json.substr(json.find('{') + 1)
                        : epoch + "}";
    const std::string path = dir_ + "/control.json";
    std::ofstream(path + ".new", std::ios::trunc) << text;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  void ClearRecords() const {
    std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc);
  }
  std::vector<base::json::JsonValue> Requests() const {
    return ReadLines("/requests.jsonl");
  }
  // The record-log requests that arrived: {"query", "signature", "body"}.
  std::vector<base::json::JsonValue> Records() const {
    return ReadLines("/records.jsonl");
  }
  void ClearLogRecords() const {
    std::ofstream(dir_ + "/records.jsonl", std::ios::trunc);
  }
  // The store's unfinished multipart uploads: {"key", "upload_id"} each.
  std::vector<base::json::JsonValue> OpenUploads() const {
    return ReadLines("/open_uploads.jsonl");
  }
  std::vector<base::json::JsonValue> ReadLines(const std::string& name) const {
    std::ifstream in(dir_ + name);
    std::vector<base::json::JsonValue> requests;
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0)
        requests.push_back(std::move(value));
    }
    return requests;
  }
  // "METHOD path" of every request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& request : Requests())
      lines.push_back(request["method"].AsString() + " " +
                      request["path"].AsString());
    return lines;
  }
  std::vector<std::string> Tokens() const {
    std::ifstream in(dir_ + "/tokens.txt");
    std::vector<std::string> tokens;
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        tokens.push_back(line);
    return tokens;
  }
  // The stored object at `path`; `found` false when there is none.
  std::string Object(const std::string& path, bool* found = nullptr) const {
    std::string name = path;
    for (char& c : name)
      c = c == '/' ? '_' : c;
    std::ifstream in(dir_ + "/objects/" + name, std::ios::binary);
    if (found)
      *found = static_cast<bool>(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until store request k is held; false after 20 seconds.
  bool WaitHeld(int k) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ + "/held_" + std::to_string(k))) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void Release(int k) const {
    std::ofstream(dir_ + "/release_" + std::to_string(k));
  }

 private:
  static std::vector<std::string> Prepare(const std::string& dir,
                                          const std::string& record_secret) {
    const bool made =
        base::net::test::MakeTestCertificates(dir, "object_store", "127.0.0.1");
    trusted_ =
        made && base::net::AddTrustedCaFile(dir + "/object_store_ca.pem");
    std::vector<std::string> args = {"--dir",  dir,
                                     "--cert", dir + "/object_store_cert.pem",
                                     "--key",  dir + "/object_store_key.pem"};
    if (!record_secret.empty()) {
      args.push_back("--record-secret");
      args.push_back(record_secret);
    }
    return args;
  }

  static inline bool trusted_ = false;
  std::string dir_;
  int epoch_ = 0;
};

}  // namespace kevda::test
