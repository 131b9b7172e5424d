// What an MCP client reads out of a server's replies.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/services/mcp/jsonrpc_message.h"

namespace kevda::mcp {

struct ToolProperty {
  std::string type;
  std::string description;
};

struct ToolInputSchema {
  std::string type = "object";
  std::unordered_map<std::string, ToolProperty> properties;
  std::vector<std::string> required;

  // The schema as indented JSON; properties without a description, and the
  // required names they leave out, are not written.
  std::string ToJsonText() const;
};

struct Tool {
  // The SSE URL of the server that listed it.
  std::string url;
  std::string server_name;
  std::string name;
  std::string description;
  ToolInputSchema input_schema;
};

struct ToolContent {
  std::string type;
  std::string text;
};

struct InitializeResult {
  JSONRPCMessage message;
  std::string server_name;
};

struct ListToolsResult {
  JSONRPCMessage message;
  std::string server_name;
  std::vector<Tool> tools;
};

struct CallToolResult {
  // Its error carries a failed call.
  JSONRPCMessage message;
  std::vector<ToolContent> content;
  bool is_error = false;
};

InitializeResult ParseInitializeResult(JSONRPCMessage reply);
ListToolsResult ParseListToolsResult(JSONRPCMessage reply,
                                     const std::string& url,
                                     const std::string& server_name);
CallToolResult ParseCallToolResult(JSONRPCMessage reply);

}  // namespace kevda::mcp
