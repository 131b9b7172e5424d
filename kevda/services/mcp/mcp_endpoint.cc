/*
 * Resolves the endpoint a server names against the URL of its SSE stream and accepts the result
 * only if scheme, host, effective port and userinfo all match that URL's.
 */
#include "kevda/services/mcp/mcp_endpoint.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace kevda::mcp {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for a negative char, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// The port a URL reaches: the written one, or its scheme's default.
std::string EffectivePort(const boost::urls::url_view_base& url,
                          const std::string& scheme) {
  if (url.has_port() && !url.port().empty())
    return std::string(url.port());
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

}  // namespace

std::optional<std::string> ResolveMcpEndpoint(const std::string& sse_url,
                                              const std::string& endpoint) {
  auto base = boost::urls::parse_uri(sse_url);
  auto reference = boost::urls::parse_uri_reference(endpoint);
  if (!base || !reference || !base->has_authority())
    return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved))
    return std::nullopt;
  resolved.remove_fragment();
  const std::string scheme = Lower(base->scheme());
  // A relative reference inherits the base's authority, userinfo included, and so passes.
  if (Lower(resolved.scheme()) != scheme ||
      Lower(resolved.encoded_host()) != Lower(base->encoded_host()) ||
      EffectivePort(resolved, scheme) != EffectivePort(*base, scheme) ||
      resolved.has_userinfo() != base->has_userinfo() ||
      resolved.encoded_userinfo() != base->encoded_userinfo()) {
    return std::nullopt;
  }
  return std::string(resolved.buffer());
}

}  // namespace kevda::mcp
