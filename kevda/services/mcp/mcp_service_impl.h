// The MCP service's servers, tool cache and operations in flight.
//
// Lives on kevda's main looper, as its clients and their timers do: the
// entry points check it. Made on the thread of its first lookup (OnInit
// touches nothing).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "kevda/services/mcp/mcp_host.h"
#include "kevda/services/mcp/mcp_service.h"

namespace kevda::mcp {

class MCPServiceImpl : public MCPService,
                       public std::enable_shared_from_this<MCPServiceImpl> {
 public:
  MCPServiceImpl();
  ~MCPServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void SetServerUrls(const std::set<std::string>& urls) override;
  void GenerateToolsPrompt(
      std::function<void(int64_t, const std::string&)> callback) override;
  void CallToolFromAnswer(
      const std::string& answer,
      std::function<void(int64_t, const std::string&)> callback) override;

  const std::set<std::string>& server_urls() const { return server_urls_; }
  const ToolMap& tool_cache() const { return tool_cache_; }
  size_t in_flight_count() const { return in_flight_.size(); }

 private:
  friend class MCPInternalsTestPeer;
  void ListTools(ListToolsCallback callback);
  void CallTool(Callee callee, CallToolCallback callback);

  std::set<std::string> server_urls_;
  std::unordered_map<MCPHost*, std::shared_ptr<MCPHost>> in_flight_;
  ToolMap tool_cache_;
  MCPTimeouts timeouts_;
  const base::threading::LooperChecker checker_{"MCPService"};
};

}  // namespace kevda::mcp
