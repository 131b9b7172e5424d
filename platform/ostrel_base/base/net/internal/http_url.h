// The parts of an http or https URL that the client needs. Stricter than a
// general URL parser on purpose: what is accepted here goes into a request
// line and a Host field, so spaces, control characters and user names are
// refused rather than passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::net::internal {

struct HttpUrl {
  bool https = false;
  // Lower case; an IPv6 literal without brackets; a numeric host in
  // dotted-decimal form.
  std::string host;
  int32_t port = 0;  // the scheme's default when the URL names none
  // Path and query as they go on the request line ("/" at least): every byte
  // that RFC 3986 does not allow there is percent-encoded, and a query's "'";
  // "%" stays as written, so escapes are never encoded twice.
  std::string target;
  std::string path;  // `target` without its query

  // "host" or "host:port" (port only when not the default), IPv6 in brackets.
  std::string HostField() const;
  // The URL in normal form, without a fragment.
  std::string ToString() const;
};

// Null when `url` is not an absolute http(s) URL with a host.
std::optional<HttpUrl> ParseHttpUrl(const std::string& url);

// The URL a redirect's Location names, relative to `base`; null when it is
// not an http(s) URL.
std::optional<HttpUrl> ResolveLocation(const HttpUrl& base,
                                       const std::string& location);

bool IsIpLiteral(const std::string& host);

enum class NumericHost { kName, kIpv4, kInvalid };

// How an http(s) URL's host (lower case, no brackets) reads by the rule
// browsers follow: one whose last label (one trailing dot dropped) is a
// number (decimal, "0x" hexadecimal, leading-zero octal) is an IPv4 address
// in one to four parts ("2130706433", "0x7f.1", "127.1"), written to
// `dotted` in dotted-decimal form; such a host that is no valid address
// ("256.256.256.256", "foo.09", "1.2.3.4.5") is invalid; any other host is a
// name. Hosts are checked (domain lists, origins) and connected by this one
// form, so that a check on the text cannot miss the address that is used.
// `dotted` may be the string `host` views.
NumericHost ReadNumericHost(std::string_view host, std::string* dotted);

}  // namespace base::net::internal
