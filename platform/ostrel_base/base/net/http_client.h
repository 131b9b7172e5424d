// The HTTP/1.1 client.
//
//   auto request = base::net::CreateHttpRequest(url, HttpMethod::kPost, true);
//   request->AddHeader("Content-Type", "application/json");
//   request->SetBody(text);
//   client_ = base::net::CreateHttpClient(LooperThread::IOLooper(), this,
//                                         nullptr);
//   client_->Execute(std::move(request));
//
// Every delegate call runs on the client's looper, in this order for one
// request: OnRedirects for each redirect met (answering whether to follow
// it; never for a RedirectPolicy::kNever request), OnResponseHeaders
// once for the final response, OnResponse each time body bytes arrived (they
// wait in the response until taken with TakeBody), and OnComplete exactly once
// with the final response: an HTTP status, or one of the HttpFailure codes.
// OnBadConnectionHint may come at any point before OnResponseHeaders, once per
// address that could not be connected. After Cancel (or the client's
// destruction) no delegate call starts.
//
// Connections come from the process-wide HttpConnectionPool and are kept
// alive between requests to the same scheme, host and port. When the client's
// looper has a thread of its own, that thread also serves the sockets of the
// client's requests, and its connections are kept for the requests of
// clients on the same looper (they close when the looper stops).
// Certificates are always verified against the system's trust store (plus
// AddTrustedCaFile) and the host name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/net/connection.h"
#include "base/net/net_types.h"

namespace base::threading {
class Looper;
}

namespace base::net {

class DnsResolver;
class HostResolver;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using ByteBuffer = std::shared_ptr<std::vector<uint8_t>>;

// Which redirects a request follows. The delegate's OnRedirects may keep a
// redirect as the final response, but no answer of it takes a request where
// its policy does not let it go.
enum class RedirectPolicy {
  // None: a redirect is the final response, which the caller sees as such
  // (OnResponseHeaders, OnResponse, OnComplete with the 3xx status; no
  // OnRedirects). For API requests, which carry credentials or a signature:
  // the product's servers never redirect them.
  kNever,
  // Those within the request's origin (scheme, host, port); following a
  // redirect to another origin fails the request with kHttpBadResponse /
  // kDetailCrossOriginRedirect, before anything goes there. The default.
  kSameOrigin,
  // Any; on leaving the request's origin every header the caller set is
  // removed first, for the rest of the chain (a later hop back to the first
  // origin goes without them too); the client's own (Host, Connection) are
  // still sent. Only a GET or HEAD without a body leaves the origin:
  // following a redirect that would take a body or another method elsewhere
  // fails as under kSameOrigin. For plain downloads of public files.
  kAnyOriginWithoutHeaders,
};

class HttpRequest {
 public:
  // Defaults of every request.
  static constexpr uint64_t kDefaultConnectTimeoutMs = 30000;
  static constexpr uint64_t kDefaultReadTimeoutMs = 30000;
  static constexpr uint64_t kDefaultMaxBodySize = 64ull << 20;

  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Adds a header field; fields go out in the order added, a repeated name as
  // often as it was added. A name that is not an HTTP token, or a value with
  // CR, LF or NUL in it, makes the request invalid (Execute refuses it).
  // "Host", "Content-Length" and "Transfer-Encoding" are the client's own and
  // are ignored here.
  void AddHeader(const std::string& name, const std::string& value);
  // The body, sent as it is; the shared bytes are not copied.
  void SetBody(ByteBuffer body);
  void SetBody(const std::string& body);
  void SetBody(const char* data, size_t length);

