// A parsed absolute URL (RFC 3986). URL::From never throws: text that is not
// an absolute URL, or an http(s)/ws(s) URL without a host, gives null.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base::net {

class URL {
 public:
  static std::shared_ptr<URL> From(std::string_view text);

  // In lower case, e.g. "https".
  const std::string& scheme() const { return scheme_; }
  // The host name in lower case, or the IP address without brackets; empty
  // when the URL has no authority. In http(s) and ws(s) URLs a numeric host
  // is an IPv4 address, given in dotted-decimal form ("127.1" is
  // "127.0.0.1"), and one that is no valid address makes the URL invalid.
  const std::string& host() const { return host_; }
  // The port written in the URL, else the scheme's default (http and ws 80,
  // https and wss 443), else -1.
  int port() const { return port_; }
  // As written (percent-encoded), without the query; may be empty.
  const std::string& path() const { return path_; }
  // As written, without the leading "?"; empty when there is none.
  const std::string& query() const { return query_; }
  const std::string& fragment() const { return fragment_; }
  // The request target: the path ("/" when empty) and "?" with the query
  // when the URL has one.
  std::string PathWithQuery() const;
  // The text the URL was parsed from.
  const std::string& ToString() const { return text_; }

  bool IsHttps() const { return scheme_ == "https" || scheme_ == "wss"; }

 private:
  URL() = default;

  std::string text_;
  std::string scheme_;
  std::string host_;
  int port_ = -1;
  std::string path_;
  bool has_query_ = false;
  std::string query_;
  std::string fragment_;
};

}  // namespace base::net
