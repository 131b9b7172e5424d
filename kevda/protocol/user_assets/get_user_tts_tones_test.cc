// The tone-list request and reply against bytes written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "google/protobuf/stubs/logging.h"
#include "kevda/protocol/user_assets/get_user_tts_tones.pb.h"

namespace get_user_tts_tones_test {
namespace {

using namespace vrpc::tavelin_conn::user_assets;

// Builds the string byte by byte, so the zero bytes in the bodies below do not cut it short.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

TEST(UserTonesSchemaTest, RequestCarriesTheAgentAsFieldOne) {
  GetUserTTSTonesReq req;
  // Starts non-empty to show that serializing replaces the string; an unset agent id then writes
  // nothing at all.
  std::string out = "x";
  ASSERT_TRUE(req.SerializeToString(&out));
  EXPECT_EQ(out, "");
  req.set_agent_id("ag");
  ASSERT_TRUE(req.SerializeToString(&out));
  EXPECT_EQ(out, Bytes({0x0a, 0x02, 'a', 'g'}));
}

TEST(UserTonesSchemaTest, AReplyReadsEveryListInWireOrder) {
  // Tags are field number times 8 plus wire type: 0x3d is field 7 as a fixed 32-bit value, and
  // 1.5f (0x3fc00000) follows in little-endian order. The id -2 takes ten bytes, being
  // sign-extended to 64 bits, which makes its message 1 + 10 + 3 = 14 (0x0e) bytes long.
  const std::string body =
      // tts_tones { order 1, speed 1.5f, gender "f" }
      Bytes({0x0a, 0x0a, 0x08, 0x01, 0x3d, 0x00, 0x00, 0xc0, 0x3f, 0x42, 0x01,
             'f'}) +
      // user_tts_tones { id -2, call_type "c" }
      Bytes({0x12, 0x0e, 0x08, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
             0xff, 0x01, 0x4a, 0x01, 'c'}) +
      // error { code "41" }, agent_tts_tones { autoplay true }
      Bytes({0x1a, 0x04, 0x0a, 0x02, '4', '1', 0x22, 0x02, 0x08, 0x01}) +
      // gray_guide_words { tone_ids "", tone_ids "z" }
      Bytes({0x2a, 0x05, 0x2a, 0x00, 0x2a, 0x01, 'z'}) +
      // on_call_tones { call_tag "k", update_on_select true }
      Bytes({0x32, 0x05, 0x42, 0x01, 'k', 0x50, 0x01});
  GetUserTTSTonesRsp rsp;
  ASSERT_TRUE(rsp.ParseFromString(body));
  ASSERT_EQ(rsp.tts_tones_size(), 1);
  EXPECT_EQ(rsp.tts_tones(0).order(), 1);
  EXPECT_EQ(rsp.tts_tones(0).speed(), 1.5f);
  EXPECT_EQ(rsp.tts_tones(0).gender(), "f");
  ASSERT_EQ(rsp.user_tts_tones_size(), 1);
  EXPECT_EQ(rsp.user_tts_tones(0).id(), -2);
  EXPECT_EQ(rsp.user_tts_tones(0).call_type(), "c");
  EXPECT_EQ(rsp.error().code(), "41");
  ASSERT_EQ(rsp.agent_tts_tones_size(), 1);
  EXPECT_TRUE(rsp.agent_tts_tones(0).autoplay());
  // An empty string in a repeated field is still an element, whereas a singular field holding one
  // would not be written.
  ASSERT_EQ(rsp.gray_guide_words().tone_ids_size(), 2);
  EXPECT_EQ(rsp.gray_guide_words().tone_ids(0), "");
  EXPECT_EQ(rsp.gray_guide_words().tone_ids(1), "z");
  ASSERT_EQ(rsp.on_call_tones_size(), 1);
  EXPECT_EQ(rsp.on_call_tones(0).call_tag(), "k");
  EXPECT_TRUE(rsp.on_call_tones(0).update_on_select());
}

// Speed is a 32-bit float, field 7: zero is not written, NaN is.
TEST(UserTonesSchemaTest, SpeedIsAFixed32FloatAndZeroIsNotWritten) {
  TTSTone tone;
  std::string out;
  tone.set_speed(0.0f);
  ASSERT_TRUE(tone.SerializeToString(&out));
  EXPECT_EQ(out, "");
  tone.set_speed(std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(tone.SerializeToString(&out));
  // One tag byte and four value bytes. The NaN's own bits are not compared.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], 0x3d);
}

TEST(UserTonesSchemaTest, ATextThatIsNotUtf8FailsAndTwoErrorsMerge) {
  google::protobuf::LogSilencer quiet;
  GetUserTTSTonesRsp rsp;
  // 0xc3 needs a continuation byte after it and 0x28 is not one; the bad text in a nested tone
  // fails the whole reply.
  EXPECT_FALSE(rsp.ParseFromString(
      Bytes({0x0a, 0x04, 0x1a, 0x02, 0xc3, 0x28})));  // tts_tones.tone_name
  // The same object can be reused after the failure because parsing clears it first. Here field 3
  // (0x1a) comes twice, once with a code and once with a message. A singular message field that
  // repeats is merged, so both values survive; a repeated scalar would keep the last one.
  ASSERT_TRUE(rsp.ParseFromString(
      Bytes({0x1a, 0x03, 0x0a, 0x01, '1', 0x1a, 0x03, 0x12, 0x01, 'm'})));
  EXPECT_EQ(rsp.error().code(), "1");
  EXPECT_EQ(rsp.error().message(), "m");
}

}  // namespace
}  // namespace get_user_tts_tones_test
