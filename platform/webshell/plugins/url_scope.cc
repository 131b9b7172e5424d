/*
 * Reads addresses and scope patterns into comparable parts and decides whether an address may be
 * fetched. ParseHttpUrl lets libcurl split the address, normalises the path and writes it back, so
 * the parts that are matched and the address to request agree. UrlScopePattern::Compile splits a
 * pattern into the same parts, and Matches compares them one by one with UrlWildcardMatch.
 * UrlScope holds the compiled allow and deny patterns, and Permits expects parts that came from
 * ParseHttpUrl, because matching itself does no lower-casing or normalising of the address.
 */
#include "webshell/plugins/url_scope.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "util/crypto/url_encoding.h"

namespace webshell::plugins {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return out;
}

// Expects a lower-case scheme. The null result has a second use: ParseHttpUrl takes it to mean
// that the scheme is not supported.
const char* DefaultPort(std::string_view scheme) {
  if (scheme == "https")
    return "443";
  if (scheme == "http")
    return "80";
  return nullptr;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed address; empty when it is absent.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  // libcurl allocates the text and the caller must release it with curl_free, so it is copied
  // first. A failed read and an absent part both come back as an empty string.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
    return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// One path segment with the escapes of unreserved characters decoded and
// the others written with lower-case digits, as the request library writes
// them: the one spelling a server reads the same way. An encoded "/" stays
// encoded, inside its segment.
std::string NormaliseSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    // The bound makes sure both digits exist. An incomplete or invalid escape is copied as it
    // stands, so "/a%zz/%4" comes out unchanged.
    if (segment[i] == '%' && i + 2 < segment.size() &&
        util::crypto::HexDigitValue(segment[i + 1]) >= 0 &&
        util::crypto::HexDigitValue(segment[i + 2]) >= 0) {
      const auto byte = static_cast<unsigned char>(
          util::crypto::HexDigitValue(segment[i + 1]) * 16 +
          util::crypto::HexDigitValue(segment[i + 2]));
      // "%7e" is byte 126 and becomes "~". "%C3" is byte 195, whose halves 12 and 3 are written as
      // "%c3".
      if (IsUnreserved(byte)) {
        out.push_back(static_cast<char>(byte));
      } else {
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
      }
      // Together with the loop's own step this passes the whole escape. Decoded output is not
      // scanned again, so "%2561" stays "%2561" and does not turn into "a".
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

}  // namespace

std::string NormaliseUrlPath(std::string_view path) {
  // Dot segments are resolved after decoding, as the URL standard does for
  // "%2e" spellings, so that "/a/%2e%2e/b" is checked as the "/b" the server
  // will serve.
  std::vector<std::string> segments;
  bool trailing_slash = false;
  // The leading "/" is skipped because it would otherwise produce an empty first segment; the
  // output loop puts a "/" before each segment.
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    const size_t slash = path.find('/', start);
    // The split is on literal slashes and comes before decoding. "a%2F..%2Fsecret" is therefore
    // one segment, "a%2f..%2fsecret", and not equal to "..".
    const std::string segment = NormaliseSegment(path.substr(
        start, slash == std::string_view::npos ? slash : slash - start));
    const bool last = slash == std::string_view::npos;
    // With no segment left to remove, ".." is dropped, so "/%2e%2e/%2e%2e/etc" becomes "/etc".
    if (segment == "..") {
      if (!segments.empty())
        segments.pop_back();
      // A dot segment at the end names a directory: "/a/b/%2e%2e" leaves the segment "a" and
      // becomes "/a/".
      trailing_slash = last;
    } else if (segment == ".") {
      trailing_slash = last;
    } else {
      // Empty segments are kept, so "/a//b/" survives as it is; its final "/" comes from the empty
      // last segment and needs no flag.
      segments.push_back(segment);
      trailing_slash = false;
    }
    if (last)
      break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& segment : segments)
    out += "/" + segment;
  if (trailing_slash || out.empty())
    out += "/";
  return out;
}

