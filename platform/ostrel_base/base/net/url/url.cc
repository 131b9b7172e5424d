#include "base/net/url/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/net/internal/http_url.h"
#include "util/convert/convert.h"

namespace base::net {

namespace {

int DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  return -1;
}

// -1 unless `text` is a decimal number of at most 65535.
int ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return -1;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return -1;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : -1;
}

bool NeedsHost(const std::string& scheme) {
  return DefaultPort(scheme) != -1;
}

// A registered name as it reaches name resolution: letters, digits, "-", "_"
// and dots, at most 253 bytes. Percent escapes in the URL are decoded before
// this check, so "%0d%0a", "%00", "%2F" or "%20" can never slip a control
// character, a path or a space into the host.
bool IsValidHostName(std::string_view host) {
  if (host.size() > 253)
    return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<URL> URL::From(std::string_view text) {
  auto parsed = boost::urls::parse_uri(
      boost::urls::string_view(text.data(), text.size()));
  if (!parsed)
    return nullptr;
  const boost::urls::url_view& view = *parsed;
  std::shared_ptr<URL> url(new URL);
  url->text_.assign(text.data(), text.size());
  url->scheme_ = util::convert::ToLower(std::string_view(view.scheme()));
  if (view.has_authority()) {
    std::string host = view.host_address();
    switch (view.host_type()) {
      case boost::urls::host_type::name:
        if (!IsValidHostName(host))
          return nullptr;
        host = util::convert::ToLower(host);
        // "127.1" or "0x7f.0.0.1" reaches the same address as 127.0.0.1;
        // reading it as a name would let a check on the host text miss it.
        if (NeedsHost(url->scheme_) && internal::ReadNumericHost(host, &host) ==
                                           internal::NumericHost::kInvalid)
          return nullptr;
        break;
      case boost::urls::host_type::ipv4:
      case boost::urls::host_type::ipv6:
        break;
      default:
        return nullptr;  // "[v1.x]" names nothing we can connect to
    }
    url->host_ = std::move(host);
  }
  if (NeedsHost(url->scheme_) && url->host_.empty())
    return nullptr;
  url->port_ = DefaultPort(url->scheme_);
  // An empty port ("http://a:/") means the default one; anything but 0 to
  // 65535 in decimal makes the URL unusable.
  if (view.has_port() && !view.port().empty()) {
    int port = ParsePort(std::string_view(view.port()));
    if (port < 0)
      return nullptr;
    url->port_ = port;
  }
  url->path_ = std::string(view.encoded_path());
  // After an authority the path is empty or absolute; the parser lets text
  // such as "http://a:80x/" through as port 80 and path "x/".
  if (view.has_authority() && !url->path_.empty() && url->path_[0] != '/')
    return nullptr;
  url->has_query_ = view.has_query();
  url->query_ = std::string(view.encoded_query());
  url->fragment_ = std::string(view.encoded_fragment());
  return url;
}

std::string URL::PathWithQuery() const {
  std::string target = path_.empty() ? "/" : path_;
  if (has_query_) {
    target += '?';
    target += query_;
  }
  return target;
}

}  // namespace base::net
