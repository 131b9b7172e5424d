#include "util/url/url_util.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace util::url {

namespace {

boost::urls::string_view ToBoost(std::string_view text) {
  return boost::urls::string_view(text.data(), text.size());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The query was validated by the URL parser, so every "%" starts a complete
// escape; a stray one is still kept as it is rather than read past.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 +
                                      HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendPercentEncoded(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    }
  }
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
    if (PercentDecode(param.substr(0, equals)) == key) {
      return equals == std::string_view::npos
                 ? std::string()
                 : PercentDecode(param.substr(equals + 1));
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
  AppendPercentEncoded(&query, key);
  query.push_back('=');
  AppendPercentEncoded(&query, value);
  boost::urls::url result(*parsed);
  result.set_encoded_query(query);
  return std::string(result.buffer());
}

}  // namespace util::url
