// Tests only: shorter waits of the MCP service, and what a client keeps to
// itself. On the looper each lives on.
#pragma once

#include <cstddef>

#include <mutex>
#include <string>

#include "kevda/services/mcp/mcp_client.h"
#include "kevda/services/mcp/mcp_service_impl.h"
#include "kevda/services/mcp/mcp_sse_client_transport.h"

namespace kevda::mcp {

class MCPInternalsTestPeer {
 public:
  static void SetTimeouts(MCPServiceImpl& service, MCPTimeouts timeouts) {
    service.timeouts_ = timeouts;
  }
  static MCPClient::State state(const MCPClient& client) {
    return client.state_;
  }
  // Requests sent and not yet answered.
  static size_t pending(const MCPClient& client) {
    return client.pending_.size();
  }
  static const std::string& endpoint(const MCPSSEClientTransport& transport) {
    return transport.endpoint_;
  }
  static size_t posts_in_flight(const MCPSSEClientTransport& transport) {
    std::lock_guard lock(transport.clients_lock_);
    return transport.clients_.size();
  }
};

}  // namespace kevda::mcp
