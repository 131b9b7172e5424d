// Tests only: the media and call API managers on the real runtime, its main
// looper on a thread of its own as in production, with the test user signed
// in. The API host is the scripted API peer (bad and odd replies) or the
// service stand-in (its call road, recorded), both over TLS on 127.0.0.1.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::test {

// The service stand-in with a certificate for a.test, its request record and
// its call_road.json in `dir`.
class CallRoadStandin : public base::net::test::TestPeer {
 public:
  explicit CallRoadStandin(const std::string& dir)
      : TestPeer("tools/service_standin/service_standin.py", Prepare(dir)),
        dir_(dir) {}

  // Replaces call_road.json (renamed over it, never read half-written).
  void Control(const std::string& json) const {
    const std::string path = dir_ + "/call_road.json";
    std::ofstream(path + ".new", std::ios::trunc) << json;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  // The call road's entries for `path` ("/api/...").
  std::vector<base::json::JsonValue> Entries(const std::string& path) const {
    std::ifstream in(dir_ + "/record.jsonl");
    std::vector<base::json::JsonValue> entries;
    for (std::string line; std::getline(in, line);) {
      base::json::JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0 &&
          value["kind"].AsString() == "call" &&
          value["path"].AsString() == path) {
        entries.push_back(std::move(value));
      }
    }
    return entries;
  }
  bool trusted() const { return !Certificate().empty(); }

 private:
  // Made and trusted once per program: openssl forked from a sanitizer
  // build costs more than a case.
  static const std::string& Certificate() {
    static const std::string prefix = [] {
      const std::string folder =
          util::file::ProgramFolderForTest("call_road_standin_certificate");
      if (folder.empty())
        return std::string();
      const std::string p = folder + "/standin";
      std::ofstream(p + ".ext", std::ios::trunc)
          << "subjectAltName=DNS:a.test,IP:127.0.0.1\n";
      const bool made = MakeTestServerCertificate(p, "call-road-test-ca");
      return made && base::net::AddTrustedCaFile(p + "_ca.pem") ? p
                                                                : std::string();
    }();
    return prefix;
  }
  static std::vector<std::string> Prepare(const std::string& dir) {
    const std::string& p = Certificate();
    return {"--cert",       p + "_cert.pem", "--key",
            p + "_key.pem", "--record",      dir + "/record.jsonl"};
  }

  std::string dir_;
};

class MediaCgiTest : public ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    UseApiHost(peer_.port());
    SignIn("user-1", "token-1");
    peer_.ClearRequests();
  }
  void TearDown() override {
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetScheme(
        utils::domain::kApi, "https");
    ApiClientTest::TearDown();
  }

  static void UseApiHost(int port) {
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(port));
  }

  // One reply of the API peer for `path` ("/api/..."), as api_peer.py takes
  // a script.
  void Script(const std::string& path, const std::string& reply) {
    peer_.Script("{\"" + path + "\": " + reply + "}");
  }

  // Starts a request on the main looper with `start`, which hands its
  // answer to the setter it is given, and waits for the answer.
  template <typename T>
  T Await(const std::function<void(std::function<void(T)>)>& start) {
    std::optional<T> out;
    OnMain([&] { start([&out](T value) { out = std::move(value); }); });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }))
        << "the callback never ran";
    return out.value_or(T{});
  }

  // The recorded requests of the API peer whose path begins with `path`.
  std::vector<base::json::JsonValue> RequestsTo(const std::string& path) {
    std::vector<base::json::JsonValue> found;
    for (base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString().rfind(path, 0) == 0)
        found.push_back(std::move(request));
    }
    return found;
  }
  static base::json::JsonValue BodyOf(const base::json::JsonValue& request) {
    base::json::JsonValue body;
    const std::string text = request["body"].AsString();
    body.ParseFromJson(text.data(), text.size());
    return body;
  }
};

}  // namespace kevda::test
