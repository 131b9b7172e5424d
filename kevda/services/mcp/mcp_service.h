// The MCP service (core service 15): the servers that may serve the
// assistant, their tools as a prompt for the language model, and the call
// of the tool that the model's answer asks for. Main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "kevda/framework/runtime/service.h"

namespace kevda::mcp {

class MCPService : public CoreService {
 public:
  // Absolute http or https URLs of the servers' event streams; others are
  // left out.
  virtual void SetServerUrls(const std::set<std::string>& urls) = 0;
  virtual void GenerateToolsPrompt(
      std::function<void(int64_t, const std::string&)> callback) = 0;
  virtual void CallToolFromAnswer(
      const std::string& answer,
      std::function<void(int64_t, const std::string&)> callback) = 0;
};

void RegisterMcpServices();

}  // namespace kevda::mcp
