/*
 * Turns URL text and redirect locations into an HttpUrl in one normal form, and writes such a URL
 * back as text. Parsing takes the scheme, then the authority, then path and query: the host is
 * lowercased and numeric spellings become dotted IPv4, dot segments leave the path, and bytes that
 * may not stand in a target are percent-encoded. A relative location goes through the same target
 * step on a copy of the already parsed base, so both routes give paths of the same form. Input
 * that breaks a rule yields an empty optional. Nothing is kept between calls.
 */
#include "base/net/internal/http_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace base::net::internal {
namespace {

// Bounds the text as given, before encoding: an escaped byte grows to three characters, so a
// finished target can be longer than this.
constexpr size_t kMaxUrlLength = 16 * 1024;

// Control characters, space and DEL. Bytes from 0x80 up pass here and are left to EncodeTarget;
// the parameter is unsigned because as negative chars they would compare below 0x20.
bool IsForbidden(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

bool IsHostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

// What may stand unencoded in a request target (RFC 3986: pchar, "/" and,
// in the query, "?"). "%" is kept as written, as browsers send it, so that a
// target encoded once (by a caller, or by an earlier pass over a redirect's
// base) is never encoded twice. A query's "'" goes out as %27, as browsers
// send it.
bool IsTargetChar(unsigned char c, bool in_query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    case '\'':
      return !in_query;
    case '?':
      return in_query;
    default:
      return false;
  }
}

std::string EncodeTarget(std::string_view raw, bool in_query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // The loop variable must be unsigned, as a negative value would index outside kHex. Byte 0xC3
  // splits into 12 and 3 and goes out as %C3.
  for (unsigned char c : raw) {
    if (IsTargetChar(c, in_query)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One part of a numeric host: decimal, hexadecimal after "0x" or octal after
// a leading "0" ("0x" and "0" alone are 0). Values past 32 bits saturate at
// 2^32, which no part may have.
std::optional<uint64_t> ParseIpv4Number(std::string_view part) {
  if (part.empty())
    return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' &&
      (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr uint64_t kTooBig = uint64_t{1} << 32;
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    if (digit >= radix)
      return std::nullopt;
    // Clamping after each digit keeps the product at or below 2^32 * 16 + 15, so a digit string of
    // any length saturates instead of wrapping round to a small, valid-looking number.
    value = std::min(value * radix + digit, kTooBig);
  }
  return value;
}

// Yields at least one label, an empty one for an empty host, so callers may use back() unchecked.
// The labels are views into `host` and last no longer than its characters.
std::vector<std::string_view> SplitLabels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  // One trailing dot names the same host.
  if (labels.size() > 1 && labels.back().empty())
    labels.pop_back();
  return labels;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4) from an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    // Searching from i + 1 skips the slash that opens this segment, so every round advances. An
    // empty segment, as in "/a//b", is just "/" and is kept.
    size_t next = path.find('/', i + 1);
    if (next == std::string_view::npos)
      next = path.size();
    std::string_view segment = path.substr(i, next - i);  // starts with '/'
    if (segment == "/.") {
      if (next == path.size())
        out.push_back('/');
    } else if (segment == "/..") {
      // Drops the last segment written: "/a/b/../c" has "/a/b" in `out` here, is cut to "/a" and
      // ends as "/a/c". A ".." above the root finds nothing to cut and leaves `out` empty.
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      // A path ending in a dot segment names a directory, so it keeps its slash: "/a/b/.." becomes
      // "/a/".
      if (next == path.size())
        out.push_back('/');
    } else {
      out.append(segment);
    }
    i = next;
  }
  return out.empty() ? std::string("/") : out;
}

// May have changed `url` already when it returns false, so the caller has to drop the object then.
// User information before an "@" is refused, not skipped.
bool ParseAuthority(std::string_view authority, bool https, HttpUrl* url) {
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return false;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      port = rest.substr(1);
    }
    in6_addr ignored;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &ignored) != 1)
      return false;
  } else {
    // An unbracketed IPv6 address fails below, since its remaining colons are no host characters.
    // "host:" leaves `port` empty and gets the scheme's default.
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
      port = authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return IsHostChar(static_cast<unsigned char>(c));
        }))
      return false;
  }
  url->host.assign(host);
  std::transform(url->host.begin(), url->host.end(), url->host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Reads and rewrites the same string, which works because ReadNumericHost assigns its result
  // last. An ordinary name stays as it is.
  if (ReadNumericHost(url->host, &url->host) == NumericHost::kInvalid)
    return false;
  url->port = https ? 443 : 80;
  if (!port.empty()) {
    // At most five digits reach std::stoi, so it can neither throw nor overflow; 99999 is left for
    // the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      return false;
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535)
      return false;
    url->port = value;
  }
  return true;
}

void SetTarget(std::string_view path_and_query, HttpUrl* url) {
  const size_t query = path_and_query.find('?');
  std::string path(path_and_query.substr(0, query));
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  // Runs on the path alone, so dots and slashes in a query stay untouched, and needs the leading
  // slash ensured above.
  path = RemoveDotSegments(path);
  url->path = EncodeTarget(path, /*in_query=*/false);
  url->target = url->path;
  if (query != std::string_view::npos)
    url->target +=
        EncodeTarget(path_and_query.substr(query), /*in_query=*/true);
}

}  // namespace