namespace {

// Where the authority of `rest` (the text after "://") ends.
size_t AuthorityEnd(std::string_view rest) {
  size_t end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest.size() : end;
}

}  // namespace

// Keeps only the latest "*" as the point to return to. On a mismatch that star takes in one more
// character and matching resumes after it. For "*.example.com" against "a.b.example.com" the star
// grows to "a", fails at "b", then grows to "a.b" and the rest matches. No recursion is needed,
// and the work is bounded by the product of the two lengths.
bool UrlWildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so what remains of the pattern may only be stars, each matching nothing.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::optional<UrlParts> ParseHttpUrl(std::string_view url, std::string* error) {
  auto fail = [&](const char* message) -> std::optional<UrlParts> {
    if (error)
      *error = message;
    return std::nullopt;
  };
  // libcurl is given a C string and would stop at a NUL, reading a shorter address than the caller
  // passed in.
  if (url.find('\0') != std::string_view::npos)
    return fail("invalid URL");
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle)
    return fail("out of memory");
  const std::string text(url);
  // With flags 0 libcurl does not guess a missing scheme, so "/relative" fails here.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail("invalid URL");
  UrlParts parts;
  parts.scheme = Lower(Part(handle.get(), CURLUPART_SCHEME));
  if (!DefaultPort(parts.scheme))
    return fail("only http and https addresses may be fetched");
  parts.host = Lower(Part(handle.get(), CURLUPART_HOST));
  if (parts.host.empty())
    return fail("the URL has no host");
  // The flag makes libcurl supply 443 or 80 when the address has no port, so `port` can be
  // compared directly.
  parts.port = Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.path = NormaliseUrlPath(Part(handle.get(), CURLUPART_PATH));
  // The address requested carries the path that was checked.
  if (curl_url_set(handle.get(), CURLUPART_PATH, parts.path.c_str(), 0) !=
      CURLUE_OK)
    return fail("invalid URL");
  parts.query = Part(handle.get(), CURLUPART_QUERY);
  parts.fragment = Part(handle.get(), CURLUPART_FRAGMENT);
  // Has to be read after the normalised path was set on the handle; earlier it would still carry
  // the path as given.
  parts.url = Part(handle.get(), CURLUPART_URL);
  if (parts.url.empty())
    return fail("invalid URL");
  return parts;
}

std::optional<UrlScopePattern> UrlScopePattern::Compile(std::string_view text,
                                                        std::string* error) {
  auto fail =
      [&](const std::string& message) -> std::optional<UrlScopePattern> {
    if (error)
      *error = message + ": " + std::string(text);
    return std::nullopt;
  };
  UrlScopePattern pattern;
  pattern.text_ = std::string(text);
  // An empty scheme is refused as well as a missing one, so "://example.com" does not compile.
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0)
    return fail("a URL pattern needs a scheme");
  pattern.scheme_ = Lower(text.substr(0, separator));
  std::string_view rest = text.substr(separator + 3);

  std::string_view authority = rest.substr(0, AuthorityEnd(rest));
  rest.remove_prefix(authority.size());
  // UrlParts keeps the host without user information, so a host pattern containing it would have
  // nothing to compare with.
  if (authority.find('@') != std::string_view::npos)
    return fail("a URL pattern may not carry user information");
  std::string_view host = authority;
  std::string_view port;
  // A colon after the host (past an IPv6 literal's brackets) starts the port.
  const size_t bracket = authority.rfind(']');
  // In "[::1]:9000" the last colon follows the bracket and splits off port 9000. In "[::1]" it
  // lies inside the brackets, so the whole text is the host.
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A colon with nothing after it is refused here, because an empty `port_` already stands for
    // the default port.
    if (port.empty() ||
        !(port == "*" || std::all_of(port.begin(), port.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          }))) {
      return fail("a URL pattern's port is digits or \"*\"");
    }
  }
  if (host.empty())
    return fail("a URL pattern needs a host");
  pattern.host_ = Lower(host);
  pattern.port_ = std::string(port);
  // A port written out that is the scheme's default means the default.
  if (const char* def = DefaultPort(pattern.scheme_); def && port == def)
    pattern.port_.clear();

  // The fragment is cut off before the query is looked for, as a "?" after "#" belongs to the
  // fragment: "/a#b?c" has the path "/a", the fragment "b?c" and an empty query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    pattern.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    pattern.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  } else if (pattern.fragment_) {
    pattern.query_ = "";
  }
  if (!rest.empty())
    pattern.path_ = std::string(rest);
  else if (pattern.query_)
    pattern.path_ = "/";
  return pattern;
}

