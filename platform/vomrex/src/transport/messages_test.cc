#include "transport/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace vomrex::internal::transport {
namespace {

// 30 bytes 0..29 in base64.
constexpr const char* kKey30 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

std::string Joined(const std::string& key, const std::string& ssrc_base) {
  return R"({"op": "joined", "session": "s1",
             "media": {"host": "127.0.0.1", "port": 40000},
             "srtp": {"suite": "AES_CM_128_HMAC_SHA1_80", "key": ")" +
         key + R"("}, "ssrc_base": )" + ssrc_base + "}";
}

TEST(ControlMessagesTest, JoinedCarriesTheMediaLeg) {
  ServerMessage m;
  ASSERT_EQ(ParseServerText(Joined(kKey30, "305419896"), m), 0);
  EXPECT_EQ(m.op, ServerMessage::Op::kJoined);
  EXPECT_EQ(m.session, "s1");
  EXPECT_EQ(m.media_host, "127.0.0.1");
  EXPECT_EQ(m.media_port, 40000);
  ASSERT_EQ(m.server_key.size(), kSrtpKeyBytes);
  for (size_t i = 0; i < m.server_key.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(m.server_key[i]), i);
  }
  EXPECT_EQ(m.ssrc_base, 305419896u);
  // Integers may travel as decimal strings.
  ASSERT_EQ(ParseServerText(Joined(kKey30, R"("4294967295")"), m), 0);
  EXPECT_EQ(m.ssrc_base, 4294967295u);
}

TEST(ControlMessagesTest, ServerTextsThatDoNotParseCloseWith1007) {
  struct Case {
    const char* what;
    std::string text;
    uint16_t result;
  } cases[] = {
      {"not JSON", "{op: 1", kCloseBadData},
      {"an array", R"(["joined"])", kCloseBadData},
      {"no op", R"({"session": "s"})", kCloseBadData},
      {"op not a text", R"({"op": 3})", kCloseBadData},
      {"key of 29 bytes",
       Joined("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=", "1"), kCloseBadData},
      {"key not base64",
       Joined("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx*d", "1"), kCloseBadData},
      {"ssrc_base over 32 bits", Joined(kKey30, R"("4294967296")"),
       kCloseBadData},
      {"ssrc_base negative", Joined(kKey30, "-1"), kCloseBadData},
      {"stream.state without state", R"({"op": "stream.state", "id": "a"})",
       kCloseBadData},
      {"stream id of 256 bytes",
       R"({"op": "stream.removed", "id": ")" + std::string(256, 'x') + R"("})",
       kCloseBadData},
      {"stream.added without type", R"({"op": "stream.added", "id": "a"})",
       kCloseBadData},
      // Unknown ops and members are ignored, not faults.
      {"unknown op", R"({"op": "weather", "rain": true})", 0},
      {"unknown member", R"({"op": "reconnect", "reason": "r", "x": [1]})", 0},
  };
  for (const Case& c : cases) {
    ServerMessage m;
    EXPECT_EQ(ParseServerText(c.text, m), c.result) << c.what;
  }
}

TEST(ControlMessagesTest, StreamMessagesAndRefusals) {
  ServerMessage m;
  ASSERT_EQ(ParseServerText(R"({"op": "stream.added", "id": "up-recv",
                               "type": 3, "reply_to": "up"})",
                            m),
            0);
  EXPECT_EQ(m.op, ServerMessage::Op::kStreamAdded);
  EXPECT_EQ(m.id, "up-recv");
  EXPECT_EQ(m.type, 3);
  EXPECT_EQ(m.reply_to, "up");
  EXPECT_FALSE(m.ssrc.has_value());

  ASSERT_EQ(
      ParseServerText(R"({"op": "refused", "code": 401, "reason": "bad"})", m),
      0);
  EXPECT_EQ(m.op, ServerMessage::Op::kRefused);
  EXPECT_EQ(m.code, 401);
  EXPECT_EQ(m.reason, "bad");
}

std::string Frame(uint8_t version,
                  uint8_t kind,
                  uint16_t id_length,
                  const std::string& rest) {
  std::string out;
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(id_length >> 8));
  out.push_back(static_cast<char>(id_length & 0xFF));
  return out + rest;
}

TEST(ControlMessagesTest, DataFramesRoundTripAndBadHeadersAreRefused) {
  const std::string payload("\0\x01\xffpayload", 10);
  const std::string encoded = EncodeDataFrame("up", 0x01020304, payload);
  EXPECT_EQ(encoded,
            Frame(1, 1, 2, std::string("up\x01\x02\x03\x04", 6)) + payload);
  DataFrame frame;
  ASSERT_EQ(ParseDataFrame(encoded, frame), 0);
  EXPECT_EQ(frame.stream_id, "up");
  EXPECT_EQ(frame.seq, 0x01020304u);
  EXPECT_EQ(frame.payload, payload);

  const std::string seq(4, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t result;
  } cases[] = {
      {"shorter than a header", std::string("\x01\x01\x00", 3), kCloseBadData},
      {"another version", Frame(2, 1, 1, "a" + seq), kCloseVersion},
      {"another kind", Frame(1, 2, 1, "a" + seq), kCloseBadData},
      {"empty stream id", Frame(1, 1, 0, seq), kCloseBadData},
      {"stream id of 256 bytes", Frame(1, 1, 256, std::string(256, 'a') + seq),
       kCloseBadData},
      {"stream id past the end", Frame(1, 1, 9, "abc" + seq), kCloseBadData},
      {"payload over 1 MiB",
       Frame(1, 1, 1, "a" + seq + std::string(kPayloadLimit + 1, 'p')),
       kCloseTooBig},
      {"payload of 1 MiB",
       Frame(1, 1, 1, "a" + seq + std::string(kPayloadLimit, 'p')), 0},
      {"empty payload", Frame(1, 1, 1, "a" + seq), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDataFrame(c.bytes, frame), c.result) << c.what;
  }
}

TEST(ControlMessagesTest, Base64IsStandardWithPadding) {
  for (const std::string& bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
        std::string("\0\xff\x10\x80", 4)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm8=Zm8=", "Zm-_", "Zm8 "}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vomrex::internal::transport
