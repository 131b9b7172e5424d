// Server-sent event streams over the HTTP client.
//
//   auto request = base::net::CreateSSERequest(url, SSEMethod::kPost);
//   request->AddHeader("Content-Type", "application/json");
//   request->SetBody(body);
//   client_ = base::net::CreateSSEClient(delegate, SSEParser::Standard());
//   client_->Start(std::move(request));
//
// The delegate hears, on the client's looper and in this order: the response
// headers at most once (not when no response came), every event of the
// stream in stream order, and the completion exactly once for a started
// stream: when the server ends the stream, when the exchange fails, when the
// stream breaks the parser's limits, or after Cancel. The stream is not
// reopened when it ends; what to do then is the caller's choice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net/connection.h"
#include "base/net/sse/sse_parser.h"

namespace base::threading {
class Looper;
}

namespace base::net {

class HttpRequest;

// The numbers are the HTTP client's method codes.
enum class SSEMethod : int32_t {
  kGet = 1,
  kPost = 3,
};

// Status of the completion that follows Cancel. Negative, like the HTTP
// client's failure statuses, and apart from them.
constexpr int32_t kSSEStatusCancelled = -499;

// A response that is no event stream (a status outside 2xx, or a
// Content-Type other than "text/event-stream") is not parsed: its body is
// kept, up to kSSEMaxPlainBodyBytes, and handed to the delegate as one event
// with the error code kSSEErrorNotEventStream and the body as data, right
// before the completion, so that the caller can read the server's own
// explanation. A 2xx response of that kind completes with kHttpBadResponse
// and the detail code kSSEErrorNotEventStream; a longer body stops the
// exchange with the error event kSSEErrorPlainBodyTooLarge (no data) and a
// completion whose detail code is that code (its status kHttpBadResponse for
// a 2xx response, the HTTP status otherwise). The codes are numbered apart
// from the parser's and the HTTP client's detail codes.
constexpr int64_t kSSEErrorNotEventStream = 111;
constexpr int64_t kSSEErrorPlainBodyTooLarge = 112;
constexpr size_t kSSEMaxPlainBodyBytes = 64 * 1024;

struct SSEHeader {
  std::string name;
  std::string value;
};

class SSERequest {
 public:
  ~SSERequest();
  SSERequest(const SSERequest&) = delete;
  SSERequest& operator=(const SSERequest&) = delete;

  // Header fields go out in the order added. A name that is not an HTTP token
  // or a value with CR, LF or NUL makes the request fail to start. Without an
  // "Accept" field the request asks for "text/event-stream".
  void AddHeader(const std::string& name, const std::string& value);
  // The body, sent as it is; the shared bytes are not copied.
  void SetBody(std::shared_ptr<const std::vector<uint8_t>> body);
  // Refuse plain HTTP. On by default.
  void SetHttpsOnly(bool https_only);
  // Milliseconds the stream may stay silent (before its first byte and
  // between any two pieces) before it fails with kHttpTimeout; 0 or less
  // keeps the HTTP client's default. Comments sent as keep-alives count as
  // pieces. The same time bounds an event once its first field has begun:
  // an event whose closing blank line has not come within it fails the
  // stream with kHttpTimeout too, so that a server dripping a byte now and
  // then cannot hold a stream open without ever finishing an event.
  void SetReadTimeout(int64_t ms);

  const std::string& GetUrl() const;
  SSEMethod GetMethod() const { return method_; }

 private:
  friend std::unique_ptr<SSERequest> CreateSSERequest(const std::string&,
                                                      SSEMethod);
  friend class SSEClientImpl;
  SSERequest(std::unique_ptr<HttpRequest> request, SSEMethod method);

  std::unique_ptr<HttpRequest> request_;
  SSEMethod method_;
  bool has_accept_ = false;
};

// Null when `url` is not an absolute http(s) URL with a host or `method` is
// neither GET nor POST.
std::unique_ptr<SSERequest> CreateSSERequest(const std::string& url,
                                             SSEMethod method);

// The status of a stream, handed to the delegate with the headers and with
// the completion. Callers may implement it to stand in for the client.
class SSEResponse {
 public:
  virtual ~SSEResponse() = default;
  // The HTTP status; for a stream that got no usable response an HttpFailure
  // code, or kSSEStatusCancelled.
  virtual int32_t GetStatusCode() const = 0;
  // The ConnectionErrCode of a failed connection; 0 otherwise.
  virtual int32_t GetConnectErrorCode() const = 0;
  // The HTTP client's detail code, or for a stream stopped by the parser the
  // parser's error code (status kHttpBadResponse).
  virtual int32_t GetDetailErrorCode() const = 0;
  virtual Connection::Statistics GetStatistics() const = 0;
  virtual bool IsUseHttp3() const = 0;
};

class SSEClient;

class SSEClientDelegate {
 public:
  virtual ~SSEClientDelegate() = default;

