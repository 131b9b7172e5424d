/*
 * Pins down URL matching with a table of pattern, address and expected result, then the refusal of
 * malformed patterns, then the wildcard matcher alone. Several rows are look-alike addresses whose
 * real host differs from the one they seem to show, so they guard the order in which an address is
 * cut up.
 */
#include "config/url_pattern.h"

#include <gtest/gtest.h>

namespace tavelin::config {
namespace {

TEST(UrlPatternTest, MatchesPageAddresses) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case kCases[] = {
      // A bare origin, with or without its slash, covers every page of it.
      {"https://portal.example.com/", "https://portal.example.com/", true},
      {"https://portal.example.com/", "https://portal.example.com/login?x=1#a",
       true},
      {"https://portal.example.com", "https://portal.example.com/a/b", true},
      {"https://portal.example.com/", "http://portal.example.com/", false},
      {"https://portal.example.com/", "https://evil.example.com/", false},
      {"https://portal.example.com/", "https://portal.example.com.evil.org/",
       false},
      // User information does not change the host.
      {"https://portal.example.com/", "https://portal.example.com@evil.org/",
       false},
      {"https://portal.example.com/", "https://evil.org\\@portal.example.com/",
       false},
      {"https://portal.example.com/", "https://evil.org#@portal.example.com/",
       false},
      {"https://portal.example.com/", "https://PORTAL.Example.com/", true},
      // Ports: none means the default one, "*" any.
      {"https://portal.example.com/", "https://portal.example.com:443/", true},
      {"https://portal.example.com/", "https://portal.example.com:8443/",
       false},
      {"https://*:*", "https://a.b:8443/x", true},
      {"https://*", "https://a.b/x", true},
      {"https://*", "https://a.b:8443/x", false},
      {"http://localhost:8080/", "http://localhost:8080/app", true},
      {"http://localhost:8080/", "http://localhost/app", false},
      // Host wildcards.
      {"https://*.example.com", "https://a.example.com/", true},
      {"https://*.example.com", "https://a.b.example.com/", true},
      {"https://*.example.com", "https://example.com/", false},
      // A path narrows the pattern.
      {"https://example.com/app/*", "https://example.com/app/page", true},
      {"https://example.com/app/*", "https://example.com/other", false},
      {"https://example.com/app", "https://example.com/app", true},
      {"https://example.com/app", "https://example.com/app/x", false},
      // Not absolute.
      {"https://example.com/", "/relative", false},
      {"https://example.com/", "", false},
  };
  // Each row compiles its pattern anew, and a failed comparison prints both texts, so one wrong
  // result does not hide the others.
  for (const Case& c : kCases) {
    std::optional<UrlPattern> pattern = UrlPattern::Compile(c.pattern);
    // Matches is called through the optional, so a pattern that fails to compile must stop the
    // test here.
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->Matches(c.url), c.matches)
        << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPatternTest, RefusesPatternsWithoutSchemeOrHost) {
  // The inputs fail for different reasons: no "://", an empty host, an empty scheme, user
  // information, and no text at all.
  for (const char* bad :
       {"example.com", "https://", "://x", "https://user@example.com/", ""}) {
    // Starts empty in every round, so any text in it must come from this call.
    std::string error;
    EXPECT_FALSE(UrlPattern::Compile(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(UrlPatternTest, WildcardMatch) {
  EXPECT_TRUE(WildcardMatch("", ""));
  EXPECT_FALSE(WildcardMatch("", "a"));
  // A star may match nothing at all.
  EXPECT_TRUE(WildcardMatch("*", ""));
  EXPECT_TRUE(WildcardMatch("a*c", "abbbc"));
  // The star can take every b, but no c is left for the end of the pattern.
  EXPECT_FALSE(WildcardMatch("a*c", "abbb"));
  EXPECT_FALSE(WildcardMatch("a?c", "abc"));  // "?" is no wildcard here
}

}  // namespace
}  // namespace tavelin::config
