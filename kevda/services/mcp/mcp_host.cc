/*
 * Runs one tool listing or one tool call over MCP clients and turns their events into a single
 * callback. A host opens its clients in Start, acts on OnInitialized once a handshake is done, and
 * ends on a result or a close. The listing host waits for every server and merges what they sent;
 * the call host follows one server and ends at its first outcome. Both hand the clients a weak
 * pointer to themselves, so a host must be owned by a shared_ptr before Start and kept alive by
 * its owner until it reports.
 */
#include "kevda/services/mcp/mcp_host.h"

#include <utility>

#include "kevda/services/mcp/mcp_sse_client_transport.h"

namespace kevda::mcp {

// --- MCPListToolsHost --------------------------------------------------------

MCPListToolsHost::MCPListToolsHost(std::set<std::string> urls,
                                   MCPTimeouts timeouts)
    : urls_(std::move(urls)), timeouts_(timeouts) {}

// The clients got only a weak pointer, which has expired by now, so closing them here cannot lead
// back into a half-destroyed host.
MCPListToolsHost::~MCPListToolsHost() {
  for (auto& [url, client] : pending_)
    client->Close();
}

void MCPListToolsHost::Start(ListToolsCallback callback) {
  // A host serves one run: state_ never returns to 0, so a second start gets -70 through its own
  // callback and the first run goes on undisturbed.
  if (state_ != 0) {
    callback(-70, ToolMap());
    return;
  }
  callback_ = std::move(callback);
  state_ = 1;
  for (const std::string& url : urls_) {
    auto client = std::make_shared<MCPClient>(
        weak_from_this(), timeouts_.connect_ms, timeouts_.request_ms);
    client->Connect(std::make_shared<MCPSSEClientTransport>(url));
    pending_[url] = std::move(client);
  }
}

void MCPListToolsHost::OnInitialized(MCPClient* client) {
  state_ = 2;
  client->ListTools();
}

void MCPListToolsHost::OnListToolsResult(MCPClient* client,
                                         ListToolsResult result) {
  // An answered server no longer counts as pending, even if it listed nothing.
  RemovePending(client->GetUrl());
  // Keyed by the name the server gives, not by its URL: of two servers with one name, the later
  // reply replaces the earlier.
  if (!result.tools.empty())
    results_[result.server_name] = std::move(result.tools);
  CheckFinished();
}

void MCPListToolsHost::OnCallToolResult(MCPClient* client,
                                        CallToolResult result) {
  (void)client, (void)result;
}

void MCPListToolsHost::OnClosed(MCPClient* client,
                                int64_t code,
                                const std::string& reason) {
  (void)code, (void)reason;
  // A failed server is only crossed off. With three servers, one closed with 404, one without
  // tools and one with tools, the listing still ends with 0 and one entry.
  RemovePending(client->GetUrl());
  CheckFinished();
}

void MCPListToolsHost::RemovePending(const std::string& url) {
  pending_.erase(url);
}

void MCPListToolsHost::CheckFinished() {
  if (!pending_.empty() || !callback_)
    return;
  // Moved to a local first: the callback may drop the last owner of this host, and the running
  // function must outlive that.
  ListToolsCallback callback = std::move(callback_);
  callback_ = nullptr;
  callback(results_.empty() ? -30 : 0, results_);
}

// --- MCPCallToolHost ---------------------------------------------------------

MCPCallToolHost::MCPCallToolHost(std::string url, MCPTimeouts timeouts)
    : url_(std::move(url)), timeouts_(timeouts) {}

MCPCallToolHost::~MCPCallToolHost() {
  if (client_)
    client_->Close();
}

void MCPCallToolHost::Start(const Callee& callee, CallToolCallback callback) {
  if (state_ != 0) {
    callback(-70, "");
    return;
  }
  // Kept until OnInitialized, since the call can be sent only after the handshake.
  tool_name_ = callee.tool_name;
  arguments_ = callee.arguments;
  callback_ = std::move(callback);
  state_ = 1;
  client_ = std::make_shared<MCPClient>(weak_from_this(), timeouts_.connect_ms,
                                        timeouts_.request_ms);
  client_->Connect(std::make_shared<MCPSSEClientTransport>(url_));
}

void MCPCallToolHost::OnInitialized(MCPClient* client) {
  (void)client;
  state_ = 2;
  client_->CallTool(tool_name_, arguments_);
}

void MCPCallToolHost::OnListToolsResult(MCPClient* client,
                                        ListToolsResult result) {
  (void)client, (void)result;
}

void MCPCallToolHost::OnCallToolResult(MCPClient* client,
                                       CallToolResult result) {
  (void)client;
  // An error reply keeps the server's own code; a reply without content becomes -60; otherwise
  // only the first content item's text is passed on.
  if (result.message.error) {
    Finish(result.message.error->code, "");
  } else if (result.content.empty()) {
    Finish(-60, "");
  } else {
    Finish(0, result.content.front().text);
  }
}

void MCPCallToolHost::OnClosed(MCPClient* client,
                               int64_t code,
                               const std::string& reason) {
  (void)client, (void)reason;
  // After a result this does nothing, because Finish has already let the callback go.
  Finish(code, "");
}

void MCPCallToolHost::Finish(int64_t code, const std::string& text) {
  if (!callback_)
    return;
  CallToolCallback callback = std::move(callback_);
  callback_ = nullptr;
  callback(code, text);
}

// --- MCPHost -----------------------------------------------------------------

void MCPHost::StartListTools(const std::set<std::string>& urls,
                             MCPTimeouts timeouts,
                             ListToolsCallback callback) {
  // Replacing an earlier host drops this object's hold on it; if that was the last one, its
  // clients are closed and its callback never runs.
  list_tools_host = std::make_shared<MCPListToolsHost>(urls, timeouts);
  list_tools_host->Start(std::move(callback));
}

void MCPHost::StartCallTool(const Callee& callee,
                            MCPTimeouts timeouts,
                            CallToolCallback callback) {
  call_tool_host = std::make_shared<MCPCallToolHost>(callee.url, timeouts);
  call_tool_host->Start(callee, std::move(callback));
}

}  // namespace kevda::mcp