bool UrlScopePattern::Matches(const UrlParts& url) const {
  if (!UrlWildcardMatch(scheme_, url.scheme) ||
      !UrlWildcardMatch(host_, url.host))
    return false;
  if (port_.empty()) {
    // The default is taken from the address's scheme, not the pattern's, so "http*://example.com"
    // covers http on port 80 and https on port 443.
    const char* def = DefaultPort(url.scheme);
    if (!def || url.port != def)
      return false;
  } else if (!UrlWildcardMatch(port_, url.port)) {
    return false;
  }
  if (path_ && !UrlWildcardMatch(*path_, url.path))
    return false;
  if (query_ && !UrlWildcardMatch(*query_, url.query))
    return false;
  if (fragment_ && !UrlWildcardMatch(*fragment_, url.fragment))
    return false;
  return true;
}

UrlScope UrlScope::FromJson(const base::json::JsonValue& allow,
                            const base::json::JsonValue& deny) {
  UrlScope scope;
  // Hands over nullopt for an entry that is neither a string nor an object with a string `url`, so
  // that each list can decide what an unreadable entry means. A null list yields no entries.
  auto each = [](const base::json::JsonValue& list, auto&& f) {
    if (!list.IsArray())
      return;
    for (size_t i = 0; i < list.Size(); ++i) {
      const base::json::JsonValue& entry = list[i];
      if (entry.IsString())
        f(std::optional<std::string>(entry.AsString()));
      else if (entry.IsObject() && entry["url"].IsString())
        f(std::optional<std::string>(entry["url"].AsString()));
      else
        f(std::optional<std::string>());
    }
  };
  each(allow, [&](std::optional<std::string> text) {
    if (!text)
      return;
    if (auto pattern = UrlScopePattern::Compile(*text, nullptr))
      scope.allow_.push_back(std::move(*pattern));
  });
  // Text that is present but does not compile ends up like an unreadable entry and sets
  // `deny_all_`.
  each(deny, [&](std::optional<std::string> text) {
    std::optional<UrlScopePattern> pattern;
    if (text)
      pattern = UrlScopePattern::Compile(*text, nullptr);
    if (pattern)
      scope.deny_.push_back(std::move(*pattern));
    else
      scope.deny_all_ = true;
  });
  return scope;
}

// Deny entries are tried before allow entries, so a match in both lists is refused. With no allow
// entries nothing is permitted. `refusal` may be null and is left alone when the address is
// permitted.
bool UrlScope::Permits(const UrlParts& url, std::string* refusal) const {
  const std::string origin = url.scheme + "://" + url.host + ":" + url.port;
  auto refuse = [&](const std::string& why) {
    if (refusal)
      *refusal = why + origin;
    return false;
  };
  if (deny_all_)
    return refuse("url not allowed by the scope (unreadable deny entry): ");
  for (const auto& pattern : deny_) {
    if (pattern.Matches(url))
      return refuse("url denied by the scope: ");
  }
  for (const auto& pattern : allow_) {
    if (pattern.Matches(url))
      return true;
  }
  return refuse("url not allowed by the scope: ");
}

}  // namespace webshell::plugins
