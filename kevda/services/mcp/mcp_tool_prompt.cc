/*
 * Writes the instructions that teach a language model to ask for a tool in tagged text, and reads
 * such an answer back into one call. BuildToolsPrompt joins fixed pieces and puts a section per
 * server between them. ParseToolCall cuts out the outer element first and then looks for the names
 * and arguments only inside it, on top of the tag search, trimming and element removal below. The
 * tag names shown in the prompt are the ones the parser searches for, so the two must change
 * together. Nothing is kept between calls.
 */
#include "kevda/services/mcp/mcp_tool_prompt.h"

#include <iterator>
#include <string_view>

namespace kevda::mcp {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";
constexpr std::string_view kLineEnds = "\n\r";

// The prompt, in order; the piece at kServersPlace stands for the servers'
// tools.
constexpr size_t kServersPlace = 22;
// The piece at kServersPlace is only a slot and is itself not appended. Adding or removing a piece
// in front of it shifts the slot, so kServersPlace has to move by the same amount.
constexpr std::string_view kPromptPieces[] = {
    "You are a powerful LLM MCP (Model Context Protocol) artificial "
    "intelligence assistant. Find the most suitable MCP tool based on the "
    "user's question.\n\n",
    "## MCP Tool\n",
    "Description: Request to use a tool provided by a connected MCP server. "
    "Each MCP server can provide multiple tools with different capabilities. "
    "Tools have defined input schemas that specify required and optional "
    "parameters.\n",
    "Parameters:\n",
    "- server_name: (required) The name of the MCP server providing the "
    "tool\n",
    "- tool_name: (required) The name of the tool to execute\n",
    "- arguments: (required) A JSON object containing the tool's input "
    "parameters, following the tool's input schema\n",
    "Usage:\n",
    "<mcp_tool>\n",
    "<server_name>server name here</server_name>\n",
    "<tool_name>tool name here</tool_name>\n",
    "<arguments>\n",
    "{\n",
    "  \"param1\": \"value1\",\n",
    "  \"param2\": \"value2\"\n",
    "}\n",
    "</arguments>\n",
    "</mcp_tool>\n\n",
    "MCP SERVERS\n\n",
    "The Model Context Protocol (MCP) enables communication between the "
    "system and locally running MCP servers that provide additional tools to "
    "extend your capabilities.\n\n",
    "# Connected MCP Servers\n\n",
    "When a server is connected, you can use the server's tools via the "
    "\\`mcp_tool\\` tool.",
    "",
    "\n\n## Example: Requesting to use an MCP tool\n",
    "user:\n错误码 1 是什么错误？\n\n",
    "assistant:\n",
    "<mcp_tool>\n",
    "<server_name>morvane_mcp_server</server_name>\n",
    "<tool_name>query_error_code</tool_name>\n",
    "<arguments>\n",
    "{\n",
    "  \"code\": 1\n",
    "}\n",
    "</arguments>\n",
    "</mcp_tool>",
};

// The pieces of one server's section and of each of its tools.
constexpr std::string_view kServerHead = "\n\n##";
constexpr std::string_view kServerTail = "\n\n";
constexpr std::string_view kToolsHead = "### Available Tools\n";
constexpr std::string_view kToolHead = "\n\n-";
constexpr std::string_view kToolNameEnd = ": ";
constexpr std::string_view kToolDescriptionEnd = "\n";
constexpr std::string_view kSchemaHead = "    Input Schema:\n";
constexpr std::string_view kSchemaIndent = "   ";
constexpr std::string_view kSchemaLineEnd = "\n    ";

// Keeps a multi-line schema under its tool's entry: each line feed gains four spaces after it. The
// first line has no line feed before it, so its indent comes from kSchemaIndent in the caller.
std::string IndentSchema(const std::string& schema) {
  std::string indented;
  indented.reserve(schema.size());
  for (char c : schema) {
    if (c == '\n')
      indented += kSchemaLineEnd;
    else
      indented += c;
  }
  return indented;
}

// The map is unordered, so the order of the server sections is unspecified and no caller can rely
// on it. Tools keep their order within a server.
void AppendServers(const ToolMap& tools, std::string& prompt) {
  for (const auto& [server_name, list] : tools) {
    prompt += kServerHead;
    prompt += server_name;
    prompt += kServerTail;
    prompt += kToolsHead;
    for (const Tool& tool : list) {
      // A tool without a description is not offered to the model. Its server's heading is already
      // written by then and stays, even when no tool follows.
      if (tool.description.empty())
        continue;
      prompt += kToolHead;
      prompt += tool.name;
      prompt += kToolNameEnd;
      prompt += tool.description;
      prompt += kToolDescriptionEnd;
      prompt += kSchemaHead;
      prompt += kSchemaIndent;
      prompt += IndentSchema(tool.input_schema.ToJsonText());
    }
  }
}

}  // namespace