  // Milliseconds to get a connection (resolving, connecting, TLS); 0 means
  // the default.
  void SetConnectTimeout(uint64_t ms);
  // Milliseconds the response may keep silent: until its first byte after
  // the request was sent, and between any two pieces after that; 0 means the
  // default. Long-lived streams rely on this rather than on SetTimeout.
  void SetReadTimeout(uint64_t ms);
  // Milliseconds for the whole exchange, redirects included; 0 (the default)
  // means no such limit.
  void SetTimeout(uint64_t ms);
  // Refuse plain HTTP: Execute refuses an http URL, and a redirect to one
  // fails the request. On by default.
  void SetHttpsOnly(bool https_only);
  // Which redirects the request follows (kSameOrigin by default).
  void SetRedirectPolicy(RedirectPolicy policy) { redirect_policy_ = policy; }
  RedirectPolicy GetRedirectPolicy() const { return redirect_policy_; }
  // The most body bytes the response may have; more fails the request with
  // kHttpBadResponse / kDetailBodyTooLarge. 0 means no limit (for downloads
  // and streams that take their data as it comes).
  void SetMaxBodySize(uint64_t bytes);
  // Ask the connection builder for HTTP/3 without a race against TCP (only
  // an installed builder that serves HTTP/3 acts on it).
  void SetHttp3Direct(bool http3_direct);

  const std::string& GetUrl() const { return url_; }
  HttpMethod GetMethod() const { return method_; }
  const HttpHeaders& GetHeaders() const { return headers_; }
  const ByteBuffer& GetBody() const { return body_; }
  bool IsKeepAlive() const { return keep_alive_; }
  bool IsHttpsOnly() const { return https_only_; }
  bool IsHttp3Direct() const { return http3_direct_; }
  uint64_t GetConnectTimeout() const { return connect_timeout_ms_; }
  uint64_t GetReadTimeout() const { return read_timeout_ms_; }
  uint64_t GetTimeout() const { return timeout_ms_; }
  uint64_t GetMaxBodySize() const { return max_body_size_; }
  // False after a header that AddHeader could not accept.
  bool IsValid() const { return valid_; }

 private:
  friend std::unique_ptr<HttpRequest> CreateHttpRequest(const std::string&,
                                                        HttpMethod,
                                                        bool);
  HttpRequest(std::string url, HttpMethod method, bool keep_alive);

  std::string url_;
  HttpMethod method_;
  bool keep_alive_;
  HttpHeaders headers_;
  ByteBuffer body_;
  uint64_t connect_timeout_ms_ = kDefaultConnectTimeoutMs;
  uint64_t read_timeout_ms_ = kDefaultReadTimeoutMs;
  uint64_t timeout_ms_ = 0;
  uint64_t max_body_size_ = kDefaultMaxBodySize;
  bool https_only_ = true;
  RedirectPolicy redirect_policy_ = RedirectPolicy::kSameOrigin;
  bool http3_direct_ = false;
  bool valid_ = true;
};

// A request for `url` (an absolute http or https URL). `keep_alive`: the
// connection may come from, and go back to, the pool; false closes it after
// this request. Null when the URL is not an http(s) URL with a host, or the
// method is unknown.
std::unique_ptr<HttpRequest> CreateHttpRequest(const std::string& url,
                                               HttpMethod method,
                                               bool keep_alive);

// What the delegate is told about. Lives on the client's looper; the
// pointer handed to a delegate call is valid during that call.
class HttpResponse {
 public:
  HttpResponse();
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  // The HTTP status, or an HttpFailure code (negative) when there is none.
  int32_t GetStatusCode() const { return status_code_; }
  // The ConnectionErrCode of the connection's failure, 0 when it did not fail.
  int32_t GetConnectErrorCode() const { return connect_error_code_; }
  // errno value, TLS code or HttpFailureDetail, by the failure; 0 otherwise.
  int32_t GetDetailErrorCode() const { return detail_error_code_; }

  // Header fields in the order received.
  const HttpHeaders& GetHeaders() const { return headers_; }
  // The first value of header `name` (compared without case); empty when
  // absent.
  std::string GetHeader(const std::string& name) const;

  // Takes the body bytes received and not taken yet; null when there are
  // none.
  ByteBuffer TakeBody();
  // The bytes received and not taken yet.
  size_t GetBodySize() const;

