#include "kevda/services/web/web_domain_rules.h"

#include <vector>

#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "util/crypto/url_encoding.h"

namespace kevda::web {

namespace {

constexpr char kAssetDir[] = "/android_asset/";

// `path` with "." and ".." segments resolved as a file system resolves them
// (an empty segment is no directory, so "a//.." is ""); nothing when a ".."
// would climb above the root.
bool NormalizePath(const std::string& path, std::string* out) {
  std::vector<std::string> segments;
  bool trailing_slash = false;
  size_t start = 1;  // past the leading "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
      if (segments.empty())
        return false;
      segments.pop_back();
      trailing_slash = last;
    } else if (segment == ".") {
      trailing_slash = last;
    } else if (segment.empty()) {
      trailing_slash = trailing_slash || last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& segment : segments)
    result += "/" + segment;
  if (trailing_slash || result.empty())
    result += "/";
  *out = std::move(result);
  return true;
}

}  // namespace

bool MatchDomain(const std::string& host, const std::string& pattern) {
  if (pattern.empty()) {
    KLOG(1) << "[web_sdk] pattern empty.";
    return false;
  }
  if (host == pattern)
    return true;
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
    if (pattern.size() == host.size() + 2)
      return host == pattern.substr(2);
    if (host.size() < pattern.size())
      return false;
    const size_t suffix = pattern.size() - 1;  // ".d.com"
    return host.compare(host.size() - suffix, suffix, pattern, 1) == 0;
  }
  return false;
}

bool IsBundledAssetUrl(const std::string& url) {
  if (url.rfind(kAssetUrlPrefix, 0) != 0)
    return false;
  const auto parsed = base::net::URL::From(url);
  if (!parsed || parsed->scheme() != "file" || !parsed->host().empty())
    return false;
  // Every byte the page loader might read as a separator or an escape after
  // one more decoding is refused, not reasoned about.
  const std::string decoded = util::crypto::UrlDecode(parsed->path());
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '%' || u < 0x20 || u == 0x7f)
      return false;
  }
  std::string normalized;
  if (decoded.empty() || decoded[0] != '/' ||
      !NormalizePath(decoded, &normalized))
    return false;
  return normalized.rfind(kAssetDir, 0) == 0;
}

}  // namespace kevda::web
