#include "base/log/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace base::log {
namespace {

TEST(OutsideTextForLogTest, EscapesWhatWouldBreakOrForgeALine) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"kChat", "kChat"},
      {"", ""},
      // A line break would start a forged line of the reader's trust.
      {"kChat\n5 forged line", "kChat\\n5 forged line"},
      {"a\r\tb", "a\\r\\tb"},
      // The escape character itself, so that "\n" in the text stays apart
      // from an escaped line feed.
      {"a\\nb", "a\\\\nb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2Jx\x7f", "\\x1b[2Jx\\x7f"},
      // Valid UTF-8 is kept; its C1 controls and separators are not.
      {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad", "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad"},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c",
       "a\\u{0085}b\\u{2028}c"},
      // Broken UTF-8, byte by byte: a lone continuation, a cut sequence, an
      // overlong form, a surrogate, a code point above U+10FFFF.
      {"\x80", "\\x80"},
      {"\xe4\xb8", "\\xe4\\xb8"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OutsideTextForLog(c.text), c.logged) << c.logged;
}

TEST(OutsideTextForLogTest, CutsAtAWholeCharacterOrEscape) {
  const std::string mib(1 << 20, 'x');
  const std::string logged = OutsideTextForLog(mib + "\nforged");
  EXPECT_EQ(logged, std::string(kOutsideTextLogBytes, 'x') + "... (" +
                        std::to_string(mib.size() + 7) + " bytes)");
  // Exactly the bound is kept whole.
  EXPECT_EQ(OutsideTextForLog(std::string(8, 'y'), 8), std::string(8, 'y'));
  // Neither an escape nor a character is split by the cut.
  EXPECT_EQ(OutsideTextForLog("abcdef\n", 7), "abcdef... (7 bytes)");
  EXPECT_EQ(OutsideTextForLog("abcde\xe4\xb8\xad", 7), "abcde... (8 bytes)");
  EXPECT_EQ(OutsideTextForLog("abc\x01", 6), "abc... (4 bytes)");
}

}  // namespace
}  // namespace base::log
