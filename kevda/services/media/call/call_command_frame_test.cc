/*
 * Checks the framing in both directions against byte strings written out by hand, so that a
 * matching mistake in the builder and the parser cannot hide. The first case fixes the header's
 * layout; the second runs a table of messages through the parser and frames every accepted text
 * again.
 */
#include "kevda/services/media/call/call_command_frame.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kevda {
namespace {

using namespace std::string_literals;  // NOLINT: frames hold zero bytes

TEST(CallCommandFrameTest, TheHeaderIsArtcAndTheBigEndianLength) {
  // The s suffix keeps the zero bytes; as a plain C string the literal would end right after the
  // tag.
  EXPECT_EQ(BuildCallCommandFrame("{}"), "ARTC\0\0\0\x02{}"s);
  EXPECT_EQ(BuildCallCommandFrame(""), "ARTC\0\0\0\0"s);
  const std::string long_text(0x1234, 'x');
  // 0x1234 has two different non-zero bytes, so a swapped order would show.
  EXPECT_EQ(BuildCallCommandFrame(long_text), "ARTC\0\0\x12\x34"s + long_text);
}

// Every message that is not exactly one frame is refused, with its reason;
// one that is gives back the text it carries.
TEST(CallCommandFrameTest, OnlyAWholeFrameGivesItsText) {
  // The text of the first row is 14 bytes long, hence 0x0e. In the little-endian row, 02 00 00 00
  // reads as 33554432, which does not match the 2 bytes that follow.
  const struct {
    const char* name;
    std::string message;
    CallCommandFrameError error;
    std::string json;
  } cases[] = {
      {"a frame", "ARTC\0\0\0\x0e{\"intent\":\"a\"}"s,
       CallCommandFrameError::kNone, R"({"intent":"a"})"},
      {"an empty text", "ARTC\0\0\0\0"s, CallCommandFrameError::kNone, ""},
      {"nothing", "", CallCommandFrameError::kTooShort, ""},
      {"a header cut short", "ARTC\0\0\0"s, CallCommandFrameError::kTooShort,
       ""},
      {"bare JSON", R"({"i":1})", CallCommandFrameError::kTooShort, ""},
      {"bare JSON of 8 bytes or more", R"({"intent":"vadStart"})",
       CallCommandFrameError::kNotArtc, ""},
      {"another tag", "ARTD\0\0\0\x02{}"s, CallCommandFrameError::kNotArtc, ""},
      {"the tag in lower case", "artc\0\0\0\x02{}"s,
       CallCommandFrameError::kNotArtc, ""},
      {"a length past the end", "ARTC\0\0\0\x03{}"s,
       CallCommandFrameError::kLengthMismatch, ""},
      {"bytes after the text", "ARTC\0\0\0\x01{}"s,
       CallCommandFrameError::kLengthMismatch, ""},
      {"a little-endian length", "ARTC\x02\0\0\0{}"s,
       CallCommandFrameError::kLengthMismatch, ""},
      {"the largest length", "ARTC\xff\xff\xff\xff{}"s,
       CallCommandFrameError::kLengthMismatch, ""},
      {"two frames in one message", "ARTC\0\0\0\x02{}ARTC\0\0\0\x02{}"s,
       CallCommandFrameError::kLengthMismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty, so that a refused message shows that the parser cleared the view.
    std::string_view json = "untouched";
    EXPECT_EQ(ParseCallCommandFrame(c.message, &json), c.error);
    EXPECT_EQ(json, c.json);
    if (c.error == CallCommandFrameError::kNone) {
      // An accepted message must come out byte for byte when its text is framed again.
      EXPECT_EQ(BuildCallCommandFrame(json), c.message);
    }
  }
  EXPECT_STREQ(CallCommandFrameErrorText(CallCommandFrameError::kTooShort),
               "too short");
  EXPECT_STREQ(CallCommandFrameErrorText(CallCommandFrameError::kNotArtc),
               "not ARTC");
  EXPECT_STREQ(
      CallCommandFrameErrorText(CallCommandFrameError::kLengthMismatch),
      "length mismatch");
}

}  // namespace
}  // namespace kevda
