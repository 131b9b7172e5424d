// One listing or one tool call in flight: the clients it opened and the
// completion it reports once. Main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "base/json/json_value.h"
#include "kevda/services/mcp/mcp_client.h"
#include "kevda/services/mcp/mcp_tool_prompt.h"

namespace kevda::mcp {

// The client time-outs of the hosts' connections.
struct MCPTimeouts {
  uint64_t connect_ms = kMcpDefaultTimeoutMs;
  uint64_t request_ms = kMcpDefaultTimeoutMs;
};

using ListToolsCallback = std::function<void(int64_t, const ToolMap&)>;
using CallToolCallback = std::function<void(int64_t, const std::string&)>;

// Lists the tools of several servers at the same time, one client for each URL. It reports when
// the last of them has answered or closed: 0 with the tools found, or -30 if none came.
class MCPListToolsHost : public std::enable_shared_from_this<MCPListToolsHost>,
                         public MCPClientDelegate {
 public:
  MCPListToolsHost(std::set<std::string> urls, MCPTimeouts timeouts);
  ~MCPListToolsHost() override;

  void Start(ListToolsCallback callback);

  void OnInitialized(MCPClient* client) override;
  void OnListToolsResult(MCPClient* client, ListToolsResult result) override;
  void OnCallToolResult(MCPClient* client, CallToolResult result) override;
  void OnClosed(MCPClient* client,
                int64_t code,
                const std::string& reason) override;

 private:
  void RemovePending(const std::string& url);
  void CheckFinished();

  std::set<std::string> urls_;
  // 0 before Start, 1 once started, 2 after the first client's handshake. Only the difference from
  // 0 is tested.
  int32_t state_ = 0;
  // By URL, the servers still to answer or close; the listing is over when this runs empty.
  std::unordered_map<std::string, std::shared_ptr<MCPClient>> pending_;
  // By server name, and only servers that listed at least one tool.
  ToolMap results_;
  // Empty before Start and again once the outcome has been reported.
  ListToolsCallback callback_;
  MCPTimeouts timeouts_;
};

// Calls one tool on one server and reports its text, or a code and an empty text.
class MCPCallToolHost : public std::enable_shared_from_this<MCPCallToolHost>,
                        public MCPClientDelegate {
 public:
  MCPCallToolHost(std::string url, MCPTimeouts timeouts);
  ~MCPCallToolHost() override;

  void Start(const Callee& callee, CallToolCallback callback);

  void OnInitialized(MCPClient* client) override;
  void OnListToolsResult(MCPClient* client, ListToolsResult result) override;
  void OnCallToolResult(MCPClient* client, CallToolResult result) override;
  void OnClosed(MCPClient* client,
                int64_t code,
                const std::string& reason) override;

 private:
  // Once: the callback is let go when it has been called.
  void Finish(int64_t code, const std::string& text);

  // The server connected to; Start does not read the URL of its Callee.
  std::string url_;
  std::string tool_name_;
  base::json::JsonValue arguments_;
  CallToolCallback callback_;
  int32_t state_ = 0;
  std::shared_ptr<MCPClient> client_;
  MCPTimeouts timeouts_;
};

// Owner of the host behind one operation. The service keeps it in its table until the completion
// has run, which keeps the host alive.
struct MCPHost {
  void StartListTools(const std::set<std::string>& urls,
                      MCPTimeouts timeouts,
                      ListToolsCallback callback);
  void StartCallTool(const Callee& callee,
                     MCPTimeouts timeouts,
                     CallToolCallback callback);

  std::shared_ptr<MCPListToolsHost> list_tools_host;
  std::shared_ptr<MCPCallToolHost> call_tool_host;
};

}  // namespace kevda::mcp
