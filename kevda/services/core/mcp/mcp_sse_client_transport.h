// MCP over HTTP with server-sent events: one long-lived GET stream whose
// "endpoint" event names where to post, one POST per message, and the
// replies as "message" events on the stream.
//
// Threads: Start, Send, Close and the stream's callbacks run on the main
// looper; the posts complete on the IO looper, where only the post table is
// touched (under its lock) and a failure is posted on to the main looper.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancellation_token.h"
#include "base/net/http_client.h"
#include "kevda/services/core/mcp/mcp_transport.h"
#include "kevda/services/core/sse/sse_request_impl.h"
#include "kevda/services/core/sse/sse_request_scope.h"

namespace kevda::mcp {

// Largest reply body a post may have; the answer comes on the stream, so
// the body is never read.
inline constexpr uint64_t kMcpPostBodyLimit = 64u << 10;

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

  const std::string& endpoint_for_test() const { return endpoint_; }
  size_t posts_in_flight_for_test() const;

 private:
  // Completed post clients wait here for the next IO-looper turn: a client
  // is not destroyed inside its own completion.
  struct Retired {
    std::mutex lock;
    std::vector<std::unique_ptr<base::net::HttpClient>> clients;
  };

  std::shared_ptr<MCPTransportDelegate> LockDelegate() const;

  const std::string sse_url_;
  std::string endpoint_;
  sse::SSERequestScope scope_;
  std::shared_ptr<base::CancellationToken> token_;

  mutable std::recursive_mutex clients_lock_;
  std::unordered_map<base::net::HttpClient*,
                     std::unique_ptr<base::net::HttpClient>>
      clients_;
  std::shared_ptr<Retired> retired_ = std::make_shared<Retired>();

  // Main looper only.
  std::weak_ptr<MCPTransportDelegate> delegate_;
};

}  // namespace kevda::mcp
