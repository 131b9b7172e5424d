/*
 * Checks URL::From and the accessors of its result with tables of input text and expected parts.
 * One table holds URLs that must parse, one holds text that must give null, and one covers hosts
 * written as numbers, which web schemes turn into dotted IPv4 addresses and other schemes leave
 * alone.
 */
#include "base/net/url/url.h"

#include <gtest/gtest.h>

namespace base::net {
namespace {

TEST(URLTest, SplitsValidUrls) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* target;
  } kCases[] = {
      {"https://api.example.com/v1/items?id=3&x=%20#top", "https",
       "api.example.com", 443, "/v1/items", "id=3&x=%20", "top",
       "/v1/items?id=3&x=%20"},
      {"http://Example.COM", "http", "example.com", 80, "", "", "", "/"},
      {"HTTP://example.com:8080/a/b/", "http", "example.com", 8080, "/a/b/", "",
       "", "/a/b/"},
      {"http://example.com:/x", "http", "example.com", 80, "/x", "", "", "/x"},
      {"http://[2001:db8::1]:8443/d?", "http", "2001:db8::1", 8443, "/d", "",
       "", "/d?"},
      {"http://192.0.2.9/d", "http", "192.0.2.9", 80, "/d", "", "", "/d"},
      {"wss://push.example.com/ws", "wss", "push.example.com", 443, "/ws", "",
       "", "/ws"},
      {"file:///home/user/a.txt", "file", "", -1, "/home/user/a.txt", "", "",
       "/home/user/a.txt"},
      {"custom://host/p", "custom", "host", -1, "/p", "", "", "/p"},
      {"http://ex%61mple.COM/", "http", "example.com", 80, "/", "", "", "/"},
      {"http://under_score.example/", "http", "under_score.example", 80, "/",
       "", "", "/"},
      {"mailto:someone@example.com", "mailto", "", -1, "someone@example.com",
       "", "", "someone@example.com"},
  };
  for (const auto& c : kCases) {
    std::shared_ptr<URL> url = URL::From(c.text);
    // Ends the test on null, as the checks below dereference the pointer.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
    EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    EXPECT_EQ(url->PathWithQuery(), c.target) << c.text;
    EXPECT_EQ(url->ToString(), c.text);
  }
  EXPECT_TRUE(URL::From("https://a.example/")->IsHttps());
  EXPECT_FALSE(URL::From("http://a.example/")->IsHttps());
}

// The cases fail at different steps of URL::From. Port 99999 passes the five-digit limit but
// exceeds 65535. "example.com:80a" can be read as port 80 and path "a/", which is refused for
// lacking a leading slash. "a%2540b" is decoded once to "a%40b", and "%" is not allowed in a host
// name.
TEST(URLTest, MalformedTextGivesNull) {
  const char* kCases[] = {
      "",
      "example.com/path",  // no scheme
      "/relative/path",
      "http://",  // http needs a host
      "https:///path",
      "http://exa mple.com/",       // space
      "http://example.com:99999/",  // port out of range
      "http://example.com:80a/",
      "http://[2001:db8::1/",  // unclosed bracket
      "ht tp://example.com/",
      "http://example.com/%zz",  // bad escape
      "://missing.scheme",
      // Hosts whose escapes decode to anything but a host name.
      "http://a%0d%0ab.example/",
      "http://a%00.example/",
      "http://a%2Fb.example/",
      "http://a%20b.example/",
      "http://a%2540b/",
      "https://%C3%A9.example/",
      "http://[v1.x]/",
  };
  for (const char* text : kCases)
    EXPECT_EQ(URL::From(text), nullptr) << text;
}

// The last part of a short address fills the bytes that remain: in "192.168.257" the 257 is 1 *
// 256 + 1, giving 192.168.1.1. Likewise 2130706433 is 0x7F000001, or 127.0.0.1. Escapes are
// decoded first, so "%31%32%37.1" is read as "127.1".
TEST(URLTest, NumericHostsOfWebUrlsAreAddresses) {
  const struct {
    const char* text;
    const char* host;  // empty: refused
  } kCases[] = {
      {"http://2130706433/", "127.0.0.1"},
      {"https://0x7f.1/x", "127.0.0.1"},
      {"http://127.1:81/", "127.0.0.1"},
      {"http://192.168.257/", "192.168.1.1"},
      {"http://127.000.0.1/", "127.0.0.1"},
      {"http://%31%32%37.1/", "127.0.0.1"},
      {"wss://0X7F000001/", "127.0.0.1"},
      {"http://256.256.256.256/", ""},
      {"http://foo.09/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://a.b.c.xn--pokxncvks/", "a.b.c.xn--pokxncvks"},
      // Other schemes keep the host as written.
      {"custom://127.1/", "127.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::shared_ptr<URL> url = URL::From(c.text);
    // An empty expected host means From must give null, so the loop moves on before the pointer is
    // used.
    if (*c.host == '\0') {
      EXPECT_EQ(url, nullptr);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), c.host);
    // The text stays as given even where the host was rewritten.
    EXPECT_EQ(url->ToString(), c.text);
  }
}

}  // namespace
}  // namespace base::net
