// The status, codes, connection statistics and times of one event-stream
// request, as its listener sees them.
#pragma once

#include <cstdint>

#include "base/net/connection.h"

namespace kevda::sse {

class SSEResponse {
 public:
  virtual ~SSEResponse() = default;
  // The HTTP status; negative codes come from the request scope (-500) or
  // the base client.
  virtual int32_t GetStatusCode() const = 0;
  virtual int32_t GetConnectErrorCode() const = 0;
  virtual int32_t GetDetailErrorCode() const = 0;
  virtual base::net::Connection::Statistics GetStatistics() const = 0;
  virtual bool IsUseHttp3() const = 0;
  // Monotonic milliseconds.
  virtual int64_t GetResponseHeadersTime() const = 0;
  virtual int64_t GetCompleteTime() const = 0;
};

// A plain value, copied whenever it is handed on.
class SSEResponseImpl final : public SSEResponse {
 public:
  int32_t GetStatusCode() const override { return status_code; }
  int32_t GetConnectErrorCode() const override { return connect_error_code; }
  int32_t GetDetailErrorCode() const override { return detail_error_code; }
  base::net::Connection::Statistics GetStatistics() const override {
    return statistics;
  }
  bool IsUseHttp3() const override { return is_use_http3; }
  int64_t GetResponseHeadersTime() const override {
    return response_headers_time;
  }
  int64_t GetCompleteTime() const override { return complete_time; }

  int32_t status_code = 0;
  int32_t connect_error_code = 0;
  base::net::Connection::Statistics statistics;
  bool is_use_http3 = false;
  int32_t detail_error_code = 0;
  int64_t complete_time = 0;
  int64_t response_headers_time = 0;
};

}  // namespace kevda::sse
