/*
 * Checks the tag reading, trimming, element removal and call parsing of the tool prompt code.
 * Tables pin the edge cases of extraction and parsing, random short texts compare the element
 * removal with an equivalent regular expression, and megabyte-sized answers put a time limit on
 * the parser. The prompt text itself is not covered here.
 */
#include "kevda/services/mcp/mcp_tool_prompt.h"

#include <chrono>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace kevda::mcp {
namespace {

// Comparing optionals keeps two outcomes apart: "<a></a>" must give an empty string, while "<a>x"
// must give no value at all.
TEST(MCPToolPromptTest, ExtractTagContentTable) {
  struct Case {
    const char* text;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"<a>x</a>", "x"},
      {"<a> \t\n x y \r\n</a>", "x y"},
      {"<a></a>", ""},
      {"<a>  </a>", ""},
      {"</a><a>x</a>", std::nullopt},  // closing tag first
      {"<a>x", std::nullopt},
      {"x</a>", std::nullopt},
      {"<A>x</A>", std::nullopt},
      {"<a>1</a><a>2</a>", "1"},
      {"<a>1<a>2</a>", "1<a>2"},
      {"pre <a>\vx\f</a> post", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractTagContent(c.text, "a"), c.content);
  }
}

TEST(MCPToolPromptTest, TrimWhitespaceTakesTheSixBlanksOnly) {
  EXPECT_EQ(TrimWhitespace(" \t\n\v\f\rx y\r\f\v\n\t "), "x y");
  EXPECT_EQ(TrimWhitespace(" \t\n"), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  // A non-breaking space and a NUL are not blanks here.
  EXPECT_EQ(TrimWhitespace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
  // The explicit length 2 is needed because construction from a plain literal would stop at the
  // leading NUL and test an empty string.
  EXPECT_EQ(TrimWhitespace(std::string("\0x", 2)), std::string("\0x", 2));
}

// The element removal must give what the line-bound regular expression gave
// ("." not crossing a line end, greedy, every match removed).
TEST(MCPToolPromptTest, RemoveSingleLineElementsMatchesTheRegexOnShortTexts) {
  // In the default ECMAScript grammar "." matches neither line feed nor carriage return, the same
  // two characters that end a line for the function under test.
  const std::regex pattern("<t>.*</t>");
  // Whole tags make matches frequent, while the fragments can join into tags across pieces, such
  // as "<" followed by "t>".
  const std::string alphabet[] = {"<t>", "</t>", "x",  "\n", "\r",
                                  " ",   "<",    "t>", "</", "{}"};
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Zero to eleven pieces: the empty text is tried too, and at four characters a piece at most
    // the regular expression never sees more than 44.
    const int pieces = static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i)
      text += alphabet[random() % std::size(alphabet)];
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(RemoveSingleLineElements(text, "t"),
              std::regex_replace(text, pattern, ""));
  }
}

// Each answer is compared as one joined string. Two empty names with an empty object give "//{}",
// which stays distinct from the empty string that means no call. The last case has a readable
// server name, yet fails because its element spans two lines and so remains in front of the
// object.
TEST(MCPToolPromptTest, ParseToolCallTable) {
  struct Case {
    const char* name;
    std::string answer;
    // Empty: no call; otherwise "server/tool/compact arguments".
    std::string call;
  };
  const Case cases[] = {
      {"usage form",
       "Sure.\n<mcp_tool>\n<server_name>alpha</server_name>\n"
       "<tool_name>echo</tool_name>\n<arguments>\n{\n  \"text\": \"hi\"\n}\n"
       "</arguments>\n</mcp_tool>\nDone.",
       R"(alpha/echo/{"text":"hi"})"},
      {"object after the names",
       "<mcp_tool>\n<server_name> alpha </server_name>\n"
       "<tool_name>echo</tool_name>\n{\"n\": 1}\n</mcp_tool>",
       R"(alpha/echo/{"n":1})"},
      {"names and object on one line",
       "<mcp_tool><server_name>a</server_name>{\"n\":2}"
       "<tool_name>t</tool_name></mcp_tool>",
       R"(a/t/{"n":2})"},
      {"empty names count as present",
       "<mcp_tool><server_name></server_name><tool_name></tool_name>"
       "<arguments>{}</arguments></mcp_tool>",
       "//{}"},
      {"no mcp_tool element", "<server_name>a</server_name>", ""},
      {"no server name",
       "<mcp_tool><tool_name>t</tool_name><arguments>{}</arguments></mcp_tool>",
       ""},
      {"no tool name", "<mcp_tool><server_name>a</server_name>{}</mcp_tool>",
       ""},
      {"arguments an array",
       "<mcp_tool><server_name>a</server_name><tool_name>t</tool_name>"
       "<arguments>[1]</arguments></mcp_tool>",
       ""},
      {"arguments not JSON",
       "<mcp_tool><server_name>a</server_name><tool_name>t</tool_name>"
       "<arguments>{oops}</arguments></mcp_tool>",
       ""},
      {"text besides the object",
       "<mcp_tool><server_name>a</server_name><tool_name>t</tool_name>"
       "call it {\"a\":1}</mcp_tool>",
       ""},
      {"a lone brace",
       "<mcp_tool><server_name>a</server_name><tool_name>t</tool_name>"
       "{</mcp_tool>",
       ""},
      {"name element across lines stays",
       "<mcp_tool><server_name>a\n</server_name><tool_name>t</tool_name>"
       "{}</mcp_tool>",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Callee> callee = ParseToolCall(c.answer);
    if (c.call.empty()) {
      EXPECT_FALSE(callee);
      continue;
    }
    ASSERT_TRUE(callee);
    EXPECT_EQ(callee->server_name + "/" + callee->tool_name + "/" +
                  callee->arguments.ToCompactString(),
              c.call);
    EXPECT_TRUE(callee->url.empty());
  }
}

// Answers are outside input of any size: long runs of blanks and of
// unclosed name elements must neither exhaust the stack nor take quadratic
// time.
TEST(MCPToolPromptTest, LongAnswersAreReadInOnePass) {
  const std::string blanks(1 << 20, ' ');
  std::string unclosed = "<mcp_tool>";
  // Puts 20000 opening tags of 14 characters, each with its "x", on one line of about 280000.
  // Searching the rest of the line anew for each would cost billions of steps.
  for (int i = 0; i < 20000; ++i)
    unclosed += "<server_name>x";
  unclosed += "\n<server_name>a</server_name><tool_name>t</tool_name>" +
              blanks + "{\"k\":\"" + std::string(1 << 20, 'v') + "\"}" +
              blanks + "</mcp_tool>";
  const auto started = std::chrono::steady_clock::now();
  // The first line's opening tags never close on it, so they stay in
  // front of the object.
  EXPECT_FALSE(ParseToolCall(unclosed));
  // Here both name elements close on the single line, so removing them leaves only blanks around
  // "{}", and the call is accepted.
  std::string one_line = "<mcp_tool><server_name>a</server_name>" + blanks +
                         "<tool_name>t</tool_name>" + blanks + "{}" + blanks +
                         "</mcp_tool>";
  std::optional<Callee> callee = ParseToolCall(one_line);
  ASSERT_TRUE(callee);
  EXPECT_EQ(callee->tool_name, "t");
  EXPECT_EQ(TrimWhitespace(blanks + "x" + blanks), "x");
  // The limit covers both parses and the trim together.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(5));
}

}  // namespace
}  // namespace kevda::mcp
