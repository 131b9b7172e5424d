// Tests only: the test voice service (voice_peer.py) as a child process,
// with a certificate of its own, its test commands and its record.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "util/file/temp_dir_for_test.h"

namespace test {

class VoicePeer : public base::net::test::TestPeer {
 public:
  // The key the peer checks authentication buffers with.
  static constexpr const char* kAuthKey = "voice-peer-for-test-key";

  // `dir` takes the record (voice.jsonl). The peer serves the certificate
  // `<cert_name>_cert.pem` of `dir` (MakeTestCertificates).
  VoicePeer(const std::string& dir,
            const std::string& cert_name,
            const std::vector<std::string>& extra_args = {})
      : TestPeer("tests/peers/voice/voice_peer.py",
                 Args(dir, cert_name, extra_args)),
        dir_(dir) {
    const size_t at = ready_line().find("CONTROL ");
    if (at != std::string::npos)
      control_port_ = std::atoi(ready_line().c_str() + at + 8);
    if (port() == 0 || control_port_ == 0)
      std::fprintf(stderr, "voice_peer.py did not start\n");
  }

  int control_port() const { return control_port_; }

  // A folder holding the peer's certificate for "voice.test" ("voice_cert.pem",
  // "voice_key.pem") under a CA ("voice_ca.pem") that this process's TLS now
  // trusts; null when it cannot be made. For a suite's SetUpTestSuite; the
  // caller deletes it in TearDownTestSuite.
  static util::file::TempDirForTest* TrustedCertificates() {
    auto* certs = new util::file::TempDirForTest;
    if (!base::net::test::MakeTestCertificates(certs->path(), "voice",
                                               "voice.test") ||
        !base::net::AddTrustedCaFile(certs->Path("voice_ca.pem"))) {
      delete certs;
      return nullptr;
    }
    return certs;
  }

  // The buffer the peer accepts for `identifier`: "v1.<id>.<expiry>.<hex
  // HMAC-SHA256>", valid for ten minutes; `key` signs a wrong one.
  static std::string AuthBuffer(uint64_t identifier,
                                const std::string& key = kAuthKey) {
    const std::string signed_part = "v1." + std::to_string(identifier) + "." +
                                    std::to_string(std::time(nullptr) + 600);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()),
         signed_part.size(), mac, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += kHex[mac[i] >> 4];
      hex += kHex[mac[i] & 15];
    }
    return signed_part + "." + hex;
  }

  // One test command (a JSON object); the peer's answer, null when the peer
  // could not be reached.
  base::json::JsonValue Command(const std::string& json) const {
    base::json::JsonValue answer;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return answer;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(control_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line = json + "\n";
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
            0 &&
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(line.size())) {
      char buffer[4096];
      while (reply.find('\n') == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
          break;
        reply.append(buffer, static_cast<size_t>(n));
      }
    }
    close(fd);
    answer.ParseFromJson(reply.data(), reply.find('\n') == std::string::npos
                                           ? reply.size()
                                           : reply.find('\n'));
    return answer;
  }
  // True when the peer answered {"ok": true}.
  bool Ok(const std::string& json) const {
    return Command(json)["ok"].AsBoolean();
  }

  // What the peer recorded so far, one JSON object per message or event.
  std::vector<base::json::JsonValue> Record() const {
    std::vector<base::json::JsonValue> entries;
    std::ifstream in(dir_ + "/voice.jsonl");
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) ==
          base::json::kJsonParseOk)
        entries.push_back(std::move(value));
    }
    return entries;
  }
  // The record's entries of `event` (and, when given, of `op`).
  std::vector<base::json::JsonValue> Entries(const std::string& event,
                                             const std::string& op = "") const {
    std::vector<base::json::JsonValue> found;
    for (base::json::JsonValue& entry : Record()) {
      if (entry["event"].AsString() == event &&
          (op.empty() || entry["op"].AsString() == op))
        found.push_back(std::move(entry));
    }
    return found;
  }
  // The client's messages of `op` as the peer received them.
  std::vector<base::json::JsonValue> Received(const std::string& op) const {
    std::vector<base::json::JsonValue> found;
    for (base::json::JsonValue& entry : Entries("message", op)) {
      if (entry["direction"].AsString() == "in")
        found.push_back(std::move(entry));
    }
    return found;
  }

 private:
  static std::vector<std::string> Args(const std::string& dir,
                                       const std::string& cert_name,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "--dir", dir, "--cert", dir + "/" + cert_name + "_cert.pem", "--key",
        dir + "/" + cert_name + "_key.pem", "--auth-key", kAuthKey,
        // No media in these tests: the report would only fill the record.
        "--rtcp-ms", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string dir_;
  int control_port_ = 0;
};

}  // namespace test