  // The URL this response answers (the last one, after redirects).
  const std::string& GetUrl() const { return url_; }
  // Host of that URL.
  const std::string& GetHost() const { return host_; }
  // "ip:port" of the server ("[ip]:port" for IPv6); empty when no connection
  // was made.
  std::string GetRemoteAddress() const;
  const Connection::Statistics& GetStatistics() const { return statistics_; }
  bool IsUseHttp3() const { return use_http3_; }
  // Redirects followed to get here.
  int32_t GetRedirectCount() const { return redirect_count_; }

  struct Internal;

 private:
  friend struct Internal;

  int32_t status_code_ = 0;
  int32_t connect_error_code_ = 0;
  int32_t detail_error_code_ = 0;
  HttpHeaders headers_;
  std::vector<ByteBuffer> body_;
  std::string url_;
  std::string host_;
  Connection::Statistics statistics_;
  bool use_http3_ = false;
  int32_t redirect_count_ = 0;
};

class HttpClient {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The final response's status and header fields arrived.
    virtual void OnResponseHeaders(HttpClient* client, HttpResponse* response) {
      (void)client, (void)response;
    }
    // Body bytes arrived; they wait in `response` until taken (TakeBody).
    virtual void OnResponse(HttpClient* client, HttpResponse* response) {
      (void)client, (void)response;
    }
    // The request ended; bytes not taken yet are still in `response`.
    virtual void OnComplete(HttpClient* client, HttpResponse* response) {
      (void)client, (void)response;
    }
    // An address of the host could not be connected (a ConnectionErrCode and
    // its detail); the next one is tried.
    virtual void OnBadConnectionHint(const std::string& host,
                                     const std::string& ip,
                                     int32_t code,
                                     int32_t detail_err) {
      (void)host, (void)ip, (void)code, (void)detail_err;
    }
    // A redirect (status, Location and the other fields in `response`):
    // true follows it, false ends the request with this response. Follows by
    // default. Following one that the request's settings refuse (its
    // RedirectPolicy, HTTPS only) fails the request instead. Not called for
    // a kNever request, which takes the redirect as its final response.
    virtual bool OnRedirects(HttpClient* client, HttpResponse* response) {
      (void)client, (void)response;
      return true;
    }
  };

  virtual ~HttpClient() = default;

  // Starts `request`; false (and no delegate call) when it is invalid or
  // refused by its HTTPS-only setting. A client may run several requests at
  // once. Thread-safe.
  virtual bool Execute(std::unique_ptr<HttpRequest> request) = 0;
  // Abandons every request of this client: no delegate call starts after
  // Cancel returns (one running on another thread is waited for, unless it
  // is the caller). The client can execute new requests afterwards.
  // Thread-safe. Destroying the client cancels too.
  virtual void Cancel() = 0;
  // Stops reading the sockets of this client's requests, so that TCP slows
  // the server down, until resumed; a stopped request's read time-out does
  // not run meanwhile. Idempotent; any thread.
  virtual void SetReadingPaused(bool paused) { (void)paused; }
};

// A client that calls `delegate` on `looper` (the IO looper when null) and
// resolves host names with `resolver`, which also hears how each connection
// attempt to one of its addresses went (MarkAddress). Empty: the pool's
// resolver, the global DnsResolver at each lookup.
// `delegate` must outlive the client or its Cancel. Null when there is no
// looper.
std::unique_ptr<HttpClient> CreateHttpClient(
    std::shared_ptr<threading::Looper> looper,
    HttpClient::Delegate* delegate,
    std::shared_ptr<DnsResolver> resolver);

// The same over any HostResolver (a fixed answer, a loopback stand-in);
// named apart so that a null resolver above stays unambiguous. Empty: the
// pool's resolver.
std::unique_ptr<HttpClient> CreateHttpClientWithHostResolver(
    std::shared_ptr<threading::Looper> looper,
    HttpClient::Delegate* delegate,
    std::shared_ptr<HostResolver> resolver);

}  // namespace base::net
