// The description of one event-stream request: URL, method, headers, a body
// or parameters, and the read time-out and delivery rate of its stream. A
// service fills an SSERequestBuilder, builds the request and sends it
// through its SSERequestScope (sse_request_scope.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/net/sse/sse_parser.h"
#include "kevda/framework/interfaces/network_config.h"

namespace base::net {
class SSERequest;
}

namespace kevda {
class NetworkConfigService;
class Service;
}  // namespace kevda

namespace kevda::sse {

class SSERequest {
 public:
  enum Method : int32_t {
    kPost = 0,
    kGet = 1,
  };

  SSERequest(std::string url, Method method);
  SSERequest(const SSERequest&) = delete;
  SSERequest& operator=(const SSERequest&) = delete;
  ~SSERequest();

  // Replaces an earlier value of the name; an empty name is refused. The
  // values of "X-Token" and "X-ID" are also kept for response interceptors.
  void AddHeader(const std::string& name, const std::string& value);
  // Parameters go out as one JSON object of strings; refused for kGet and
  // once a body is set.
  void AddParam(const std::string& name, const std::string& value);
  // Refused for kGet and once a parameter is set.
  void SetBody(const std::vector<uint8_t>& bytes);

  // The base layer's request for this description; null for a method the
  // base layer does not know.
  std::unique_ptr<base::net::SSERequest> CreateSSERequest() const;

  std::string GetUrl() const { return url_; }
  bool IsNeedAuth() const { return need_auth_; }
  // (user id, token): the last "X-ID" and "X-Token" values.
  const std::pair<std::string, std::string>& GetAuthHeaders() const {
    return auth_headers_;
  }
  uint8_t GetEventFrequency() const { return event_frequency_; }
  int64_t GetReadTimeout() const { return read_timeout_ms_; }
  // The longest line and event the stream's parser takes; a stream past
  // them ends with the parser's error.
  const base::net::SSEParser::Limits& GetParserLimits() const {
    return parser_limits_;
  }
  const std::unordered_map<std::string, std::string>& headers() const {
    return headers_;
  }
  // Null when the request carries parameters or nothing.
  const std::shared_ptr<const std::vector<uint8_t>>& body() const {
    return body_;
  }
  Method method() const { return method_; }
  bool https_only() const { return https_only_; }

 private:
  friend class SSERequestBuilder;

  std::unordered_map<std::string, std::string> parameters_;
  std::unordered_map<std::string, std::string> headers_;
  std::shared_ptr<const std::vector<uint8_t>> body_;
  std::string url_;
  Method method_;
  bool need_auth_ = false;
  bool https_only_ = true;
  std::pair<std::string, std::string> auth_headers_;
  uint8_t event_frequency_ = 0;
  int64_t read_timeout_ms_ = 30000;
  base::net::SSEParser::Limits parser_limits_;
};

class SSERequestBuilder {
 public:
  SSERequestBuilder(std::string url, SSERequest::Method method);

  SSERequestBuilder& SetNeedAuth(bool need_auth);
  SSERequestBuilder& SetHttpsOnly(bool https_only);
  // Batched deliveries per second (0: every event alone); Build caps it at
  // 60.
  SSERequestBuilder& SetEventFrequency(uint8_t frequency);
  SSERequestBuilder& SetBody(const std::string& body);
  // A name already held keeps its first value.
  SSERequestBuilder& AddHeaders(
      const std::unordered_map<std::string, std::string>& headers);
  // Off for streams to third-party servers, which must not learn the
  // installation's identity from the common API headers. On by default.
  SSERequestBuilder& SetCommonHeaders(bool common_headers);
  // Milliseconds the stream may stay silent; 0 or less keeps the default
  // (SSERequestDefaultConfig).
  SSERequestBuilder& SetReadTimeout(int64_t ms);
  // The parser's bounds on one line and one event's data; a zero keeps that
  // default (1 MiB a line, 16 MiB an event). For a stream whose events are
  // known to be large: what one stream may hold in memory grows with them.
  SSERequestBuilder& SetParserLimits(size_t max_line_bytes,
                                     size_t max_event_bytes);

  // The caller's headers, then the common API headers over them (when on).
  std::unique_ptr<SSERequest> Build() const;

 private:
  std::unordered_map<std::string, std::string> parameters_;
  std::unordered_map<std::string, std::string> headers_;
  std::optional<std::vector<uint8_t>> body_;
  std::string url_;
  SSERequest::Method method_;
  bool need_auth_ = false;
  bool https_only_ = true;
  bool common_headers_ = true;
  uint8_t event_frequency_ = 0;
  int64_t read_timeout_ms_;
  base::net::SSEParser::Limits parser_limits_;
};

// The read time-out of new builders, from "infra.network.sse_read_timeout_
// duration" (30000 ms without the configuration service). One belongs to
// each runtime: its SSE service makes it and lets it go, so that a runtime
// started again in the same process follows its own configuration.
class SSERequestDefaultConfig : public OnConfigChangeListener {
 public:
  // The running runtime's configuration; without a runtime (or once it is
  // shutting down) a fixed one of 30000 ms. Never null.
  static SSERequestDefaultConfig* GetInstance();

  ~SSERequestDefaultConfig() override;
  void OnConfigChanged(const std::string& key) override;

  int64_t read_timeout_ms() const { return read_timeout_ms_.load(); }

 private:
  friend class SSEServiceImpl;
  // `follow`: read the key from the running runtime's configuration service
  // and listen to its changes; otherwise keep the default.
  explicit SSERequestDefaultConfig(bool follow);

  int64_t LoadReadTimeout() const;

  // The configuration service read and listened to, used only while its
  // owner lives: the runtime may release it before the SSE service that
  // owns this.
  std::weak_ptr<Service> config_owner_;
  NetworkConfigService* config_ = nullptr;
  std::atomic<int64_t> read_timeout_ms_{30000};
};

// Told of every completed stream before its listener; main looper.
class SSEResponseInterceptor {
 public:
  virtual ~SSEResponseInterceptor() = default;
  // `codes`: (status code, connect error code).
  virtual void OnComplete(const SSERequest* request,
                          std::pair<int32_t, int32_t> codes) = 0;
};

// The process-wide list; whoever adds an interceptor removes it before
// destroying it. Main looper only.
void AddGlobalSSEResponseInterceptor(SSEResponseInterceptor* interceptor);
void RemoveGlobalSSEResponseInterceptor(SSEResponseInterceptor* interceptor);
void NotifyGlobalSSEResponseInterceptors(const SSERequest* request,
                                         std::pair<int32_t, int32_t> codes);

}  // namespace kevda::sse
