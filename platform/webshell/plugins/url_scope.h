// The URL scope of the http plugin: which addresses a page may reach.
//
// A scope entry is a URL pattern, given as a bare string or as {url: ...}.
// A pattern reads scheme://host[:port][/path][?query][#fragment] and "*"
// in any part matches any run of characters ("https://*.example.com/api",
// "https://example.com/*"). Scheme and host compare without regard to case.
// Parts left out at the end match anything; a part left out between two
// given ones is empty ("/" for the path). No port means the scheme's
// default port only; "*" allows any port. Patterns carry no user
// information.
//
// Addresses are read by the same URL parser that makes the requests, and
// their paths normalised (NormaliseUrlPath) before they are matched; the
// request carries the normalised address, so the address that was checked
// is the address that is fetched. Internal to webshell/plugins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace webshell::plugins {

// An absolute http or https address, read and normalised.
struct UrlParts {
  // The address as it will be requested (its path normalised).
  std::string url;
  std::string scheme;    // lower case
  std::string host;      // lower case; IPv6 in brackets
  std::string port;      // decimal, the scheme's default when none was given
  std::string path;      // begins with "/"; normalised
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// nullopt, with `error` set, unless `url` is an absolute http or https
// address with a host.
std::optional<UrlParts> ParseHttpUrl(std::string_view url, std::string* error);

class UrlScopePattern {
 public:
  // nullopt, with `error` set, when `text` has no scheme or host, or has
  // user information or a port that is neither digits nor "*".
  static std::optional<UrlScopePattern> Compile(std::string_view text,
                                                std::string* error);
  bool Matches(const UrlParts& url) const;
  const std::string& text() const { return text_; }

 private:
  UrlScopePattern() = default;

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;  // "" for the default port
  std::optional<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The allow and deny entries that came with one invocation.
class UrlScope {
 public:
  UrlScope() = default;
  // `allow` and `deny` are the invocation's scope arrays (null for none).
  // Allow entries that are not patterns are skipped; a deny entry that is
  // not a pattern denies everything, so a mistake never widens access.
  static UrlScope FromJson(const base::json::JsonValue& allow,
                           const base::json::JsonValue& deny);

  // Whether `url` may be fetched: an allow entry matches and no deny entry
  // does. When not, `refusal` says why, naming the scheme and host only
  // (paths and queries may hold secrets).
  bool Permits(const UrlParts& url, std::string* refusal) const;

 private:
  std::vector<UrlScopePattern> allow_;
  std::vector<UrlScopePattern> deny_;
  bool deny_all_ = false;
};

// `path` in the one spelling every server reads alike: escapes of
// unreserved characters decoded ("%7e" -> "~", "%2e" -> "."), other escapes
// with lower-case digits, then dot segments resolved (a "." or ".." at the
// end leaves a trailing "/"; ".." never climbs above the root). An encoded
// "/" ("%2F") never splits a segment. Normalising twice changes nothing.
std::string NormaliseUrlPath(std::string_view path);

// "*" matches any run of characters, everything else itself.
bool UrlWildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace webshell::plugins