std::string HttpUrl::HostField() const {
  // `host` is stored without brackets; a colon in it can only mean IPv6, whose brackets keep the
  // address apart from the port.
  std::string field =
      host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (https ? 443 : 80)) {
    field += ':';
    field += std::to_string(port);
  }
  return field;
}

std::string HttpUrl::ToString() const {
  return std::string(https ? "https://" : "http://") + HostField() + target;
}

std::optional<HttpUrl> ParseHttpUrl(const std::string& text) {
  if (text.size() > kMaxUrlLength ||
      std::any_of(text.begin(), text.end(), [](char c) {
        return IsForbidden(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  std::string_view view(text);
  // The fragment goes first, so that a "://", "/" or "?" inside it cannot be taken for part of the
  // URL.
  view = view.substr(0, view.find('#'));
  const size_t scheme_end = view.find("://");
  if (scheme_end == std::string_view::npos)
    return std::nullopt;
  std::string scheme(view.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  HttpUrl url;
  if (scheme == "https")
    url.https = true;
  else if (scheme != "http")
    return std::nullopt;
  std::string_view rest = view.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?");
  if (!ParseAuthority(rest.substr(0, authority_end), url.https, &url))
    return std::nullopt;
  SetTarget(authority_end == std::string_view::npos
                ? std::string_view()
                : rest.substr(authority_end),
            &url);
  return url;
}

std::optional<HttpUrl> ResolveLocation(const HttpUrl& base,
                                       const std::string& location) {
  if (location.empty() || location.size() > kMaxUrlLength)
    return std::nullopt;
  const size_t colon = location.find(':');
  const size_t first_special = location.find_first_of("/?#");
  // A colon counts as a scheme's end only before any "/", "?" or "#"; in "/a:b" it belongs to the
  // path.
  if (colon != std::string::npos &&
      (first_special == std::string::npos || colon < first_special))
    return ParseHttpUrl(location);  // has a scheme of its own
  if (location.rfind("//", 0) == 0)
    return ParseHttpUrl((base.https ? "https:" : "http:") + location);
  if (std::any_of(location.begin(), location.end(), [](char c) {
        return IsForbidden(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  std::string_view reference(location);
  reference = reference.substr(0, reference.find('#'));
  HttpUrl url = base;
  // A location that is only a fragment names the base itself, query included.
  if (reference.empty())
    return url;
  if (reference.front() == '/') {
    SetTarget(reference, &url);
  } else if (reference.front() == '?') {
    SetTarget(base.path + std::string(reference), &url);
  } else {
    // Keeps the base path up to its last slash: with base "/a/b", "c" gives "/a/c" and "../c"
    // gives "/c". The base's query is not carried over.
    std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
    SetTarget(directory + std::string(reference), &url);
  }
  return url;
}

NumericHost ReadNumericHost(std::string_view host, std::string* dotted) {
  const std::vector<std::string_view> labels = SplitLabels(host);
  const std::string_view last = labels.back();
  // The all-digits test catches endings such as "08", which fail as octal: such a host is then
  // invalid rather than a name to look up.
  const bool ends_in_number =
      (!last.empty() &&
       std::all_of(last.begin(), last.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) ||
      ParseIpv4Number(last).has_value();
  if (!ends_in_number)
    return NumericHost::kName;
  if (labels.size() > 4)
    return NumericHost::kInvalid;
  uint64_t numbers[4] = {};
  for (size_t i = 0; i < labels.size(); ++i) {
    std::optional<uint64_t> number = ParseIpv4Number(labels[i]);
    if (!number || (i + 1 < labels.size() && *number > 255))
      return NumericHost::kInvalid;
    numbers[i] = *number;
  }
  // The last part fills the bytes the others left: 127.1 is 127.0.0.1.
  const size_t n = labels.size();
  // With n parts the last one has 5 - n bytes: below 2^24 for two parts, below 256 for four. A
  // single saturated part equals 2^32 and fails here too.
  if (numbers[n - 1] >= (uint64_t{1} << (8 * (5 - n))))
    return NumericHost::kInvalid;
  // `host` may view the string behind `dotted`, so that string is written only after all labels
  // have been read. For 127.1 this adds 127 << 24 to 1.
  uint64_t address = numbers[n - 1];
  for (size_t i = 0; i + 1 < n; ++i)
    address += numbers[i] << (8 * (3 - i));
  *dotted = std::to_string((address >> 24) & 255) + "." +
            std::to_string((address >> 16) & 255) + "." +
            std::to_string((address >> 8) & 255) + "." +
            std::to_string(address & 255);
  return NumericHost::kIpv4;
}

// Takes IPv6 without brackets, as HttpUrl stores it, and IPv4 only as four decimal parts: "127.1"
// is no literal until ReadNumericHost has rewritten it.
bool IsIpLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace base::net::internal
