// Query parameters read from and added to URLs that pages and servers give.
//
// Input: a URL, a line feed, a key, a line feed, then a value. Contract: a
// parameter added to a URL reads back as exactly the bytes that were added,
// whatever they are, both on a few fixed URLs and on the URL of the input;
// reading any URL never fails.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "util/url/url_util.h"

using util::url::AddQueryParamToUrl;
using util::url::GetQueryParam;

namespace {

// URLs whose only key is "a"; the check adds "zz" too.
constexpr std::string_view kBases[] = {
    "http://h/",           "http://h/?",     "http://h/?#f",
    "https://h/p?a=1#top", "http://h/p?a",   "http://h:8080/p?a=1&a=2",
    "https://h/%7Ep/q?",   "http://[::1]/#",
};

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                     }) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view url = input.Until('\n');
  const std::string_view key = input.Until('\n');
  const std::string_view value = input.Rest();

  // Any URL, any key: an answer, never a crash.
  (void)GetQueryParam(url, key);
  (void)AddQueryParamToUrl(url, key, value);

  if (!key.empty() && key != "a" && key != "zz") {
    for (std::string_view base : kBases) {
      const std::string added = AddQueryParamToUrl(base, key, value);
      FUZZ_CHECK(GetQueryParam(added, key) == value,
                 "a parameter added to a URL does not read back");
      FUZZ_CHECK(GetQueryParam(added, "a") == GetQueryParam(base, "a"),
                 "adding a parameter changed another one");
      const std::string twice = AddQueryParamToUrl(added, "zz", "1");
      FUZZ_CHECK(twice != added && GetQueryParam(twice, "zz") == "1",
                 "a parameter added after it was lost");
    }
  }

  // The input's URL with a key it cannot hold in any spelling ("z" is neither
  // in it nor percent-encoded in it).
  if (url.find('z') == std::string_view::npos &&
      url.find('Z') == std::string_view::npos &&
      !ContainsIgnoringCase(url, "%7a") && !ContainsIgnoringCase(url, "%5a")) {
    const std::string added = AddQueryParamToUrl(url, "zq", value);
    if (added != url) {
      FUZZ_CHECK(GetQueryParam(added, "zq") == value,
                 "a parameter added to the input's URL does not read back");
    }
  }
  return 0;
}
