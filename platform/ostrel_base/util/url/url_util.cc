#include "util/url/url_util.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace util::url {

namespace {

boost::urls::string_view ToBoost(std::string_view text) {
  return boost::urls::string_view(text.data(), text.size());
}

}  // namespace

std::string GetQueryParam(std::string_view url, std::string_view key) {
  auto parsed = boost::urls::parse_uri_reference(ToBoost(url));
  if (!parsed)
    return std::string();
  for (auto param : parsed->params()) {
    if (param.key == ToBoost(key))
      return param.has_value ? param.value : std::string();
  }
  return std::string();
}

std::string AddQueryParamToUrl(std::string_view url,
                               std::string_view key,
                               std::string_view value) {
  auto parsed = boost::urls::parse_uri_reference(ToBoost(url));
  if (!parsed)
    return std::string(url);
  boost::urls::url result(*parsed);
  result.params().append({ToBoost(key), ToBoost(value)});
  return std::string(result.buffer());
}

}  // namespace util::url
