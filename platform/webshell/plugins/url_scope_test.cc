/*
 * Drives the address reader, the path normaliser, the pattern matcher and the scope decision with
 * tables of literal addresses. The cases build on one another: the first two tests establish how
 * an address is split and normalised, and the later ones match patterns against parts produced by
 * the same ParseHttpUrl. Parsing works on the text alone, so no host named here is contacted.
 */
#include "webshell/plugins/url_scope.h"

#include <gtest/gtest.h>

#include <string>

namespace webshell::plugins {
namespace {

using base::json::JsonValue;

// Turns a literal into a JSON value; "null" stands for a scope list that was not given.
JsonValue Parse(const std::string& text) {
  JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

UrlParts Url(const std::string& text) {
  std::string error;
  auto parts = ParseHttpUrl(text, &error);
  EXPECT_TRUE(parts) << text << ": " << error;
  // On failure the empty parts let the test go on and fail its comparisons, where dereferencing
  // the missing result would be undefined.
  return parts.value_or(UrlParts{});
}

TEST(UrlScopeTest, ReadsAddressesAsTheyWillBeRequested) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  };
  // Scheme and host come back in lower case, and the port is filled in when the address has none.
  // The IPv6 host keeps its brackets, which is also the form Compile stores for a pattern. In the
  // last row the text before "@" looks like a host, but it is the user information and must not
  // end up in `host`.
  const Case cases[] = {
      {"https://Example.COM", "https", "example.com", "443", "/", ""},
      {"HTTP://example.com:8080/a/b?x=1#f", "http", "example.com", "8080",
       "/a/b", "x=1"},
      // Dot segments are gone before the path is compared, exactly as the
      // request will be sent.
      {"https://example.com/api/../secret", "https", "example.com", "443",
       "/secret", ""},
      {"https://example.com/api/./v1/", "https", "example.com", "443",
       "/api/v1/", ""},
      {"http://[::1]:9000/x", "http", "[::1]", "9000", "/x", ""},
      // The host is what follows the user information.
      {"https://allowed.example@evil.example/", "https", "evil.example", "443",
       "/", ""},
  };
  for (const Case& c : cases) {
    UrlParts parts = Url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.query, c.query) << c.url;
  }
  // These have an unsupported scheme, no scheme or no host. Only the presence of a message is
  // checked, because libcurl may refuse an address before the scheme test sees it.
  for (const char* bad :
       {"ftp://example.com/", "file:///etc/passwd", "/relative", "", "https://",
        "not a url", "javascript:alert(1)"}) {
    std::string error;
    EXPECT_FALSE(ParseHttpUrl(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(UrlScopeTest, EncodedDotSegmentsResolveBeforeMatching) {
  struct Case {
    const char* url;
    const char* path;  // also the path of the address requested
  };
  // The first rows spell ".." with both, either or neither digit case and with one dot left plain;
  // they must all resolve alike. "/public/%2e%2e" ends at the root, and "/%2e%2e/%2e%2e/etc"
  // cannot go above it. "/..." has three dots and is an ordinary name. Broken escapes such as
  // "%zz" and "%4" pass through unchanged.
  const Case cases[] = {
      {"https://h/public/%2e%2e/secret", "/secret"},
      {"https://h/public/%2E%2E/secret", "/secret"},
      {"https://h/public/.%2e/secret", "/secret"},
      {"https://h/public/%2e./secret", "/secret"},
      {"https://h/public/%2e/x", "/public/x"},
      {"https://h/public/%2e%2e", "/"},
      {"https://h/a/b/%2e%2e", "/a/"},
      {"https://h/a/%2e", "/a/"},
      {"https://h/%2e%2e/%2e%2e/etc", "/etc"},
      // An encoded "/" stays inside its segment, so it never climbs.
      {"https://h/public/a%2F..%2Fsecret", "/public/a%2f..%2fsecret"},
      {"https://h/public/%2e%2e%2fsecret", "/public/..%2fsecret"},
      // Escapes of unreserved characters are the characters themselves;
      // the others keep their escape, in lower case.
      {"https://h/%61dmin/%7e", "/admin/~"},
      {"https://h/a%20B/%C3%A9", "/a%20B/%c3%a9"},
      {"https://h/a%zz/%4", "/a%zz/%4"},
      {"https://h/a//b/", "/a//b/"},
      {"https://h/...", "/..."},
  };
  for (const Case& c : cases) {
    UrlParts parts = Url(c.url);
    EXPECT_EQ(parts.path, c.path) << c.url;
    // Checks that the normalised path was written back into the full address and not only into
    // `path`. The addresses have no port, query or fragment, so host and path make up the whole
    // text.
    EXPECT_EQ(parts.url, std::string("https://h") + c.path) << c.url;
    // The address requested reads back as itself.
    EXPECT_EQ(Url(parts.url).url, parts.url) << c.url;
  }
}

TEST(UrlScopeTest, PatternsMatchLikeTheirExamples) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://*", "https://example.com/any/path?q=1", true},
      {"https://*", "https://example.com:8443/", false},
      {"https://*", "http://example.com/", false},
      {"https://*:*", "https://example.com:8443/", true},
      {"https://*.example.com/api", "https://a.example.com/api", true},
      {"https://*.example.com/api", "https://a.b.example.com/api", true},
      {"https://*.example.com/api", "https://example.com/api", false},
      {"https://*.example.com/api", "https://a.example.com/api/more", false},
      {"https://*.example.com/api", "https://a.example.com/api?x=1", true},
      {"https://*.example.com/api", "https://evil-example.com/api", false},
      {"https://*.example.com/api", "https://a.example.com.evil.net/api",
       false},
      {"https://example.com/*", "https://example.com/", true},
      {"https://example.com/*", "https://example.com/a/b", true},
      {"https://example.com/*", "https://example.com.evil.net/a", false},
      {"https://example.com/api/*", "https://example.com/api/../secret", false},
      {"https://EXAMPLE.com", "https://example.COM/x", true},
      {"https://example.com:443", "https://example.com/", true},
      {"https://example.com:8443", "https://example.com/", false},
      {"http://127.0.0.1:*/hello", "http://127.0.0.1:1234/hello", true},
      {"http://127.0.0.1:*/hello", "http://127.0.0.1:1234/hello2", false},
      {"http*://example.com", "http://example.com/", true},
      {"http*://example.com", "https://example.com/", true},
      {"https://example.com/search?q=*", "https://example.com/search?q=a",
       true},
      {"https://example.com/search?q=*", "https://example.com/search?p=a",
       false},
      // A query without a path means the root path.
      {"https://example.com?x", "https://example.com/?x", true},
      {"https://example.com?x", "https://example.com/a?x", false},
      {"http://[::1]:*", "http://[::1]:80/", true},
  };
  for (const Case& c : cases) {
    std::string error;
    auto pattern = UrlScopePattern::Compile(c.pattern, &error);
    // A pattern that does not compile ends the test, since the next line dereferences it.
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    EXPECT_EQ(pattern->Matches(Url(c.url)), c.matches)
        << c.pattern << " vs " << c.url;
  }
  // In order: no "://", an empty scheme, an empty host, user information, a port that is not a
  // number, and a colon with no port after it.
  for (const char* bad :
       {"example.com", "://example.com", "https://", "https://user@example.com",
        "https://example.com:x", "https://example.com:/"}) {
    std::string error;
    EXPECT_FALSE(UrlScopePattern::Compile(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(UrlScopeTest, DenyWinsAndNothingIsAllowedWithoutAnEntry) {
  struct Case {
    const char* name;
    const char* allow;
    const char* deny;
    const char* url;
    bool permitted;
    const char* refusal;
  };
  // Each row gives the two lists as JSON text, and `refusal` is a fragment that tells the refusals
  // apart: "denied" for a matching deny entry, "not allowed" when no allow entry matched,
  // "unreadable deny" for a broken deny list. In the last row the object has no `url`, so
  // everything is refused although the allow list covers the address.
  const Case cases[] = {
      {"no scope at all", "null", "null", "https://example.com/", false,
       "not allowed"},
      {"empty allow list", "[]", "null", "https://example.com/", false,
       "not allowed"},
      {"bare string", R"(["https://example.com"])", "null",
       "https://example.com/x", true, nullptr},
      {"object form", R"([{"url": "https://*.example.com"}])", "null",
       "https://a.example.com/", true, nullptr},
      {"other host", R"(["https://example.com"])", "null", "https://other.com/",
       false, "not allowed"},
      {"deny wins", R"(["https://*"])", R"([{"url": "https://bad.com/*"}])",
       "https://bad.com/x", false, "denied"},
      {"deny elsewhere", R"(["https://*"])", R"(["https://bad.com"])",
       "https://good.com/x", true, nullptr},
      {"unreadable allow entry is skipped", R"([42, "bad", "https://ok.com"])",
       "null", "https://ok.com/", true, nullptr},
      {"unreadable deny entry denies all", R"(["https://*"])", R"([{"u": 1}])",
       "https://ok.com/", false, "unreadable deny"},
  };
  for (const Case& c : cases) {
    UrlScope scope = UrlScope::FromJson(Parse(c.allow), Parse(c.deny));
    std::string refusal;
    EXPECT_EQ(scope.Permits(Url(c.url), &refusal), c.permitted) << c.name;
    // Permitted rows have a null `refusal` and skip the text check.
    if (c.refusal) {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos)
          << c.name << ": " << refusal;
    }
  }
  // A refusal names the origin, never the path or query.
  std::string refusal;
  // Two default JSON values give a scope without entries, which refuses every address and so
  // produces a message to inspect.
  UrlScope::FromJson(JsonValue(), JsonValue())
      .Permits(Url("https://h.com/p?token=secret"), &refusal);
  EXPECT_EQ(refusal.find("secret"), std::string::npos) << refusal;
  // The port appears although the address did not state one, because the message is built from the
  // parsed parts.
  EXPECT_NE(refusal.find("https://h.com:443"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace webshell::plugins
