// MCP over HTTP with server-sent events: one long-lived GET stream whose
// "endpoint" event names where to post, one POST per message, and the
// replies as "message" events on the stream.
//
// The server names its endpoint once: the same one again changes nothing,
// another ends the session as a protocol error. At most kMcpPostsInFlight
// posts are open at a time, each holding a socket; the messages beyond wait
// in order and go as posts complete, and a backlog beyond kMcpPostsWaiting
// ends the session: a server that floods the client with requests to answer
// cannot make it open sockets without end.
//
// A post the server refuses (an HTTP error, or no answer at all) fails the
// request it carried, with the status as the code and the first line of the
// body as the message; the session goes on, as the stream is what carries
// it. A refused notification or answer is only logged.
//
// Threads: Start, Send, Close and the stream's callbacks run on the main
// looper; the posts complete on the IO looper, where only the post table is
// touched (under its lock) and the completion is posted on to the main
// looper, which reports a failure and starts the next waiting message.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancellation_token.h"
#include "base/net/http_client.h"
#include "kevda/services/mcp/mcp_transport.h"
#include "kevda/services/sse/sse_request_impl.h"
#include "kevda/services/sse/sse_request_scope.h"

namespace kevda::mcp {

// Largest reply body a post may have; the answer comes on the stream, so
// only a refusal's first line is read.
inline constexpr uint64_t kMcpPostBodyLimit = 64u << 10;
// The longest refusal line a failed request carries, and its message when
// the refusal has no text.
inline constexpr size_t kMcpRefusalLineBytes = 256;
inline constexpr char kMcpPostFailed[] = "post failed";
// Posts open at once, and messages waiting for one of them.
inline constexpr size_t kMcpPostsInFlight = 4;
inline constexpr size_t kMcpPostsWaiting = 256;
// How the transport reports a server that broke the protocol, and a backlog
// of messages it will not keep.
inline constexpr int64_t kMcpCloseProtocolError = -50;
inline constexpr int64_t kMcpCloseNotConnected = -10;
inline constexpr char kMcpEndpointChanged[] = "endpoint changed";
inline constexpr char kMcpTooManyWaiting[] = "too many messages waiting";
// Largest message the stream takes by default. A reply past the bound fails
// its own call with kMcpErrorMessageTooLarge and the session goes on; the
// stream's parser takes lines up to twice the bound so that it can, and a
// line past that ends the session.
inline constexpr size_t kMcpMaxMessageBytes = 16u << 20;
inline constexpr int64_t kMcpErrorMessageTooLarge = -51;
inline constexpr char kMcpMessageTooLarge[] = "message too large";

class MCPSSEClientTransport
    : public MCPTransport,
      public sse::SSEEventListener,
      public base::net::HttpClient::Delegate,
      public std::enable_shared_from_this<MCPSSEClientTransport> {
 public:
  explicit MCPSSEClientTransport(std::string sse_url);
  ~MCPSSEClientTransport() override;

  // MCPTransport:
  void SetDelegate(std::weak_ptr<MCPTransportDelegate> delegate) override;
  void Start() override;
  void Send(const JSONRPCMessage& message) override;
  void Close() override;
  std::string GetUrl() const override { return sse_url_; }
  // The stream stays open in silence for its default read time-out plus
  // this: a call sent while the stream was within its own bound ends by its
  // own time-out, not by the stream's.
  void SetLongestRequestTimeout(uint64_t ms) override {
    longest_request_ms_ = ms;
  }

  // Before Start; 0 restores kMcpMaxMessageBytes.
  void SetMaxMessageBytes(size_t bytes) {
    max_message_bytes_ = bytes ? bytes : kMcpMaxMessageBytes;
  }

  // sse::SSEEventListener:
  void OnEvent(sse::SSERequest* request,
               int64_t error_code,
               const std::string& event,
               sse::SSEData& data) override;
  void OnEvents(sse::SSERequest* request,
                std::vector<sse::SSEParsedEvent>& events) override;
  void OnComplete(sse::SSERequest* request,
                  std::unique_ptr<sse::SSEResponse> response) override;

  // base::net::HttpClient::Delegate:
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

 private:
  friend class MCPInternalsTestPeer;
  // Completed post clients wait here for the next IO-looper turn: a client
  // is not destroyed inside its own completion.
  // One message to post: its text, and the number of the request it carries
  // (none for a notification or an answer), which a refused post fails.
  struct Outgoing {
    std::string body;
    std::optional<int64_t> request_id;
  };
  // A post on its way.
  struct Post {
    std::unique_ptr<base::net::HttpClient> client;
    std::optional<int64_t> request_id;
  };
  struct Retired {
    std::mutex lock;
    std::vector<std::unique_ptr<base::net::HttpClient>> clients;
  };

  std::shared_ptr<MCPTransportDelegate> LockDelegate() const;
  // Reports `code` once and closes: nothing more is read, posted or
  // reported.
  void EndSession(const std::shared_ptr<MCPTransportDelegate>& delegate,
                  int64_t code,
                  const std::string& reason);
  // Main looper. Starts waiting messages, oldest first, while posts are
  // free.
  void PostWaiting();
  // Main looper. A post that cannot go reports a close.
  void StartPost(const std::shared_ptr<MCPTransportDelegate>& delegate,
                 Outgoing message);
  // Main looper. A post done with `status`: a refusal fails its request.
  void OnPostDone(int32_t status,
                  std::optional<int64_t> request_id,
                  std::string refusal);

  const std::string sse_url_;
  std::string endpoint_;
  uint64_t longest_request_ms_ = 0;
  size_t max_message_bytes_ = kMcpMaxMessageBytes;
  sse::SSERequestScope scope_;
  std::shared_ptr<base::CancellationToken> token_;

  mutable std::recursive_mutex clients_lock_;
  std::unordered_map<base::net::HttpClient*, Post> clients_;
  std::shared_ptr<Retired> retired_ = std::make_shared<Retired>();

  // Main looper only.
  std::weak_ptr<MCPTransportDelegate> delegate_;
  // The serialized messages waiting for a post. Main looper only.
  std::deque<Outgoing> waiting_;
};

}  // namespace kevda::mcp
