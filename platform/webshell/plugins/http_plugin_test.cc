// The http plugin from real pages: the page API of the shell's page script
// against a local peer on 127.0.0.1, with URL scopes set per command.
#include "webshell/plugins/http_plugin.h"

#include <gtest/gtest.h>

#include <string>

#include "webshell/plugins/http_peer_for_test.h"
#include "webshell/plugins/plugin_page_test_fixture.h"

namespace webshell {
namespace {

using base::json::JsonValue;

constexpr const char* kCommands[] = {
    "plugin:http|fetch", "plugin:http|fetch_send",
    "plugin:http|fetch_read_body", "plugin:http|fetch_cancel"};

class HttpPluginTest : public testing::PluginPageTest {
 protected:
  void SetUp() override {
    ASSERT_GT(peer_.port(), 0) << "the http peer did not start";
    StartApp({"http.js"});
    HttpPluginOptions options;
    options.max_body_bytes = 4096;
    RegisterHttpPlugin(*app_, options);
    base_ = peer_.Url("");
  }

  // The same scope for every http command.
  void Scope(const std::string& allow, const std::string& deny = "null") {
    for (const char* command : kCommands)
      SetScope(command, allow, deny);
  }

  // The page API: [status, body text, final url] of a fetch.
  std::string PageFetch(Window& w,
                        const std::string& url,
                        const std::string& init = "{}") {
    return Await(w, "__WEBSHELL__.http.fetch(" +
                        JsonValue(url).ToCompactString() + ", " + init +
                        ").then(async (r) => [r.status, await r.text(), "
                        "r.url, r.headers.get('x-method')])");
  }

  // A raw invoke from the page.
  std::string Invoke(Window& w,
                     const std::string& command,
                     const std::string& args) {
    return Await(w, "inv('plugin:http|" + command + "', " + args + ")");
  }

  std::string Connections(Window& w) {
    return PageFetch(w, base_ + "/connections");
  }

