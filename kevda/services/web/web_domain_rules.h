// The matching rules behind the web service's domain lists.
#pragma once

#include <string>

namespace kevda::web {

// Whether `host` is covered by `pattern`: the same host, or for "*.d.com"
// the domain d.com itself and every host ending in ".d.com". Exact and
// case-sensitive; an empty pattern matches nothing.
bool MatchDomain(const std::string& host, const std::string& pattern);

// Whether `url` addresses a file of the bundled pages under
// "file:///android_asset/": no host, and a path that still lies under
// /android_asset/ once percent escapes are decoded and dot segments resolved.
// Anything the URL parser refuses is not one.
bool IsBundledAssetUrl(const std::string& url);

// The prefix of the bundled pages' addresses.
inline constexpr char kAssetUrlPrefix[] = "file:///android_asset/";

}  // namespace kevda::web
