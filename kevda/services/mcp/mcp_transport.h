// The connection of an MCP client to one server: it opens, posts messages,
// and reports what arrives to its delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/services/mcp/jsonrpc_message.h"

namespace kevda::mcp {

class MCPTransportDelegate {
 public:
  virtual ~MCPTransportDelegate() = default;
  // The transport knows where to post; sending works from now on.
  virtual void OnConnect() = 0;
  virtual void OnMessage(JSONRPCMessage message) = 0;
  // May come from the IO looper (a failed post).
  virtual void OnClose(int64_t code, std::string reason) = 0;
};

class MCPTransport {
 public:
  virtual ~MCPTransport() = default;
  virtual void SetDelegate(std::weak_ptr<MCPTransportDelegate> delegate) = 0;
  virtual void Start() = 0;
  virtual void Send(const JSONRPCMessage& message) = 0;
  // Drops the delegate: no callback comes afterwards.
  virtual void Close() = 0;
  // Before Start: the longest a request of the session waits for its reply.
  // A transport that would end a silent connection sooner waits longer.
  virtual void SetLongestRequestTimeout(uint64_t ms) { (void)ms; }
  virtual std::string GetUrl() const { return ""; }
};

}  // namespace kevda::mcp