std::string TrimWhitespace(const std::string& text) {
  const size_t first = text.find_first_not_of(kWhitespace);
  // Empty or all-blank text ends here, so the search for the last character below is sure to find
  // one.
  if (first == std::string::npos)
    return "";
  const size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// Both searches start at the beginning of the text, so a stray closing tag in front hides a
// complete element after it: "</a><a>x</a>" gives nothing. An element that is present but blank
// gives an empty string, not nullopt.
std::optional<std::string> ExtractTagContent(const std::string& text,
                                             const std::string& tag) {
  const std::string open_tag = "<" + tag + ">";
  const size_t open = text.find(open_tag);
  const size_t close = text.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos || open >= close)
    return std::nullopt;
  const size_t start = open + open_tag.size();
  // Keeps the unsigned close - start from wrapping to a huge length should the closing tag begin
  // inside the opening one.
  if (start > close)
    return std::nullopt;
  return TrimWhitespace(text.substr(start, close - start));
}

std::string RemoveSingleLineElements(const std::string& text,
                                     const std::string& tag) {
  const std::string open_tag = "<" + tag + ">";
  const std::string close_tag = "</" + tag + ">";
  const std::string_view view(text);
  std::string out;
  out.reserve(text.size());
  // Everything before this position has been either copied to the output or dropped. Each turn
  // moves it forward, which ends the loop.
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(open_tag, at);
    if (open == std::string::npos)
      break;
    const size_t body = open + open_tag.size();
    size_t line_end = text.find_first_of(kLineEnds, body);
    if (line_end == std::string::npos)
      line_end = text.size();
    // The element runs to the last closing tag of its line. Without one, no
    // element starts anywhere on the rest of this line.
    const size_t close = view.substr(body, line_end - body).rfind(close_tag);
    // Skipping the whole rest of the line keeps the work linear: otherwise each further opening
    // tag on it would search the same stretch again. The line end itself is left for the next
    // copy.
    if (close == std::string_view::npos) {
      out.append(text, at, line_end - at);
      at = line_end;
      continue;
    }
    // With tag "t", "a<t>x</t>b</t>c" has its body at 4 and the last closing tag 6 further on, so
    // the scan resumes at 4 + 6 + 4 = 14 and the output becomes "ac".
    out.append(text, at, open - at);
    at = body + close + close_tag.size();
  }
  if (at < text.size())
    out.append(text, at, std::string::npos);
  return out;
}

std::optional<Callee> ParseToolCall(const std::string& answer) {
  std::optional<std::string> block = ExtractTagContent(answer, "mcp_tool");
  if (!block)
    return std::nullopt;
  std::optional<std::string> server = ExtractTagContent(*block, "server_name");
  std::optional<std::string> tool = ExtractTagContent(*block, "tool_name");
  // Only a missing element fails here; an empty name passes.
  if (!server || !tool)
    return std::nullopt;
  std::string arguments;
  if (std::optional<std::string> element =
          ExtractTagContent(*block, "arguments")) {
    arguments = std::move(*element);
  } else {
    // Only name elements that open and close on one line are taken out. One that spans lines stays
    // in the text, which then no longer starts with a brace and is refused below.
    arguments = TrimWhitespace(RemoveSingleLineElements(
        RemoveSingleLineElements(*block, "server_name"), "tool_name"));
  }
  // The length test comes first because front() and back() need a non-empty string. The braces
  // turn away arrays and text around the object before the JSON parser runs.
  if (arguments.size() < 2 || arguments.front() != '{' ||
      arguments.back() != '}') {
    return std::nullopt;
  }
  Callee callee;
  if (callee.arguments.ParseFromJson(arguments.data(), arguments.size(), 2,
                                     true) != 0) {
    return std::nullopt;
  }
  callee.server_name = std::move(*server);
  callee.tool_name = std::move(*tool);
  return callee;
}

std::string BuildToolsPrompt(const ToolMap& tools) {
  std::string prompt;
  // Stops the build when the number of pieces changes, a reminder to check kServersPlace. A mere
  // reordering passes unnoticed.
  static_assert(std::size(kPromptPieces) == 35);
  for (size_t i = 0; i < std::size(kPromptPieces); ++i) {
    if (i == kServersPlace)
      AppendServers(tools, prompt);
    else
      prompt += kPromptPieces[i];
  }
  return prompt;
}

}  // namespace kevda::mcp
