// URLs that the HTTP client connects to, and the Location fields of the
// redirects it follows, read by its own strict reader.
//
// Contract: an accepted host holds no control character, space, NUL or "/",
// the port is in range, the request target starts with "/" and holds only
// printable ASCII, and the normal form reads back to the same URL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/internal/http_url.h"
#include "fuzz_check.h"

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
    for (char c : http->target) {
      unsigned char u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u > 0x20 && u < 0x7f, "a request target holds a raw byte");
    }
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
  }
  return 0;
}
