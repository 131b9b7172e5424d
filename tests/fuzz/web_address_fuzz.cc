// Page addresses and host names that the web service trusts or refuses:
// IsBundledAssetUrl (which bundled pages may call the native interface) and
// MatchDomain (which hosts the domain lists cover).
//
// Input: a host, "\n", a domain pattern, "\n", a page address. The address
// is tried as written and after the bundled pages' prefix, so that every
// path reaches the decoding and the dot segments.
//
// Contract: a trusted address starts with the prefix, parses with no host,
// and its path, read the way a file loader reads it (percent escapes decoded,
// "." and ".." applied from the root), lies under /android_asset/ and holds
// nothing a second decoding or another separator could change. A pattern
// covers a host only as itself or, for "*.d", as d or a host ending in ".d".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/url/url.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/web/web_domain_rules.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded once, written apart from the service's decoder.
std::string DecodeOnce(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
        Hex(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The segments a loader ends at after applying "." and ".." from the root
// (a ".." at the root stays there, as a file system does), split on "/".
std::vector<std::string> Resolve(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty())
        segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    start = end + 1;
  }
  return segments;
}

void CheckTrustedAddress(const std::string& address) {
  FUZZ_CHECK(address.rfind(kevda::web::kAssetUrlPrefix, 0) == 0,
             "an address outside the bundled pages is trusted");
  const auto url = base::net::URL::From(address);
  FUZZ_CHECK(url != nullptr, "an address the URL parser refuses is trusted");
  FUZZ_CHECK(url->scheme() == "file" && url->host().empty(),
             "a trusted address names a host");

  const std::string decoded = DecodeOnce(url->path());
  FUZZ_CHECK(DecodeOnce(decoded) == decoded,
             "a second decoding changes a trusted path");
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(c != '\\' && u >= 0x20 && u != 0x7f,
               "a trusted path holds a separator or control byte");
  }
  FUZZ_CHECK(!decoded.empty() && decoded[0] == '/',
             "a trusted path is not absolute");
  const std::vector<std::string> segments = Resolve(decoded);
  FUZZ_CHECK(!segments.empty() && segments[0] == "android_asset",
             "a trusted path leaves /android_asset/");
}

void CheckMatch(const std::string& host, const std::string& pattern) {
  const bool covered = kevda::web::MatchDomain(host, pattern);
  if (pattern.empty()) {
    FUZZ_CHECK(!covered, "an empty pattern covers a host");
    return;
  }
  if (!covered)
    FUZZ_CHECK(host != pattern, "a pattern does not cover itself");
  if (covered && host != pattern) {
    FUZZ_CHECK(pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0,
               "a pattern without \"*.\" covers another host");
    const std::string domain = pattern.substr(2);
    const std::string dotted = "." + domain;
    const bool ends_in_domain =
        host.size() > dotted.size() &&
        host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0;
    FUZZ_CHECK(host == domain || ends_in_domain,
               "\"*.d\" covers a host that is not d and not under .d");
  }
  // A wildcard over the host itself and over its parent domain covers it.
  if (!host.empty()) {
    FUZZ_CHECK(kevda::web::MatchDomain(host, "*." + host),
               "\"*.\" + host does not cover the host");
    FUZZ_CHECK(kevda::web::MatchDomain("x." + host, "*." + host),
               "\"*.\" + host does not cover a sub-domain");
    FUZZ_CHECK(!kevda::web::MatchDomain("x" + host, "*." + host),
               "\"*.\" + host covers a host without the dot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string host(input.Until('\n'));
  const std::string pattern(input.Until('\n'));
  const std::string address(input.Rest());

  CheckMatch(host, pattern);

  for (const std::string& candidate :
       {address, std::string(kevda::web::kAssetUrlPrefix) + address}) {
    if (kevda::web::IsBundledAssetUrl(candidate))
      CheckTrustedAddress(candidate);
  }
  return 0;
}
