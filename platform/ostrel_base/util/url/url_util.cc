#include "util/url/url_util.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "util/crypto/url_encoding.h"

namespace util::url {

namespace {

boost::urls::string_view ToBoost(std::string_view text) {
  return boost::urls::string_view(text.data(), text.size());
}

}  // namespace

// The encoded query is read and split here rather than through the parser's
// parameter views, which misbehave on an empty query before a fragment.
std::string GetQueryParam(std::string_view url, std::string_view key) {
  auto parsed = boost::urls::parse_uri_reference(ToBoost(url));
  if (!parsed || !parsed->has_query())
    return std::string();
  const boost::urls::string_view encoded = parsed->encoded_query();
  std::string_view query(encoded.data(), encoded.size());
  while (true) {
    const size_t end = query.find('&');
    const std::string_view param = query.substr(0, end);
    const size_t equals = param.find('=');
    if (util::crypto::UrlDecode(param.substr(0, equals)) == key) {
      return equals == std::string_view::npos
                 ? std::string()
                 : util::crypto::UrlDecode(param.substr(equals + 1));
    }
    if (end == std::string_view::npos)
      return std::string();
    query.remove_prefix(end + 1);
  }
}

std::string AddQueryParamToUrl(std::string_view url,
                               std::string_view key,
                               std::string_view value) {
  auto parsed = boost::urls::parse_uri_reference(ToBoost(url));
  if (!parsed)
    return std::string(url);
  const boost::urls::string_view existing = parsed->encoded_query();
  std::string query(existing.data(), existing.size());
  if (!query.empty())
    query.push_back('&');
  query += util::crypto::RawUrlEncode(key);
  query.push_back('=');
  query += util::crypto::RawUrlEncode(value);
  boost::urls::url result(*parsed);
  result.set_encoded_query(query);
  return std::string(result.buffer());
}

}  // namespace util::url
