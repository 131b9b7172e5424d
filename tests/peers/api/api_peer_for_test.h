// Tests only: the HTTPS API peer (api_peer.py) as a child process, with a
// test CA and one certificate for a.test, b.test, c.test and d.test, and a
// global resolver that sends those names to 127.0.0.1.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::test {

inline const std::vector<std::string>& ApiTestHosts() {
  static const std::vector<std::string> hosts = {"a.test", "b.test", "c.test",
                                                 "d.test"};
  return hosts;
}

// Makes a certificate authority named `ca_name` and a server certificate
// signed by it, for the names in `prefix`.ext: `prefix`_ca.pem,
// `prefix`_cert.pem and `prefix`_key.pem. False when openssl failed.
inline bool MakeTestServerCertificate(const std::string& prefix,
                                      const std::string& ca_name) {
  using base::net::test::RunCommand;
  const std::string& p = prefix;
  return RunCommand(
             "openssl req -x509 -newkey ec -pkeyopt "
             "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
             "/CN=" +
             ca_name + " -keyout " + p + "_ca_key.pem -out " + p + "_ca.pem") &&
         RunCommand(
             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
             "-nodes -subj /CN=a.test "
             "-keyout " +
             p + "_key.pem -out " + p + ".csr") &&
         RunCommand("openssl x509 -req -in " + p + ".csr -CA " + p +
                    "_ca.pem -CAkey " + p +
                    "_ca_key.pem -CAcreateserial -days 2 -extfile " + p +
                    ".ext -out " + p + "_cert.pem");
}

// The value of header `name` (in lower case) of a recorded request, or ""
// when the request has none; the recorded names keep the client's case.
inline std::string HeaderOf(const base::json::JsonValue& request,
                            const std::string& name) {
  const base::json::JsonValue& headers = request["headers"];
  for (size_t i = 0; i < headers.Size(); ++i) {
    std::string key = headers[i][0].AsString();
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key == name)
      return headers[i][1].AsString();
  }
  return "";
}

// Names under ".test" are 127.0.0.1; every other name does not exist.
class TestHostsResolver : public base::net::DnsResolver {
 public:
  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override {
    base::net::DnsResult result;
    const std::string& host = request->host();
    if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0)
      result.addresses.push_back(base::net::InetAddress{"127.0.0.1", 0, 0});
    else
      result.error_code = base::net::kDnsErrorNotFound;
    NotifyResponse(looper, request, result);
  }
};

// Installs TestHostsResolver as the global resolver for its lifetime.
class ScopedTestHosts {
 public:
  ScopedTestHosts() {
    base::net::DnsResolver::SetGlobal(std::make_shared<TestHostsResolver>());
  }
  ~ScopedTestHosts() { base::net::DnsResolver::SetGlobal(nullptr); }
  ScopedTestHosts(const ScopedTestHosts&) = delete;
  ScopedTestHosts& operator=(const ScopedTestHosts&) = delete;
};

class ApiPeer : public base::net::test::TestPeer {
 public:
  // `dir` holds the certificates, the script and the request record.
  explicit ApiPeer(const std::string& dir)
      : TestPeer("tests/peers/api/api_peer.py", Prepare(dir)), dir_(dir) {}

  // Replaces the script of replies (see api_peer.py). Written beside it and
  // renamed over it, so that a request served meanwhile reads the old script
  // or the new one, never half of one.
  void Script(const std::string& json) const {
    const std::string path = dir_ + "/replies.json";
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
  void ClearRequests() const {
    std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc);
  }
  // The paths whose client went while their body was still being sent in
  // pieces.
  std::vector<std::string> ClosedEarly() const {
    std::ifstream in(dir_ + "/closed.jsonl");
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0)
        paths.push_back(value["path"].AsString());
    }
    return paths;
  }
  // The most requests for `host` answered at once so far.
  int64_t MaxConcurrent(const std::string& host) const {
    int64_t most = 0;
    const std::string with_port = host + ":" + std::to_string(port());
    for (const auto& request : Requests()) {
      if (request["host"].AsString() == with_port)
        most = std::max(most, request["concurrent"].AsInteger());
    }
    return most;
  }
  std::string HttpsUrl(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port()) + path;
  }
  bool trusted() const { return trusted_; }

 private:
  static std::vector<std::string> Prepare(const std::string& dir) {
    const std::string p = Certificate(dir);
    return {"--dir", dir, "--cert", p + "_cert.pem", "--key", p + "_key.pem"};
  }

  // The certificate's files without their endings. Made and trusted once per
  // program: three openssl runs forked from a sanitizer build's large
  // process cost a case more than the case itself, and every QUIC request
  // reads each trusted file again. A child of the program (a death test)
  // makes its own in `dir`.
  static std::string Certificate(const std::string& dir) {
    static const std::string shared = [] {
      const std::string folder =
          util::file::ProgramFolderForTest("api_peer_certificate");
      return folder.empty() ? std::string()
                            : Make(folder + "/api", "api-test-ca");
    }();
    if (!shared.empty())
      return shared;
    return Make(dir + "/api", "api-test-ca-" + dir.substr(dir.rfind('/') + 1));
  }

  // The certificate at `p`, or "" when it could not be made or trusted.
  static std::string Make(const std::string& p, const std::string& ca_name) {
    std::string names;
    for (const std::string& host : ApiTestHosts())
      names += (names.empty() ? "DNS:" : ",DNS:") + host;
    {
      std::ofstream ext(p + ".ext", std::ios::trunc);
      // The address too: servers named by address verify against it.
      ext << "subjectAltName=" << names << ",IP:127.0.0.1\n";
    }
    const bool made = MakeTestServerCertificate(p, ca_name);
    trusted_ = made && base::net::AddTrustedCaFile(p + "_ca.pem");
    return trusted_ ? p : std::string();
  }

  static inline bool trusted_ = false;
  std::string dir_;
};

}  // namespace kevda::test
