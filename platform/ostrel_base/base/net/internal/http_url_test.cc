/*
 * Runs the URL parser, redirect resolution and numeric-host reading over tables of inputs and
 * compares the exact text that comes out. Most tests parse a string, then check the fields or the
 * rebuilt URL, so the parser and ToString are tested against each other. The redirect tests parse
 * a base first and resolve each location against it. Refusal shows as an empty optional, which the
 * tables of expected results mark with an empty string.
 */
#include "base/net/internal/http_url.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base::net::internal {
namespace {

// The rows cover normalisation as well as splitting: scheme and host case, a dropped fragment, "/"
// put before a bare query, dot segments resolved ("/a/./b/../c" gives "/a/c"), and each UTF-8 byte
// escaped on its own.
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
    // Must be fatal: the lines below dereference `url`. A failure here ends the whole test, so
    // later rows are not run.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->HostField(), c.host_field);
  }
}

// The ports 0 and 65536 sit just outside the accepted range, and "12a" shows that a number with
// trailing text is refused, not cut at the first letter.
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
  // Has a non-default port, a directory and a query, so each row shows which parts are inherited.
  // "//c.test/p" takes only the scheme, not port 444; "other" replaces "page" and loses the query;
  // "#frag" keeps both.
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

// Hosts that browsers read as IPv4 addresses, in every form they accept.
const struct NumericHostCase {
  const char* host;
  // With fewer than four parts, the last one fills all remaining bytes: in "192.168.257" it covers
  // two, and 257 = 1 * 256 + 1 gives "1.1". Hence 65535 fits after "1.2." and 65536 is refused.
  const char* read;  // empty: refused
} kNumericHosts[] = {
    {"2130706433", "127.0.0.1"},
    {"0x7f.1", "127.0.0.1"},
    {"127.1", "127.0.0.1"},
    {"192.168.257", "192.168.1.1"},
    {"0177.0.0.1", "127.0.0.1"},
    {"0x7F.0X0.0.01", "127.0.0.1"},
    {"127.0.0.1.", "127.0.0.1"},
    {"0", "0.0.0.0"},
    {"0x", "0.0.0.0"},
    {"4294967295", "255.255.255.255"},
    {"1.2.3.4", "1.2.3.4"},
    {"1.2.65535", "1.2.255.255"},
    {"1.16777215", "1.255.255.255"},
    {"4294967296", ""},
    {"256.256.256.256", ""},
    {"1.2.3.256", ""},
    {"1.2.65536", ""},
    {"foo.09", ""},
    {"foo.0x", ""},
    {"1.2.3.4.5", ""},
    {"08", ""},
    {"1..2", ""},
    {"99999999999999999999999", ""},
    // Names: the last label is no number.
    {"a.b.c.xn--pokxncvks", "a.b.c.xn--pokxncvks"},
    {"1.2.3.4a", "1.2.3.4a"},
    {"0x1g.com", "0x1g.com"},
    {"0x1g", "0x1g"},
    {"127.0.0.1..", "127.0.0.1.."},
};

TEST(HttpUrlTest, NumericHostsAreAddresses) {
  for (const NumericHostCase& c : kNumericHosts) {
    SCOPED_TRACE(c.host);
    std::optional<HttpUrl> url =
        ParseHttpUrl(std::string("http://") + c.host + ":8080/p");
    if (*c.read == '\0') {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, c.read);
    std::string dotted;
    // Classifies the host as written, while IsIpLiteral below gets the parsed one. The two must
    // agree: both true for "0x7f.1", both false for "0x1g.com".
    const bool is_address =
        ReadNumericHost(c.host, &dotted) == NumericHost::kIpv4;
    EXPECT_EQ(IsIpLiteral(url->host), is_address);
    EXPECT_EQ(url->ToString(), std::string("http://") + c.read + ":8080/p");
  }
  // A redirect to a numeric host leaves for the address.
  const HttpUrl base = *ParseHttpUrl("https://a.test/");
  // Without a scheme the location takes https from the base, and its host still goes through the
  // numeric reading.
  std::optional<HttpUrl> next = ResolveLocation(base, "//0x7f.1/x");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->host, "127.0.0.1");
  EXPECT_FALSE(ResolveLocation(base, "http://1.2.3.4.5/"));
}

TEST(HttpUrlTest, TargetsAreEncodedOnceByTheGrammar) {
  // Every printable byte, in the path and in the query.
  for (int c = 0x21; c < 0x7f; ++c) {
    if (c == '#' || c == '?' || c == '/' || c == '.')
      continue;  // they end or structure the path
    const std::string byte(1, static_cast<char>(c));
    SCOPED_TRACE(byte);
    // Room for "%", two hex digits and the terminating null; `c` stays below 0x7f, so two digits
    // are enough.
    char escaped[4];
    std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
    // "%" counts as kept even though no hex digits follow it here: a stray one passes through
    // unchanged.
    const bool path_keeps =
        std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@%").find(static_cast<char>(c)) !=
            std::string_view::npos;
    // The apostrophe is where the two sets differ: "'" stays in the path but becomes "%27" in the
    // query.
    const bool query_keeps = (path_keeps && c != '\'') || c == '/';
    std::optional<HttpUrl> url =
        ParseHttpUrl("http://h/a" + byte + "?b" + byte);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/a" + (path_keeps ? byte : escaped));
    EXPECT_EQ(url->target, url->path + "?b" + (query_keeps ? byte : escaped));
    // Reading the result again changes nothing.
    EXPECT_EQ(ParseHttpUrl(url->ToString())->target, url->target);
  }
  // The base path already holds an escape, so a second encoding would show up as "%2522" in the
  // query-only redirect below.
  const HttpUrl base = *ParseHttpUrl("https://a.test/d/p%22?x");
  EXPECT_EQ(ResolveLocation(base, "q\"r?s='t'")->target, "/d/q%22r?s=%27t%27");
  EXPECT_EQ(ResolveLocation(base, "?'")->target, "/d/p%22?%27");
}

}  // namespace
}  // namespace base::net::internal
