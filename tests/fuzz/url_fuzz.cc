// Absolute URLs from pages, servers and configuration, read by URL::From.
//
// Contract: a host that the reader accepts can go into a Host field and a
// connection attempt as it is: it holds no control character, space, NUL or
// "/". Ports are in range and schemes in lower case. In web URLs a numeric
// host is an IPv4 address in dotted-decimal form, and where the HTTP client's
// own reader accepts the same text it reads the same host.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/internal/http_url.h"
#include "base/net/url/url.h"
#include "fuzz_check.h"

namespace {

bool IsLowerCase(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (std::shared_ptr<base::net::URL> url = base::net::URL::From(text)) {
    FUZZ_CHECK(fuzz::IsSafeHost(url->host()), "URL::From gave an unsafe host");
    FUZZ_CHECK(IsLowerCase(url->scheme()), "the scheme is not in lower case");
    FUZZ_CHECK(url->port() >= -1 && url->port() <= 65535,
               "the port is out of range");
    FUZZ_CHECK(url->ToString() == text, "the URL's text is not its input");
    (void)url->PathWithQuery();

    const std::string& scheme = url->scheme();
    const bool web = scheme == "http" || scheme == "https" || scheme == "ws" ||
                     scheme == "wss";
    if (web && url->host().find(':') == std::string::npos) {
      std::string dotted;
      const auto form =
          base::net::internal::ReadNumericHost(url->host(), &dotted);
      FUZZ_CHECK(form != base::net::internal::NumericHost::kInvalid &&
                     (form == base::net::internal::NumericHost::kName ||
                      dotted == url->host()),
                 "a numeric host was kept as a name");
    }
    if (scheme == "http" || scheme == "https") {
      if (auto http = base::net::internal::ParseHttpUrl(text)) {
        FUZZ_CHECK(Lower(http->host) == Lower(url->host()),
                   "the two URL readers read different hosts");
      }
    }
  }

  return 0;
}
