// One MCP connection with one server: the initialize handshake, then
// "tools/list" and "tools/call", each request matched to its reply by id and
// bounded by a time-out. The server's own requests are answered (see
// mcp_server_messages.h), its notifications dropped. Every delegate call
// comes on the main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "kevda/services/mcp/jsonrpc_message.h"
#include "kevda/services/mcp/mcp_server_messages.h"
#include "kevda/services/mcp/mcp_transport.h"
#include "kevda/services/mcp/mcp_types.h"

namespace kevda::mcp {

class MCPClient;

class MCPClientDelegate {
 public:
  virtual ~MCPClientDelegate() = default;
  virtual void OnInitialized(MCPClient* client) = 0;
  virtual void OnListToolsResult(MCPClient* client, ListToolsResult result) = 0;
  virtual void OnCallToolResult(MCPClient* client, CallToolResult result) = 0;
  virtual void OnClosed(MCPClient* client,
                        int64_t code,
                        const std::string& reason) = 0;
};

inline constexpr uint64_t kMcpDefaultTimeoutMs = 60000;
// How a call made after the client's own Close fails.
inline constexpr int64_t kMcpErrorClosedByClient = -11;
inline constexpr char kMcpClosedByClient[] = "closed by the client";

class MCPClient : public MCPTransportDelegate,
                  public std::enable_shared_from_this<MCPClient> {
 public:
  enum State : int32_t {
    kIdle = 0,
    kConnecting = 1,
    kInitialized = 2,
    kClosed = 3,
  };

  // Main looper. `connect_timeout_ms` bounds the handshake from Connect,
  // `request_timeout_ms` each request from sending it.
  explicit MCPClient(std::weak_ptr<MCPClientDelegate> delegate,
                     uint64_t connect_timeout_ms = kMcpDefaultTimeoutMs,
                     uint64_t request_timeout_ms = kMcpDefaultTimeoutMs);
  ~MCPClient() override;

  // Once; a later call drops its transport unused.
  void Connect(std::shared_ptr<MCPTransport> transport);
  // Once initialized, a request bounded by its time-out. On a closed
  // session it fails at once (its result comes right after the call
  // returns) with the close's code and reason; before the handshake is made
  // nothing is sent and nothing answers.
  void ListTools();
  void CallTool(const std::string& name,
                const base::json::JsonValue& arguments);
  // Pending requests are dropped, and no delegate call comes afterwards
  // but the failure of a request made after it (kMcpErrorClosedByClient).
  void Close();
  std::string GetUrl() const;

  // MCPTransportDelegate:
  void OnConnect() override;
  void OnMessage(JSONRPCMessage message) override;
  // Any thread: only posts. Every pending request then fails at once with
  // `code` and `reason`; its result reaches the delegate right after the
  // close.
  void OnClose(int64_t code, std::string reason) override;

 private:
  friend class MCPInternalsTestPeer;
  void Request(JSONRPCMessage message,
               std::function<void(JSONRPCMessage)> callback);
  void Notify(std::string method, std::optional<base::json::JsonValue> params);
  void SendInitialize(std::function<void(JSONRPCMessage)> callback);
  void SendListTools(std::function<void(JSONRPCMessage)> callback);
  void SendCallTool(const std::string& name,
                    const base::json::JsonValue& arguments,
                    std::function<void(JSONRPCMessage)> callback);
  void OnInitialize(JSONRPCMessage reply);
  void OnListTools(JSONRPCMessage reply);
  void OnCallTool(JSONRPCMessage reply);
  void OnRequestTimeout(int64_t id);
  // Main looper, closed: `method`'s result, failed with the close, reaches
  // the one who made the client.
  void FailOnClosed(const char* method);

  std::string server_name_;
  int64_t next_request_id_ = 0;
  MCPPendingCalls pending_;
  std::weak_ptr<MCPClientDelegate> delegate_;
  // The delegate as it was made with: Close drops `delegate_`, and a call
  // made afterwards still has its failure to report.
  const std::weak_ptr<MCPClientDelegate> owner_;
  // Why the session closed, once it has.
  int64_t close_code_ = kMcpErrorClosedByClient;
  std::string close_reason_ = kMcpClosedByClient;
  std::shared_ptr<MCPTransport> transport_;
  std::shared_ptr<base::threading::Timer> connect_timer_;
  State state_ = kIdle;
  const uint64_t connect_timeout_ms_;
  const uint64_t request_timeout_ms_;
  const base::threading::LooperChecker checker_{"MCPClient"};
};

}  // namespace kevda::mcp