  plugins::test::PeerProcess peer_{"tests/peers/http/http_peer.py", {}};
  std::string base_;
};

std::string Fetched(int status,
                    const std::string& body,
                    const std::string& url,
                    const char* method = nullptr) {
  JsonValue v(base::json::kJsonArray);
  v.AddaJsonObject(JsonValue(status));
  v.AddaJsonObject(JsonValue(body));
  v.AddaJsonObject(JsonValue(url));
  v.AddaJsonObject(method ? JsonValue(method) : JsonValue());
  return R"({"ok":true,"value":)" + v.ToCompactString() + "}";
}

TEST_F(HttpPluginTest, EveryCatalogueCommandIsRegistered) {
  testing::ExpectCatalogueCommandsRegistered(*app_, "http");
}

TEST_F(HttpPluginTest, PagesFetchAllowedAddresses) {
  Scope(R"([{"url": "http://127.0.0.1:*/*"}])");
  auto w = Open("main");
  ASSERT_TRUE(w);
  struct Case {
    const char* path;
    const char* init;
    std::string expected;
  };
  const Case cases[] = {
      {"/hello", "{}", Fetched(200, "hello", base_ + "/hello")},
      {"/echo", "{method: 'POST', body: 'a\\u00e9b'}",
       Fetched(200, "a\u00e9b", base_ + "/echo", "POST")},
      {"/echo", "{method: 'PUT', body: new Uint8Array([0, 1, 255])}",
       Fetched(200, std::string("\x00\x01\xef\xbf\xbd", 5), base_ + "/echo",
               "PUT")},
      {"/chunked", "{}", Fetched(200, "hello world", base_ + "/chunked")},
      {"/status/404", "{}", Fetched(404, "status 404", base_ + "/status/404")},
      // Redirects within the scope are followed; 303 turns into GET.
      {"/redirect?to=/hello", "{}", Fetched(200, "hello", base_ + "/hello")},
      {"/redirect?to=/echo&status=303", "{method: 'POST', body: 'x'}",
       Fetched(200, "", base_ + "/echo", "GET")},
      {"/redirect?to=/echo&status=307", "{method: 'POST', body: 'kept'}",
       Fetched(200, "kept", base_ + "/echo", "POST")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PageFetch(*w, base_ + c.path, c.init), c.expected) << c.path;

  // Headers the page sets arrive (the page's Request writes names in
  // lower case); line breaks cannot be smuggled in.
  std::string seen =
      PageFetch(*w, base_ + "/headers", "{headers: {'X-Test': 'one'}}");
  EXPECT_NE(seen.find("x-test: one"), std::string::npos) << seen;
  EXPECT_EQ(Invoke(*w, "fetch",
                   "{clientConfig: {method: 'GET', url: '" + base_ +
                       "/headers', headers: [['X-A', 'v\\r\\nX-B: w']]}}"),
            Err("invalid header value for X-A"));
}

TEST_F(HttpPluginTest, OutOfScopeAddressesAreRefusedBeforeAnyConnection) {
  const std::string port = std::to_string(peer_.port());
  Scope(R"(["http://127.0.0.1:)" + port + R"(/hello",
            {"url": "http://127.0.0.1:)" +
            port + R"(/connections"},
            "http://127.0.0.1:)" +
            port + R"(/redirect*"])",
        R"(["http://127.0.0.1:)" + port + R"(/hello?deny*"])");
  auto w = Open("main");
  ASSERT_TRUE(w);
  const std::string origin = "http://127.0.0.1:" + port;
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {base_ + "/echo", "url not allowed by the scope: " + origin},
      {base_ + "/hello?deny=1", "url denied by the scope: " + origin},
      {"http://127.0.0.1:" + std::to_string(peer_.port() + 1) + "/hello",
       "url not allowed by the scope: http://127.0.0.1:" +
           std::to_string(peer_.port() + 1)},
      {"http://localhost:" + port + "/hello",
       "url not allowed by the scope: http://localhost:" + port},
      {base_ + "/hello/../echo", "url not allowed by the scope: " + origin},
  };
  const std::string before = Connections(*w);
  for (const Case& c : cases)
    EXPECT_EQ(PageFetch(*w, c.url), Err(c.error)) << c.url;
  // Only the counting requests themselves reached the peer.
  const JsonValue first = testing::ParseJson(before)["value"];
  const int count = std::stoi(first[1].AsString());
  EXPECT_EQ(Connections(*w),
            Fetched(200, std::to_string(count + 1), base_ + "/connections"));

  // A redirect out of the scope is refused before it is followed: one
  // connection for the redirect, one for the count.
  EXPECT_EQ(PageFetch(*w, base_ + "/redirect?to=/echo"),
            Err("redirect refused: url not allowed by the scope: " + origin));
  EXPECT_EQ(
      PageFetch(*w, base_ + "/redirect?to=http://localhost:" + port + "/hello"),
      Err("redirect refused: url not allowed by the scope: "
          "http://localhost:" +
          port));
  EXPECT_EQ(Connections(*w),
            Fetched(200, std::to_string(count + 4), base_ + "/connections"));

  // Without any allow entry nothing goes.
  Scope("null");
  EXPECT_EQ(PageFetch(*w, base_ + "/hello"),
            Err("url not allowed by the scope: " + origin));
  // The send's own grants decide too, not only those of fetch.
  Scope(R"(["http://127.0.0.1:*"])");
  SetScope("plugin:http|fetch_send", "null");
  EXPECT_EQ(PageFetch(*w, base_ + "/hello"),
            Err("url not allowed by the scope: " + origin));
}

TEST_F(HttpPluginTest, PathScopesMatchThePathTheServerReads) {
  const std::string port = std::to_string(peer_.port());
  Scope(R"(["http://127.0.0.1:)" + port + R"(/target/public/*"])",
        R"(["http://127.0.0.1:)" + port + R"(/target/public/admin/*"])");
  auto w = Open("main");
  ASSERT_TRUE(w);
  const std::string origin = "http://127.0.0.1:" + port;
  const std::string outside = Err("url not allowed by the scope: " + origin);
  const std::string denied = Err("url denied by the scope: " + origin);
  struct Case {
    std::string path;
    // The answer; for a fetch that goes, the target the peer received.
    std::string expected;
  };
  auto got = [&](const std::string& target) {
    return Fetched(200, target, base_ + target);
  };
  const Case cases[] = {
      {"/target/public/%2e%2e/secret", outside},
      {"/target/public/.%2E/secret", outside},
      {"/target/public/%2e%2e", outside},
      {"/target/public/%61dmin/keys", denied},
      {"/target/public/admin/%2e/keys", denied},
      {"/target/public/x/%2e%2e/y", got("/target/public/y")},
      {"/target/public/a%2F..%2Fb", got("/target/public/a%2f..%2fb")},
      {"/target/public/%7euser", got("/target/public/~user")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PageFetch(*w, base_ + c.path), c.expected) << c.path;

  // A redirect to an encoded climb out of the scope is refused too.
  Scope(R"(["http://127.0.0.1:)" + port + R"(/target/public/*",
            "http://127.0.0.1:)" +
        port + R"(/redirect*"])");
  EXPECT_EQ(PageFetch(*w, base_ + "/redirect?to=/target/public/%252e%252e/x"),
            Err("redirect refused: url not allowed by the scope: " + origin));
}

TEST_F(HttpPluginTest, RequestLifecycleAndBadInput) {
  Scope(R"(["http://127.0.0.1:*"])");
  auto w = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(w && other);
  const std::string hello = "'" + base_ + "/hello'";
  auto fetch_args = [&](const std::string& url, const std::string& extra) {
    return "{clientConfig: {method: 'GET', url: " + url +
           ", headers: [], data: null" + extra + "}}";
  };

  // The request belongs to the web view that made it, and is read once.
  std::string made = Invoke(*w, "fetch", fetch_args(hello, ""));
  const std::string rid = testing::ParseJson(made)["value"].ToCompactString();
  ASSERT_NE(rid, "null") << made;
  EXPECT_EQ(Invoke(*w, "fetch_read_body", "{rid: " + rid + "}"),
            Err("the response has not arrived: " + rid));
  EXPECT_EQ(Invoke(*other, "fetch_send", "{rid: " + rid + "}"),
            Err("fetch request not found: " + rid));
  std::string head = Invoke(*w, "fetch_send", "{rid: " + rid + "}");
  EXPECT_NE(head.find(R"("status":200,"statusText":"OK")"), std::string::npos)
      << head;
  EXPECT_EQ(Invoke(*w, "fetch_send", "{rid: " + rid + "}"),
            Err("the request was already sent: " + rid));
  EXPECT_EQ(Invoke(*other, "fetch_read_body", "{rid: " + rid + "}"),
            Err("fetch request not found: " + rid));
  EXPECT_EQ(Invoke(*w, "fetch_read_body", "{rid: " + rid + "}"),
            Ok("[104,101,108,108,111]"));
  EXPECT_EQ(Invoke(*w, "fetch_read_body", "{rid: " + rid + "}"),
            Err("fetch request not found: " + rid));

  // Canceling a request that is on the wire ends its send.
  EXPECT_EQ(Await(*w, "inv('plugin:http|fetch', " +
                          fetch_args("'" + base_ + "/stall'", "") +
                          ").then((rid) => { const sent = "
                          "inv('plugin:http|fetch_send', {rid}).then(() => "
                          "'answered', (e) => e.message); return "
                          "inv('plugin:http|fetch_cancel', {rid}).then(() => "
                          "sent); })"),
            Ok(R"("request canceled")"));
  // The page's AbortController through the page API, once the request is on
  // the wire: the page script listens for the abort from before it sends,
  // so the send is canceled. Every request comes on a connection of its own,
  // the counting ones too: the slow one has connected once the count is one
  // more than those.
  EXPECT_EQ(Await(*w,
                  "(async () => { const count = async () => Number(await "
                  "(await __WEBSHELL__.http.fetch('" +
                      base_ +
                      "/connections')).text()); const before = await "
                      "count(); const c = new AbortController(); const p = "
                      "__WEBSHELL__.http.fetch('" +
                      base_ +
                      "/slow?pieces=20&delay=100', {signal: c.signal}).then("
                      "() => 'answered', (e) => e.message); const deadline = "
                      "Date.now() + 10000; for (let counts = 1; await count() "
                      "<= before + counts; ++counts) { if (Date.now() > "
                      "deadline) return 'the request never reached the "
                      "peer'; } c.abort(); return p; })()"),
            Ok(R"("request canceled")"));

  struct Bad {
    const char* name;
    std::string args;
    std::string error;
  };
  const Bad bad[] = {
      {"body over the cap", fetch_args("'" + base_ + "/big?size=5000'", ""),
       ""},
      {"proxy", fetch_args(hello, ", proxy: {all: 'http://127.0.0.1:1'}"),
       "proxy settings are not supported"},
      {"tunnel method",
       "{clientConfig: {method: 'CONNECT', url: " + hello + "}}",
       "method not allowed: CONNECT"},
      {"method with a space",
       "{clientConfig: {method: 'GET /x', url: " + hello + "}}",
       "invalid method"},
      {"other scheme", fetch_args("'file:///etc/passwd'", ""),
       "only http and https addresses may be fetched"},
      {"bytes out of range",
       "{clientConfig: {method: 'POST', url: " + hello + ", data: [256]}}",
       "invalid argument `data`: expected an array of bytes"},
      {"no config", "{}",
       "missing argument `clientConfig` of command "
       "`plugin:http|fetch`"},
  };
  for (const Bad& b : bad) {
    std::string answer = Invoke(*w, "fetch", b.args);
    if (!b.error.empty()) {
      EXPECT_EQ(answer, Err(b.error)) << b.name;
      continue;
    }
    // Accepted by fetch; the send fails.
    const std::string id =
        testing::ParseJson(answer)["value"].ToCompactString();
    EXPECT_EQ(Invoke(*w, "fetch_send", "{rid: " + id + "}"),
              Err("response body is larger than 4096 bytes"))
        << b.name;
  }
}

// The App may end while a request waits on a silent server: the request is
// abandoned and nothing is answered into the destroyed App.
TEST_F(HttpPluginTest, AppEndsWhileARequestIsOnTheWire) {
  Scope(R"(["http://127.0.0.1:*"])");
  auto w = Open("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(Await(*w,
                  "inv('plugin:http|fetch', {clientConfig: {method: "
                  "'GET', url: '" +
                      base_ +
                      "/stall'}}).then((rid) => { "
                      "inv('plugin:http|fetch_send', {rid}); return 'sent'; "
                      "})"),
            Ok(R"("sent")"));
  // Gives the send time to reach the peer; the outcome does not depend on it.
  testing::RunMainLoopFor(100);
  w.reset();
  app_.reset();
}

}  // namespace
}  // namespace webshell
