// URLs that the HTTP client connects to, and the Location fields of the
// redirects it follows, read by its own strict reader.
//
// Contract: an accepted host holds no control character, space, NUL or "/",
// and a numeric one is an IPv4 address in dotted-decimal form; the port is in
// range; the request target starts with "/" and holds only the characters
// RFC 3986 allows there ("%" as written, no "'" in the query); the normal form
// reads back to the same URL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/internal/http_url.h"
#include "fuzz_check.h"

namespace {

bool IsPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

bool IsQueryByte(unsigned char c) {
  return c == '?' || (c != '\'' && IsPathByte(c));
}

// Every byte of the target is one the grammar lets stand in its part.
bool IsCleanTarget(std::string_view target) {
  const size_t query = target.find('?');
  for (size_t i = 0; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (!(i < query ? IsPathByte(c) : IsQueryByte(c)))
      return false;
  }
  return true;
}

// A host whose last label is a number has been read as an address.
bool IsReadHost(const std::string& host) {
  if (host.find(':') != std::string::npos)
    return true;  // IPv6, checked by inet_pton
  std::string dotted;
  switch (base::net::internal::ReadNumericHost(host, &dotted)) {
    case base::net::internal::NumericHost::kName:
      return true;
    case base::net::internal::NumericHost::kIpv4:
      return dotted == host && base::net::internal::IsIpLiteral(host);
    case base::net::internal::NumericHost::kInvalid:
      return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  using base::net::internal::HttpUrl;
  if (std::optional<HttpUrl> http = base::net::internal::ParseHttpUrl(text)) {
    FUZZ_CHECK(fuzz::IsSafeHost(http->host) && !http->host.empty(),
               "the HTTP reader gave an unsafe host");
    FUZZ_CHECK(http->port > 0 && http->port <= 65535,
               "the HTTP reader gave a port out of range");
    FUZZ_CHECK(!http->target.empty() && http->target[0] == '/',
               "a request target does not start with /");
    FUZZ_CHECK(IsCleanTarget(http->target),
               "a request target holds a byte the grammar does not allow");
    FUZZ_CHECK(http->target.compare(0, http->path.size(), http->path) == 0,
               "the target does not begin with the path");
    FUZZ_CHECK(IsReadHost(http->host), "a numeric host was kept as a name");
    const std::string normal = http->ToString();
    std::optional<HttpUrl> again = base::net::internal::ParseHttpUrl(normal);
    FUZZ_CHECK(again.has_value(), "the normal form of a URL does not read");
    FUZZ_CHECK(again->https == http->https && again->host == http->host &&
                   again->port == http->port && again->target == http->target,
               "the normal form of a URL reads as another URL");
    FUZZ_CHECK(again->ToString() == normal, "the normal form is not stable");

    // Redirects: the same rules for what a Location field names.
    if (std::optional<HttpUrl> next =
            base::net::internal::ResolveLocation(*http, "../a?b#c")) {
      FUZZ_CHECK(fuzz::IsSafeHost(next->host),
                 "a redirect gave an unsafe host");
      FUZZ_CHECK(IsCleanTarget(next->target),
                 "a redirect's target holds a byte the grammar does not allow");
    }
  }

  // The input as the Location of a redirect from a fixed page.
  static const std::optional<HttpUrl> kPage =
      base::net::internal::ParseHttpUrl("https://h.example/a/b?q");
  if (std::optional<HttpUrl> next =
          base::net::internal::ResolveLocation(*kPage, text)) {
    FUZZ_CHECK(fuzz::IsSafeHost(next->host) && !next->host.empty(),
               "a redirect gave an unsafe host");
    FUZZ_CHECK(!next->target.empty() && next->target[0] == '/',
               "a redirect's target does not start with /");
    FUZZ_CHECK(IsCleanTarget(next->target),
               "a redirect's target holds a byte the grammar does not allow");
    FUZZ_CHECK(IsReadHost(next->host), "a redirect kept a numeric host");
  }
  return 0;
}
