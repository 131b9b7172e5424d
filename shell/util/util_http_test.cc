#include "util/util_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "bridge/kevda_functions.h"
#include "config/service_hosts.h"
#include "content/store_test_support.h"
#include "util/core_test_support.h"

namespace tavelin::util {
namespace {

using bridge::set_data_string;
using bridge::testing::PrivateTree;
using bridge::testing::RunInChildProcess;
using tavelin::testing::BoundLibrary;
using tavelin::testing::LogLines;

TEST(ServerHostTest, OnlyLowerCaseSecureBasesReplaceProduction) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    const std::string api = config::kProductionApiOrigin;
    const std::string web = config::kProductionWebOrigin;
    struct Case {
      const char* value;
      const char* path;
      std::string api_url;
      std::string web_url;
    };
    const std::vector<Case> cases = {
        {"", "/api/joint/app/state", api + "/api/joint/app/state",
         web + "/api/joint/app/state"},
        {"http://plain.example", "/x", api + "/x", web + "/x"},
        {"HTTPS://upper.example", "/x", api + "/x", web + "/x"},
        {" https://space.example", "/x", api + "/x", web + "/x"},
        {"https://pre.example", "/download", "https://pre.example/download",
         "https://pre.example/download"},
        // Nothing is inserted or removed between base and path.
        {"https://pre.example/", "/x", "https://pre.example//x",
         "https://pre.example//x"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      ASSERT_TRUE(set_data_string("dkey_env", c.value));
      ASSERT_TRUE(set_data_string("cgi-env", c.value));
      EXPECT_EQ(get_cgi_web_host(c.path), c.web_url);
      auto request = build_api_request(c.path);
      ASSERT_TRUE(request) << request.error().Display();
      EXPECT_EQ(request.value()->GetUrl(), c.api_url);
      EXPECT_EQ(request.value()->GetMethod(), base::net::HttpMethod::kPost);
    }
  });
}

TEST(ServerHostTest, BaseAndPathThatMakeNoUrlBuildNoRequest) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    for (const char* base :
         {"https://", "https://[::1", "https://a b.example"}) {
      SCOPED_TRACE(base);
      LogLines lines;
      ASSERT_TRUE(set_data_string("dkey_env", base));
      auto request = build_api_request("/api/joint/app/state");
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().kind(), ShellError::Kind::kOperationFailed);
      EXPECT_EQ(lines.With("invalid api request url: ").size(), 1u);
      EXPECT_TRUE(lines.With("3 request url").empty());
    }
  });
}

// Sends a built request to the HTTPS peer's /headers route and answers the
// header lines it received.
std::string SendForHeaders(std::unique_ptr<base::net::HttpRequest> request) {
  auto looper = base::threading::LooperThread::Create("util-http-test");
  base::net::test::RecordingDelegate delegate;
  auto client = base::net::CreateHttpClient(looper, &delegate, nullptr);
  request->SetBody(std::string("{}"));
  client->Execute(std::move(request));
  EXPECT_TRUE(delegate.WaitForCompletions());
  base::net::test::RecordingDelegate::Result result = delegate.TakeResult();
  EXPECT_EQ(result.status, 200) << result.detail;
  client.reset();
  return result.body;
}

TEST(ServerHostTest, RequestReachesTheEnvironmentWithItsHeaders) {
  RunInChildProcess([] {
    PrivateTree tree;
    ASSERT_TRUE(
        base::net::test::MakeTestCertificates(tree.root(), "api", "127.0.0.1"));
    // The client trusts the system's store, which this variable replaces.
    setenv("SSL_CERT_FILE", (tree.root() + "/api_ca.pem").c_str(), 1);
    base::net::test::TestPeer peer({"--cert", tree.root() + "/api_cert.pem",
                                    "--key", tree.root() + "/api_key.pem"});
    ASSERT_NE(peer.port(), 0);
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    ASSERT_TRUE(set_data_string(
        "dkey_env", "https://127.0.0.1:" + std::to_string(peer.port())));

    auto plain = build_api_request("/headers");
    ASSERT_TRUE(plain);
    const std::string without = SendForHeaders(std::move(plain).value());
    EXPECT_NE(without.find("Content-Type: application/json\n"),
              std::string::npos)
        << without;
    EXPECT_NE(without.find("X-Instance-ID: 1\n"), std::string::npos);
    EXPECT_EQ(without.find("x-route-env"), std::string::npos);

    ASSERT_TRUE(set_data_string("dkey_x_route_env", "feature-7"));
    auto routed = build_api_request("/headers");
    ASSERT_TRUE(routed);
    const std::string with = SendForHeaders(std::move(routed).value());
    EXPECT_NE(with.find("x-route-env: feature-7\n"), std::string::npos) << with;
    EXPECT_NE(with.find("X-Instance-ID: 1\n"), std::string::npos);
  });
}

}  // namespace
}  // namespace tavelin::util
