// Requests whose bodies go to a sink as they arrive, against the local http
// peer.
#include "webshell/plugins/http_transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webshell/plugins/http_peer_for_test.h"

namespace webshell::plugins {
namespace {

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

}  // namespace
}  // namespace webshell::plugins
