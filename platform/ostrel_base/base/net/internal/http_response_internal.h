// What the response's own fields take from the client that fills them:
// HttpResponse keeps them private, and only the client's delivery on its
// looper sets them, through these.
#pragma once

#include <string>
#include <utility>

#include "base/net/http_client.h"

namespace base::net {

struct HttpResponse::Internal {
  static void SetHead(HttpResponse& response,
                      int32_t status,
                      HttpHeaders headers,
                      const std::string& url,
                      const std::string& host,
                      const Connection::Statistics& statistics,
                      bool use_http3,
                      int32_t redirect_count) {
    response.status_code_ = status;
    response.headers_ = std::move(headers);
    response.url_ = url;
    response.host_ = host;
    response.statistics_ = statistics;
    response.use_http3_ = use_http3;
    response.redirect_count_ = redirect_count;
  }
  static void SetCodes(HttpResponse& response,
                       int32_t status,
                       int32_t connect_error,
                       int32_t detail) {
    response.status_code_ = status;
    response.connect_error_code_ = connect_error;
    response.detail_error_code_ = detail;
  }
  static void AddBody(HttpResponse& response, ByteBuffer bytes) {
    response.body_.push_back(std::move(bytes));
  }
  static void Reset(HttpResponse& response) {
    response.headers_.clear();
    response.body_.clear();
  }
};

}  // namespace base::net