  // The response's status and header fields. The default hands the headers
  // to the short form below, which does nothing.
  virtual void OnResponseHeaders(SSEClient* client,
                                 const std::vector<SSEHeader>& headers,
                                 std::unique_ptr<SSEResponse> response);
  virtual void OnResponseHeaders(SSEClient* client,
                                 const std::vector<SSEHeader>& headers);

  // One event: `error_code` 0 and the event's name (empty when it named
  // none) and data; or, once, the parser's error code with an empty name and
  // data, right before the completion.
  virtual void OnEvent(SSEClient* client,
                       int64_t error_code,
                       const std::string& event,
                       std::vector<uint8_t> data) = 0;

  // A delegate that answers true hears the events of the stream (error code
  // 0) through OnEvents, all that one read of the socket completed in one
  // call, instead of one OnEvent each; the parser's error event still comes
  // through OnEvent. Asked once, when the first event is delivered.
  virtual bool TakesEventBatches() const { return false; }
  // The events of one read in stream order, at least one. The views hold
  // until the call returns. A Cancel inside the call stops the events of
  // later reads.
  virtual void OnEvents(SSEClient* client,
                        const std::vector<SSEEventView>& events);

  // The stream ended. The default hands the status and connect error code to
  // the short form below, which does nothing.
  virtual void OnComplete(SSEClient* client,
                          std::unique_ptr<SSEResponse> response);
  virtual void OnComplete(SSEClient* client,
                          int32_t status_code,
                          int32_t connect_error_code);
};

class SSEClient {
 public:
  // Destroying the client stops the stream; no delegate call starts after
  // the destructor returns (one running on another thread is waited for),
  // and no completion follows.
  virtual ~SSEClient() = default;

  // Starts the stream; false (and no delegate call) when the client was
  // started before or the request cannot be sent (see SSERequest). Any
  // thread.
  virtual bool Start(std::unique_ptr<SSERequest> request) = 0;

  // Stops the stream: no event is delivered after Cancel returns (a delegate
  // call running on another thread is waited for). The completion, with
  // kSSEStatusCancelled, follows on the looper unless the stream had
  // completed already or was never started. Any thread, also from inside a
  // delegate call.
  virtual void Cancel() = 0;

  // Stop and restart reading the stream's socket: while paused, TCP slows the
  // server down and the read time-out does not run. Events already read are
  // still delivered. Idempotent; any thread, also from a delegate call.
  virtual void PauseReading() = 0;
  virtual void ResumeReading() = 0;
};

namespace internal {

// Follows a stream's lines to tell whether an event has begun and not yet
// been closed by its blank line: what the client's event time-out watches.
// Comment lines (":" first) begin none, being the keep-alives the read
// time-out already counts; a leading byte-order mark is skipped.
class SSEEventProgress {
 public:
  // Takes the next bytes of the stream; true when a blank line passed in
  // them.
  bool Feed(const uint8_t* bytes, size_t size);
  // Whether an event has begun and not been closed yet.
  bool pending() const { return pending_; }

 private:
  bool at_line_start_ = true;
  bool after_cr_ = false;
  bool pending_ = false;
  size_t bom_bytes_ = 0;
};

}  // namespace internal

// A client that parses the stream with `parser` and calls `delegate` on
// `looper` (the IO looper when null). The delegate is held weakly: once it is
// gone the stream is stopped quietly. Null without a parser, a delegate or a
// looper.
std::unique_ptr<SSEClient> CreateSSEClient(
    std::weak_ptr<SSEClientDelegate> delegate,
    std::unique_ptr<SSEParser> parser,
    std::shared_ptr<threading::Looper> looper = nullptr);

}  // namespace base::net
