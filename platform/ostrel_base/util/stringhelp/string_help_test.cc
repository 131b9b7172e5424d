/*
 * Checks splitting, conversion in both directions with malformed input, and ASCII-only
 * lower-casing, which comes from the convert helpers.
 */
#include "util/stringhelp/string_help.h"

#include <gtest/gtest.h>

#include "util/convert/convert.h"

namespace util::stringhelp {
namespace {

TEST(StringHelpTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    const char* sep;
    V parts;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"abc", "", {"abc"}},
      {"a::b::c", "::", {"a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(c.text, c.sep), c.parts) << c.text;
}

TEST(StringHelpTest, WideConversionRoundTripsAndReplacesBadBytes) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
  const std::wstring wide = StringToWString(text);
  // Ten bytes, in sequences of 1, 2, 3 and 4, give four characters.
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(static_cast<char32_t>(wide[3]), U'\U0001F600');
  EXPECT_EQ(UnicodeToUtf8(wide), text);

  // A truncated sequence, an overlong form and a surrogate each become U+FFFD.
  const std::wstring bad = StringToWString(
      "\xE4\xB8"
      "x"
      "\xC0\xAF"
      "\xED\xA0\x80");
  // E4 fails because `x` is no continuation byte, B8 then fails as a lead, and `x` survives. The
  // five bytes after it are each replaced.
  EXPECT_EQ(bad.substr(0, 3), (std::wstring{L'\uFFFD', L'\uFFFD', L'x'}));
  for (wchar_t c : bad.substr(3))
    EXPECT_EQ(c, L'\uFFFD');
  EXPECT_EQ(UnicodeToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))),
            "\xEF\xBF\xBD");
}

TEST(StringHelpTest, ToLowerTouchesOnlyAscii) {
  // The bytes C3 89 of the accented capital must come through unchanged.
  EXPECT_EQ(util::convert::ToLower("ChatViewModel \xC3\x89"),
            "chatviewmodel \xC3\x89");
  EXPECT_TRUE(Equals("a", "a"));
  EXPECT_FALSE(Equals("a", "A"));
}

}  // namespace
}  // namespace util::stringhelp
