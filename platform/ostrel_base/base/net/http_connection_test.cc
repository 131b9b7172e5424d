#include "base/net/net_connection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::net {
namespace {

// Keeps what is sent through it.
struct CapturingConnection : NetConnection {
  void Connect(void*) override {}
  void Send(std::shared_ptr<std::vector<uint8_t>> data) override {
    sent.push_back(data);
  }
  void Disconnect() override {}
  std::string Text() const {
    std::string text;
    for (const auto& piece : sent)
      text.append(piece->begin(), piece->end());
    return text;
  }
  std::vector<std::shared_ptr<std::vector<uint8_t>>> sent;
};

std::shared_ptr<std::vector<uint8_t>> Bytes(const std::string& text) {
  return std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
}

TEST(HttpConnectionTest, WritesRequestsFromTheProperties) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string expected;
  } cases[] = {
      {"get",
       HttpMethod::kGet,
       {{"X-A", "1"}, {"X-B", "2"}},
       "",
       "GET /p?q=1 HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\nHost: h.test:8080\r\n\r\n"},
      {"post with body",
       HttpMethod::kPost,
       {},
       "data",
       "POST /p?q=1 HTTP/1.1\r\nHost: h.test:8080\r\nContent-Length: "
       "4\r\n\r\ndata"},
      {"post without body",
       HttpMethod::kPost,
       {},
       "",
       "POST /p?q=1 HTTP/1.1\r\nHost: h.test:8080\r\nContent-Length: "
       "0\r\n\r\n"},
      {"own host kept, own framing dropped",
       HttpMethod::kPut,
       {{"host", "other.test"},
        {"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"}},
       "x",
       "PUT /p?q=1 HTTP/1.1\r\nhost: other.test\r\nContent-Length: 1\r\n\r\nx"},
      {"line breaks dropped",
       HttpMethod::kGet,
       {{"X-Bad", "a\r\nX-Injected: 1"}, {"X-Good", "g"}},
       "",
       "GET /p?q=1 HTTP/1.1\r\nX-Good: g\r\nHost: h.test:8080\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto properties = std::make_shared<HttpConnectionProperties>();
    properties->url = "http://h.test:8080/p?q=1";
    properties->method = c.method;
    properties->headers = c.headers;
    auto inner = std::make_shared<CapturingConnection>();
    HttpConnection connection(properties, inner);
    auto body = c.body.empty() ? nullptr : Bytes(c.body);
    connection.Send(body);
    EXPECT_EQ(inner->Text(), c.expected);
    if (body) {
      // The body goes out as it is, not copied into the head.
      ASSERT_EQ(inner->sent.size(), 2u);
      EXPECT_EQ(inner->sent[1], body);
    }
  }
}

// One kept-alive connection serving requests one after another: each request
// line and Host field is the one of that request's URL, whatever came before.
TEST(HttpConnectionTest, EachRequestOnOneConnectionGoesToItsOwnUrl) {
  struct Step {
    std::string url;
    std::string expected;  // empty: nothing is sent
  };
  const std::vector<Step> steps = {
      {"http://h.test:8080/a", "GET /a HTTP/1.1\r\nHost: h.test:8080\r\n\r\n"},
      {"http://h.test:8080/a", "GET /a HTTP/1.1\r\nHost: h.test:8080\r\n\r\n"},
      {"http://h.test:8080/b?x=1",
       "GET /b?x=1 HTTP/1.1\r\nHost: h.test:8080\r\n\r\n"},
      {"http://other.test/a", "GET /a HTTP/1.1\r\nHost: other.test\r\n\r\n"},
      {"not a url", ""},
      {"", ""},
      {"http://h.test:8080/a", "GET /a HTTP/1.1\r\nHost: h.test:8080\r\n\r\n"},
  };
  auto properties = std::make_shared<HttpConnectionProperties>();
  auto inner = std::make_shared<CapturingConnection>();
  HttpConnection connection(properties, inner);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    inner->sent.clear();
    properties->url = steps[i].url;
    connection.Send(nullptr);
    EXPECT_EQ(inner->Text(), steps[i].expected);
  }
}

TEST(HttpConnectionTest, HandsHttp3ConnectionsTheBodyAlone) {
  auto properties = std::make_shared<HttpConnectionProperties>();
  properties->url = "https://h.test/p";
  properties->http3_used = true;
  auto inner = std::make_shared<CapturingConnection>();
  HttpConnection connection(properties, inner);
  auto body = Bytes("only the body");
  connection.Send(body);
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_EQ(inner->sent[0], body);
}

}  // namespace
}  // namespace base::net
