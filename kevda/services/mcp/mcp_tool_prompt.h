// The tool-use prompt that tells a language model how to ask for a tool,
// and the reading of its answer back into one tool call. The answer is
// outside input of any length: these functions only search strings, in
// time linear in it per tag.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/services/mcp/mcp_types.h"

namespace kevda::mcp {

using ToolMap = std::unordered_map<std::string, std::vector<Tool>>;

// One requested tool call.
struct Callee {
  // Empty until the tool cache names the server.
  std::string url;
  std::string server_name;
  std::string tool_name;
  base::json::JsonValue arguments;
};

// The "mcp_tool" element of `answer`: its "server_name" and "tool_name", and
// the JSON object of its "arguments" element or, without one, what remains
// of the element once the two name elements are taken out.
std::optional<Callee> ParseToolCall(const std::string& answer);

// The trimmed text between the first "<tag>" and the first "</tag>"; empty
// when either is missing or the closing one comes first.
std::optional<std::string> ExtractTagContent(const std::string& text,
                                             const std::string& tag);

// Without leading and trailing space, tab, line feed, vertical tab, form
// feed and carriage return.
std::string TrimWhitespace(const std::string& text);

// Every element "<tag>...</tag>" that starts and ends on one line taken out;
// from the first opening tag to the last closing tag of that line.
std::string RemoveSingleLineElements(const std::string& text,
                                     const std::string& tag);

std::string BuildToolsPrompt(const ToolMap& tools);

}  // namespace kevda::mcp
