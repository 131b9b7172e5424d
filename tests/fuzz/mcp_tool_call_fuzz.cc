// A language model's answer, read for the tool call it asks for.
//
// Contract: a call is found exactly when the answer's "mcp_tool" element has
// both name elements and a JSON object for arguments; the names are those
// elements' trimmed texts; what the tag reader returns is trimmed; and on
// short answers the removal of the one-line name elements gives what the
// regular expression it replaces gave.

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "kevda/services/mcp/mcp_tool_prompt.h"

using kevda::mcp::ExtractTagContent;
using kevda::mcp::TrimWhitespace;

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::optional<kevda::mcp::Callee> callee = kevda::mcp::ParseToolCall(answer);
  std::optional<std::string> block = ExtractTagContent(answer, "mcp_tool");
  if (block) {
    FUZZ_CHECK(
        block->empty() || (!IsBlank(block->front()) && !IsBlank(block->back())),
        "tag content is trimmed");
    FUZZ_CHECK(TrimWhitespace(*block) == *block, "trimming is idempotent");
  }
  if (callee) {
    FUZZ_CHECK(block.has_value(), "a call comes from an mcp_tool element");
    FUZZ_CHECK(callee->arguments.IsObject(), "arguments are an object");
    FUZZ_CHECK(ExtractTagContent(*block, "server_name") == callee->server_name,
               "the server name is its element's");
    FUZZ_CHECK(ExtractTagContent(*block, "tool_name") == callee->tool_name,
               "the tool name is its element's");
    FUZZ_CHECK(callee->url.empty(), "no URL before the cache names one");
  }
  if (size <= 64) {
    static const std::regex pattern("<t>.*</t>");
    FUZZ_CHECK(kevda::mcp::RemoveSingleLineElements(answer, "t") ==
                   std::regex_replace(answer, pattern, ""),
               "element removal agrees with the regular expression");
  }
  return 0;
}
