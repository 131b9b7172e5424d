/*
 * Exercises the UTF-8 check with a table of byte sequences, then the text class that relies on it.
 * The table places refused sequences right beside the limits of accepted ones, such as F4 90
 * against F4 8F.
 */
#include "vinsora_sdk/log/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vinsora::utils {
namespace {

TEST(Utf8Test, AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool well_formed;
  };
  const Case cases[] = {
      {"ascii", "plain", true},
      {"two bytes", "h\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"empty", "", true},
      // C0 and C1 only ever begin overlong forms of ASCII, which the
      // queue's JSON writer refuses.
      {"overlong NUL", std::string("\xC0\x80", 2), false},
      {"overlong slash", "\xC1\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF5\x80\x80\x80", false},
      {"above F4 8F", "\xF4\x90\x80\x80", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"lone lead at the end", "ab\xE2", false},
      {"cut three bytes", "\xE2\x82", false},
      {"lone continuation", "\x80", false},
      {"bad continuation", "\xC3\x28", false},
  };
  // The case name is streamed because the raw bytes of a failing case may not be printable.
  for (const Case& c : cases)
    EXPECT_EQ(IsWellFormedUtf8(c.bytes), c.well_formed) << c.name;
}

TEST(Utf8Test, AssignCountsCodePointsAndKeepsTheOldTextOnRefusal) {
  Utf8Text text;
  EXPECT_TRUE(text.empty());
  text.Assign("h\xC3\xA9");
  EXPECT_EQ(text.count(), 2u);
  // ED A0 80 would be U+D800. Both text and count are checked afterwards, since they must change
  // together or not at all.
  EXPECT_THROW(text.Assign("\xED\xA0\x80"), std::invalid_argument);
  EXPECT_EQ(text.text(), "h\xC3\xA9");
  EXPECT_EQ(text.count(), 2u);
  // Sequences of four, three and one bytes: eight bytes, three code points.
  text.Assign("\xF0\x9F\x98\x80\xE2\x82\xAC!");
  EXPECT_EQ(text.count(), 3u);
  text.Clear();
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace vinsora::utils
