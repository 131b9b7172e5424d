/*
 * Splits addresses into parts by hand and compares them part by part with wildcards. Compile and
 * Matches both run their text through Split, so pattern and address are cut at the same places and
 * lower-cased alike; both also reduce the scheme's default port to an empty string before ports
 * are compared. The order in which Split cuts decides which text counts as the host, and with it
 * which site a pattern covers.
 */
#include "config/url_pattern.h"

#include <algorithm>

namespace tavelin::config {

namespace {

struct UrlParts {
  std::string scheme;
  std::string userinfo;
  std::string host;
  std::string port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return "80";
  if (scheme == "https" || scheme == "wss")
    return "443";
  return {};
}

std::optional<UrlParts> Split(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Browsers read a backslash as a slash in web addresses, so it ends the
  // authority as well.
  size_t slash = rest.find_first_of("/\\");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos)
    parts.path = std::string(rest.substr(slash));

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // The port follows the last colon, unless that colon is inside an IPv6
  // literal.
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket)) {
    parts.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  parts.host = Lower(authority);
  if (parts.host.empty())
    return std::nullopt;
  return parts;
}

}  // namespace

// Greedy match that remembers only the latest star. On a mismatch that star takes one more
// character and matching resumes behind it: for "a*c" and "abbbc" the star first takes nothing,
// then b, bb and bbb, until c fits.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  // The text is used up; stars left over may match nothing, but any other character left over
  // fails.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::optional<UrlPattern> UrlPattern::Compile(std::string_view text,
                                              std::string* error) {
  std::optional<UrlParts> parts = Split(text);
  if (!parts || !parts->userinfo.empty()) {
    if (error != nullptr)
      *error = "invalid URL pattern \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  UrlPattern pattern;
  pattern.text_ = text;
  pattern.scheme_ = std::move(parts->scheme);
  pattern.host_ = std::move(parts->host);
  pattern.port_ = parts->port == DefaultPort(pattern.scheme_)
                      ? std::string()
                      : std::move(parts->port);
  if (!parts->path.empty() && parts->path != "/")
    pattern.path_ = std::move(parts->path);
  pattern.query_ = std::move(parts->query);
  pattern.fragment_ = std::move(parts->fragment);
  return pattern;
}

bool UrlPattern::Matches(std::string_view url) const {
  std::optional<UrlParts> parts = Split(url);
  if (!parts)
    return false;
  if (parts->port == DefaultPort(parts->scheme))
    parts->port.clear();
  if (parts->path.empty())
    parts->path = "/";
  if (!WildcardMatch(scheme_, parts->scheme) ||
      !WildcardMatch(host_, parts->host) ||
      !WildcardMatch(port_, parts->port)) {
    return false;
  }
  if (path_ && !WildcardMatch(*path_, parts->path))
    return false;
  // A missing query counts as empty text, so "?*" accepts an address without one.
  if (query_ && !WildcardMatch(*query_, parts->query.value_or("")))
    return false;
  if (fragment_ && !WildcardMatch(*fragment_, parts->fragment.value_or("")))
    return false;
  return true;
}

}  // namespace tavelin::config
