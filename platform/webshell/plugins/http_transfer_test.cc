// Requests whose bodies go to a sink as they arrive, against the local http
// peer.
#include "webshell/plugins/http_transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/net/query_escape_for_test.h"
#include "webshell/plugins/http_peer_for_test.h"

namespace webshell::plugins {
namespace {

using base::net::test::Escaped;

TEST(HttpTransferTest, ABodySinkTakesTheFinalBodyInPieces) {
  test::PeerProcess peer("tests/peers/http/http_peer.py", {});
  ASSERT_GT(peer.port(), 0) << "the http peer did not start";
  struct Case {
    const char* name;
    std::string path;
    uint64_t max_body_bytes = 8u << 20;
    // What the sink answers once it holds more than this many bytes.
    std::optional<size_t> refuse_after{};
    // Expected: the error, else the status and the body the sink got.
    std::string error = "";
    long status = 200;
    std::string body = "";
  };
  const Case cases[] = {
      {"a body of many pieces",
       "/stream?size=300000",
       8u << 20,
       {},
       "",
       200,
       std::string(300000, 'x')},
      // Only the body of the last hop is the response's.
      {"after a redirect",
       "/redirect?to=%2Fbig%3Fsize%3D70000",
       8u << 20,
       {},
       "",
       200,
       std::string(70000, 'x')},
      {"an error status", "/status/404", 8u << 20, {}, "", 404, "status 404"},
      {"longer than allowed",
       "/stream?size=300000",
       100000,
       {},
       "response body is larger than 100000 bytes"},
      {"refused by the sink", "/stream?size=300000", 8u << 20, 100000,
       "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = peer.Url(c.path);
    request.max_body_bytes = c.max_body_bytes;
    std::string sunk;
    size_t pieces = 0;
    request.body_sink = [&](std::string_view piece, std::string* error) {
      if (c.refuse_after && sunk.size() > *c.refuse_after) {
        *error = "disk full";
        return false;
      }
      sunk.append(piece);
      ++pieces;
      return true;
    };
    uint64_t chunked = 0;
    request.on_chunk = [&](size_t length, std::optional<uint64_t>) {
      chunked += length;
    };
    const HttpResponse response = PerformHttpRequest(request);
    if (!c.error.empty()) {
      EXPECT_FALSE(response.ok);
      EXPECT_EQ(response.error, c.error);
      continue;
    }
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(sunk, c.body);
    EXPECT_TRUE(response.body.empty());
    // Each piece as it came, and on_chunk saw the same bytes.
    EXPECT_EQ(chunked, c.body.size());
    if (c.body.size() > 100000) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

// A redirect to another origin takes none of the caller's fields there, nor
// its body; within the origin both go on. Two peers are two origins; the
// peer's /headers lists the fields it got, /echo answers the body and the
// method.
TEST(HttpTransferTest, RedirectsToAnotherOriginLeaveTheRequestBehind) {
  test::PeerProcess home("tests/peers/http/http_peer.py", {});
  test::PeerProcess other("tests/peers/http/http_peer.py", {});
  ASSERT_GT(home.port(), 0) << "the http peer did not start";
  ASSERT_GT(other.port(), 0) << "the http peer did not start";
  // Every request connects anew: the count's own request is one of them.
  auto connections = [&] {
    HttpRequest count;
    count.url = other.Url("/connections");
    return std::stoi(PerformHttpRequest(count).body);
  };
  const std::string refused =
      "redirect refused: the request's body and method are not sent to "
      "another origin";
  const std::string back =
      other.Url("/redirect?status=307&to=" + Escaped(home.Url("/headers")));
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    std::string path;  // on `home`
    bool reaches_other;
    // Expected: the error, else the last hop's address and answer.
    std::string error = "";
    std::string url = "";
    bool fields_arrive = false;  // at /headers
    std::string echoed = "";     // "method body" of /echo
  };
  const Case cases[] = {
      {"within the origin",
       "GET",
       {},
       "/redirect?status=307&to=/headers",
       false,
       "",
       home.Url("/headers"),
       true},
      {"within the origin, a body", "POST", "form=1",
       "/redirect?status=307&to=/echo", false, "", home.Url("/echo"), false,
       "POST form=1"},
      {"to another origin",
       "GET",
       {},
       "/redirect?status=307&to=" + Escaped(other.Url("/headers")),
       true,
       "",
       other.Url("/headers"),
       false},
      {"to another origin and back",
       "GET",
       {},
       "/redirect?status=302&to=" + Escaped(back),
       true,
       "",
       home.Url("/headers"),
       false},
      {"to another origin, the body dropped by a 303", "POST", "form=1",
       "/redirect?status=303&to=" + Escaped(other.Url("/echo")), true, "",
       other.Url("/echo"), false, "GET "},
      {"to another origin, a body kept by a 307", "POST", "form=1",
       "/redirect?status=307&to=" + Escaped(other.Url("/echo")), false,
       refused},
      {"to another origin, a method kept by a 308",
       "DELETE",
       {},
       "/redirect?status=308&to=" + Escaped(other.Url("/echo")),
       false,
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = connections();
    HttpRequest request;
    request.method = c.method;
    request.url = home.Url(c.path);
    request.body = c.body;
    request.headers = {{"X-Token", "token-secret"},
                       {"Authorization", "Bearer auth-secret"}};
    const HttpResponse response = PerformHttpRequest(request);
    EXPECT_EQ(connections() - before, c.reaches_other ? 2 : 1);
    if (!c.error.empty()) {
      EXPECT_FALSE(response.ok);
      EXPECT_EQ(response.error, c.error);
      continue;
    }
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.url, c.url);
    if (c.url.find("/headers") != std::string::npos) {
      EXPECT_EQ(
          response.body.find("X-Token: token-secret") != std::string::npos,
          c.fields_arrive)
          << response.body;
      EXPECT_EQ(response.body.find("auth-secret") != std::string::npos,
                c.fields_arrive)
          << response.body;
    } else {
      std::string method;
      for (const auto& [name, value] : response.headers) {
        if (name == "X-Method")
          method = value;
      }
      EXPECT_EQ(method + " " + response.body, c.echoed);
    }
  }
}

}  // namespace
}  // namespace webshell::plugins
