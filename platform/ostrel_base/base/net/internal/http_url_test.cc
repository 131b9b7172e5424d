#include "base/net/internal/http_url.h"

#include <gtest/gtest.h>

namespace base::net::internal {
namespace {

TEST(HttpUrlTest, ParsesWhatGoesOnTheWire) {
  struct Case {
    const char* url;
    bool https;
    const char* host;
    int port;
    const char* target;
    const char* host_field;
  } cases[] = {
      {"http://Example.COM", false, "example.com", 80, "/", "example.com"},
      {"https://a.b:8443/x/y?q=1#frag", true, "a.b", 8443, "/x/y?q=1",
       "a.b:8443"},
      {"HTTPS://a.b:443/", true, "a.b", 443, "/", "a.b"},
      {"http://127.0.0.1:8080?only=query", false, "127.0.0.1", 8080,
       "/?only=query", "127.0.0.1:8080"},
      {"http://[::1]:81/p", false, "::1", 81, "/p", "[::1]:81"},
      {"http://h/a/./b/../c", false, "h", 80, "/a/c", "h"},
      {"http://h/\xc3\xa9t\xc3\xa9", false, "h", 80, "/%C3%A9t%C3%A9", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<HttpUrl> url = ParseHttpUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->HostField(), c.host_field);
  }
}

TEST(HttpUrlTest, RefusesWhatCouldBreakARequest) {
  for (const char* url : {
           "",
           "example.com/x",
           "ftp://h/",
           "http://",
           "http:///path",
           "http://user:pw@h/",   // credentials in the URL
           "http://h/a b",        // space in the target
           "http://h/a\r\nX: y",  // a line break
           "http://h:0/",
           "http://h:65536/",
           "http://h:12a/",
           "http://[::1/",
           "http://[nothex]/",
           "http://h\xc3\xa9/",
           "http://h%2f/",
       }) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ParseHttpUrl(url));
  }
}

TEST(HttpUrlTest, ResolvesRedirectLocations) {
  const HttpUrl base = *ParseHttpUrl("https://a.test:444/dir/page?x=1");
  struct Case {
    const char* location;
    const char* expected;  // empty: refused
  } cases[] = {
      {"http://b.test/new", "http://b.test/new"},
      {"//c.test/p", "https://c.test/p"},
      {"/root?y=2", "https://a.test:444/root?y=2"},
      {"other", "https://a.test:444/dir/other"},
      {"../up", "https://a.test:444/up"},
      {"?z=3", "https://a.test:444/dir/page?z=3"},
      {"#frag", "https://a.test:444/dir/page?x=1"},
      {"ftp://files.test/", ""},
      {"mailto:x@y", ""},
      {"/a b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::optional<HttpUrl> url = ResolveLocation(base, c.location);
    if (*c.expected == '\0') {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->ToString(), c.expected);
  }
}

}  // namespace
}  // namespace base::net::internal
