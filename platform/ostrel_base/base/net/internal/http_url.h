// The parts of an http or https URL that the client needs. Stricter than a
// general URL parser on purpose: what is accepted here goes into a request
// line and a Host field, so spaces, control characters and user names are
// refused rather than passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace base::net::internal {

struct HttpUrl {
  bool https = false;
  std::string host;  // lower case; an IPv6 literal without brackets
  int32_t port = 0;  // the scheme's default when the URL names none
  // Path and query as they go on the request line ("/" at least); bytes
  // outside ASCII are percent-encoded.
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

}  // namespace base::net::internal
