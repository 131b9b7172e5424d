// The audio/video frames against bytes written out by hand: what the voice
// service reads from us and sends us must match these byte for byte.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/unknown_field_set.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "util/file/temp_dir_for_test.h"

namespace {

namespace pb = halvenor::vosket::tavelin;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// "08 00 12 00" -> the four bytes.
std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty())
      out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The numbers of the fields whose has-flag is set, ascending.
std::vector<int> Present(const Message& message) {
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  std::vector<int> numbers;
  for (const FieldDescriptor* field : fields)
    numbers.push_back(field->number());
  return numbers;
}

// protoc's own reading of `bytes`, knowing nothing of the schema: field
// numbers and raw values as it finds them on the wire.
std::string DecodeRaw(const std::string& bytes) {
  util::file::TempDirForTest dir;
  const std::string path = dir.Write("frame.bin", bytes);
  const std::string command =
      std::string(KEVDA_TEST_PROTOC) + " --decode_raw < '" + path + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "popen failed";
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += "[protoc failed]";
  return out;
}

template <typename T>
const T& As(const Message& message) {
  return *google::protobuf::DynamicCastToGenerated<T>(&message);
}

// One frame as a sender builds it (a local envelope handed heap-allocated
// sub-messages), the bytes it must give, what a receiver must read from
// those bytes, and how protoc reads them without the schema.
struct Vector {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
  std::function<void(const Message&)> check;
  const char* decode_raw;
};

std::vector<Vector> Vectors() {
  return {
      {"ConfigureWithAnEmptyBody",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_CONFIGURE);
         frame->set_allocated_msg_frame_configure(new pb::FrameConfigure);
         return frame;
       },
       "08 00 12 00",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 2}));
         EXPECT_EQ(frame.uint32_type(), 0u);
         EXPECT_TRUE(Present(frame.msg_frame_configure()).empty());
       },
       "1: 0\n2: \"\"\n"},
      {"CallCloseWithAnEmptyCallControl",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_CLOSE);
         frame->set_allocated_msg_frame_call_ctrl(new pb::FrameCallCtrl);
         return frame;
       },
       "08 03 52 00",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 10}));
         EXPECT_EQ(frame.uint32_type(), 3u);
         EXPECT_FALSE(frame.msg_frame_call_ctrl().has_data());
       },
       "1: 3\n10: \"\"\n"},
      {"SynthesisCloseWithAnEmptyReason",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_CLOSE);
         auto* close = new pb::FrameClose;
         close->set_str_reason("");
         frame->set_allocated_msg_frame_close(close);
         return frame;
       },
       "08 03 2a 02 12 00",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 5}));
         EXPECT_TRUE(frame.msg_frame_close().has_str_reason());
         EXPECT_EQ(frame.msg_frame_close().str_reason(), "");
       },
       "1: 3\n5 {\n  2: \"\"\n}\n"},
      {"RecognitionEndOfAudio",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_DATA);
         auto* data = new pb::FrameData;
         data->set_uint64_seq(5);
         data->set_bytes_data("");
         frame->set_allocated_msg_frame_data(data);
         return frame;
       },
       "08 01 1a 04 18 05 2a 00",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 3}));
         const pb::FrameData& data = frame.msg_frame_data();
         EXPECT_EQ(Present(data), (std::vector<int>{3, 5}));
         EXPECT_EQ(data.uint64_seq(), 5u);
         EXPECT_EQ(data.bytes_data(), "");
       },
       "1: 1\n3 {\n  3: 5\n  5: \"\"\n}\n"},
      {"CallControlData",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_CALL_CTRL);
         auto* ctrl = new pb::FrameCallCtrl;
         ctrl->set_data("{}");
         frame->set_allocated_msg_frame_call_ctrl(ctrl);
         return frame;
       },
       "08 08 52 04 0a 02 7b 7d",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 10}));
         EXPECT_EQ(frame.uint32_type(), 8u);
         EXPECT_EQ(frame.msg_frame_call_ctrl().data(), "{}");
       },
       "1: 8\n10 {\n  1: \"{}\"\n}\n"},
      {"EndWithANegativeStatus",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_EOF);
         auto* eof = new pb::FrameEOF;
         eof->set_int32_status(-4);
         frame->set_allocated_msg_frame_eof(eof);
         return frame;
       },
       "08 02 22 0b 20 fc ff ff ff ff ff ff ff ff 01",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 4}));
         EXPECT_EQ(frame.msg_frame_eof().int32_status(), -4);
         EXPECT_FALSE(frame.msg_frame_eof().has_str_errmsg());
       },
       // The ten-byte varint of the 64-bit two's complement.
       "1: 2\n4 {\n  4: 18446744073709551612\n}\n"},
      {"RecognitionOpusAudio",
       [] {
         // Set in reverse: the wire order is the field numbers' all the same.
         auto* data = new pb::FrameData;
         data->set_int32_duration(20);
         data->set_int32_channel_num(1);
         data->set_int32_sample_rate(16000);
         data->set_bytes_data("ab");
         data->set_uint32_codec_type(pb::FRAME_CODEC_TYPE_OPUS);
         data->set_uint64_seq(7);
         auto frame = std::make_unique<pb::Frame>();
         frame->set_allocated_msg_frame_data(data);
         frame->set_uint32_type(pb::FRAME_TYPE_DATA);
         return frame;
       },
       "08 01 1a 0f 18 07 20 01 2a 02 61 62 40 80 7d 48 01 58 14",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 3}));
         const pb::FrameData& data = frame.msg_frame_data();
         EXPECT_EQ(Present(data), (std::vector<int>{3, 4, 5, 8, 9, 11}));
         EXPECT_EQ(data.uint64_seq(), 7u);
         EXPECT_EQ(data.uint32_codec_type(),
                   static_cast<uint32_t>(pb::FRAME_CODEC_TYPE_OPUS));
         EXPECT_EQ(data.bytes_data(), "ab");
         EXPECT_EQ(data.int32_sample_rate(), 16000);
         EXPECT_EQ(data.int32_channel_num(), 1);
         EXPECT_EQ(data.int32_duration(), 20);
       },
       "1: 1\n3 {\n  3: 7\n  4: 1\n  5: \"ab\"\n  8: 16000\n  9: 1\n  11: "
       "20\n}\n"},
      {"SpeedAsALittleEndianFloat",
       [] {
         auto speed = std::make_unique<pb::FrameSpeed>();
         speed->set_float_speed(1.5f);
         return speed;
       },
       "0d 00 00 c0 3f",
       [](const Message& m) {
         EXPECT_EQ(As<pb::FrameSpeed>(m).float_speed(), 1.5f);
       },
       "1: 0x3fc00000\n"},
      {"ThinkCarriedAsSensitive",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_THINK);
         frame->set_allocated_msg_frame_think(new pb::FrameSensitive);
         return frame;
       },
       "08 05 3a 00",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1, 7}));
         EXPECT_EQ(frame.uint32_type(), 5u);
         EXPECT_TRUE(frame.has_msg_frame_think());
         EXPECT_FALSE(frame.has_msg_frame_sensitive());
       },
       "1: 5\n7: \"\"\n"},
      {"EndWithAnUnrecognisedField",
       [] {
         auto frame = std::make_unique<pb::Frame>();
         frame->set_uint32_type(pb::FRAME_TYPE_EOF);
         frame->mutable_unknown_fields()->AddVarint(12, 5);
         return frame;
       },
       "08 02 60 05",
       [](const Message& m) {
         const auto& frame = As<pb::Frame>(m);
         EXPECT_EQ(Present(frame), (std::vector<int>{1}));
         EXPECT_EQ(frame.uint32_type(), 2u);
         const auto& unknown = frame.unknown_fields();
         ASSERT_EQ(unknown.field_count(), 1);
         EXPECT_EQ(unknown.field(0).number(), 12);
         EXPECT_EQ(unknown.field(0).varint(), 5u);
       },
       "1: 2\n12: 5\n"},
  };
}

class VosketFrameVectorTest : public testing::TestWithParam<Vector> {};

TEST_P(VosketFrameVectorTest, BuildsToTheBytes) {
  const Vector& v = GetParam();
  std::unique_ptr<Message> frame = v.build();
  const std::string bytes = frame->SerializeAsString();
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex(v.hex)));
  EXPECT_EQ(frame->ByteSizeLong(), bytes.size());
}

TEST_P(VosketFrameVectorTest, ParsesFromTheBytesAndWritesThemAgain) {
  const Vector& v = GetParam();
  std::unique_ptr<Message> parsed(v.build()->New());
  ASSERT_TRUE(parsed->ParseFromString(FromHex(v.hex)));
  v.check(*parsed);
  EXPECT_EQ(ToHex(parsed->SerializeAsString()), ToHex(FromHex(v.hex)));
}

TEST_P(VosketFrameVectorTest, ProtocReadsTheSameFieldsWithoutTheSchema) {
  const Vector& v = GetParam();
  EXPECT_EQ(DecodeRaw(FromHex(v.hex)), v.decode_raw);
}

INSTANTIATE_TEST_SUITE_P(Frames,
                         VosketFrameVectorTest,
                         testing::ValuesIn(Vectors()),
                         [](const testing::TestParamInfo<Vector>& info) {
                           return info.param.name;
                         });

TEST(VosketFrameTest, AFieldSetToZeroFalseOrEmptyIsWritten) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Message>()> build;
    int number;
    const char* hex;
  };
  const Case cases[] = {
      {"type 0",
       [] {
         auto m = std::make_unique<pb::Frame>();
         m->set_uint32_type(0);
         return m;
       },
       1, "08 00"},
      {"uint64 0",
       [] {
         auto m = std::make_unique<pb::FrameConfigure>();
         m->set_uint64_sdk_version(0);
         return m;
       },
       4, "20 00"},
      {"bool false",
       [] {
         auto m = std::make_unique<pb::FrameConfigure>();
         m->set_bool_share_voice(false);
         return m;
       },
       7, "38 00"},
      {"empty string",
       [] {
         auto m = std::make_unique<pb::FrameConfigure>();
         m->set_str_token("");
         return m;
       },
       8, "42 00"},
      {"float 0 behind a two-byte key",
       [] {
         auto m = std::make_unique<pb::FrameConfigure>();
         m->set_float_speed(0.0f);
         return m;
       },
       20, "a5 01 00 00 00 00"},
      {"int32 0 behind a two-byte key",
       [] {
         auto m = std::make_unique<pb::FrameConfigure>();
         m->set_int32_msg_repeat_index(0);
         return m;
       },
       25, "c8 01 00"},
      {"empty bytes",
       [] {
         auto m = std::make_unique<pb::FrameData>();
         m->set_bytes_data("");
         return m;
       },
       5, "2a 00"},
      {"int32 0",
       [] {
         auto m = std::make_unique<pb::FrameData>();
         m->set_int32_backend_status(0);
         return m;
       },
       15, "78 00"},
      {"status 0",
       [] {
         auto m = std::make_unique<pb::FrameEOF>();
         m->set_int32_status(0);
         return m;
       },
       4, "20 00"},
      {"empty call-control data",
       [] {
         auto m = std::make_unique<pb::FrameCallCtrl>();
         m->set_data("");
         return m;
       },
       1, "0a 00"},
      {"speed 0",
       [] {
         auto m = std::make_unique<pb::FrameSpeed>();
         m->set_float_speed(0.0f);
         return m;
       },
       1, "0d 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> built = c.build();
    EXPECT_EQ(ToHex(built->SerializeAsString()), c.hex);

    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(FromHex(c.hex)));
    EXPECT_EQ(Present(*parsed), (std::vector<int>{c.number}));
    // Clearing takes the flag away, and with it the field from the wire.
    parsed->GetReflection()->ClearField(
        parsed.get(), parsed->GetDescriptor()->FindFieldByNumber(c.number));
    EXPECT_EQ(parsed->SerializeAsString(), "");
  }
}

TEST(VosketFrameTest,
     EverySubMessageIsWrittenWhenPresentAndReadsAsDefaultWhenAbsent) {
  const Descriptor* envelope = pb::Frame::descriptor();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  int sub_messages = 0;
  for (int i = 0; i < envelope->field_count(); ++i) {
    const FieldDescriptor* field = envelope->field(i);
    if (field->type() != FieldDescriptor::TYPE_MESSAGE)
      continue;
    ++sub_messages;
    SCOPED_TRACE(field->name());

    // Absent: the getter gives the sub-message type's empty default.
    pb::Frame absent;
    const Message& fallback = absent.GetReflection()->GetMessage(absent, field);
    EXPECT_EQ(&fallback, factory->GetPrototype(field->message_type()));
    EXPECT_EQ(fallback.ByteSizeLong(), 0u);

    // Present and empty: its key and a length of 0.
    pb::Frame present;
    present.GetReflection()->MutableMessage(&present, field);
    const std::string bytes = present.SerializeAsString();
    EXPECT_EQ(bytes,
              std::string({static_cast<char>(field->number() << 3 | 2), '\0'}));
    pb::Frame parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(Present(parsed), (std::vector<int>{field->number()}));
  }
  EXPECT_EQ(sub_messages, 10);

  // What the receivers read from a frame whose type's sub-message is missing.
  pb::Frame eof;
  ASSERT_TRUE(eof.ParseFromString(FromHex("08 02")));
  EXPECT_FALSE(eof.has_msg_frame_eof());
  EXPECT_EQ(eof.msg_frame_eof().int32_status(), 0);
  EXPECT_EQ(eof.msg_frame_eof().str_errmsg(), "");
  pb::Frame reply;
  ASSERT_TRUE(reply.ParseFromString(FromHex("08 01")));
  EXPECT_FALSE(reply.has_msg_frame_data());
  EXPECT_EQ(reply.msg_frame_data().uint32_codec_type(),
            static_cast<uint32_t>(pb::FRAME_REPLY_TYPE_INTERMEDIATE));
  EXPECT_EQ(reply.msg_frame_data().uint64_seq(), 0u);
  EXPECT_EQ(reply.msg_frame_data().bytes_data(), "");
  EXPECT_EQ(&reply.msg_frame_think(), &pb::FrameSensitive::default_instance());
}

TEST(VosketFrameTest, SeveralSubMessagesTravelTogetherAndTheTypeDecides) {
  pb::Frame frame;
  frame.set_uint32_type(pb::FRAME_TYPE_EOF);
  auto* eof = new pb::FrameEOF;
  eof->set_int32_status(1);
  eof->set_str_errmsg("x");
  frame.set_allocated_msg_frame_eof(eof);
  // Setting another sub-message leaves the first one be (no oneof).
  frame.mutable_msg_frame_data()->set_uint64_seq(9);
  frame.mutable_msg_frame_call_ctrl()->set_data("{");
  const char* const canonical =
      "08 02 1a 02 18 09 22 05 20 01 2a 01 78 52 03 0a 01 7b";
  EXPECT_EQ(ToHex(frame.SerializeAsString()), canonical);

  // The same fields in any order read the same.
  for (const char* hex :
       {canonical, "52 03 0a 01 7b 22 05 20 01 2a 01 78 1a 02 18 09 08 02"}) {
    SCOPED_TRACE(hex);
    pb::Frame parsed;
    ASSERT_TRUE(parsed.ParseFromString(FromHex(hex)));
    EXPECT_EQ(Present(parsed), (std::vector<int>{1, 3, 4, 10}));
    ASSERT_EQ(parsed.uint32_type(), static_cast<uint32_t>(pb::FRAME_TYPE_EOF));
    EXPECT_EQ(parsed.msg_frame_eof().int32_status(), 1);
    EXPECT_EQ(parsed.msg_frame_eof().str_errmsg(), "x");
    // The others are there all the same, for a receiver that asks.
    EXPECT_EQ(parsed.msg_frame_data().uint64_seq(), 9u);
    EXPECT_EQ(parsed.msg_frame_call_ctrl().data(), "{");
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), canonical);
  }
}

TEST(VosketFrameTest, ARepeatedScalarKeepsItsLastValueAndSubMessagesMerge) {
  pb::Frame frame;
  ASSERT_TRUE(frame.ParseFromString(
      FromHex("08 01 22 02 20 01 08 02 22 03 2a 01 78 22 02 20 07")));
  EXPECT_EQ(frame.uint32_type(), 2u);
  EXPECT_EQ(frame.msg_frame_eof().int32_status(), 7);
  EXPECT_EQ(frame.msg_frame_eof().str_errmsg(), "x");
  EXPECT_EQ(ToHex(frame.SerializeAsString()), "08 02 22 05 20 07 2a 01 78");
}

TEST(VosketFrameTest, UnrecognisedFieldsAreKeptAndWrittenAfterTheKnownOnes) {
  const struct {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"unknown number first", "60 05 08 02", "08 02 60 05"},
      {"known number, other wire type", "0d 00 00 c0 3f 08 01",
       "08 01 0d 00 00 c0 3f"},
      {"group", "08 01 63 08 01 64", "08 01 63 08 01 64"},
      {"inside a sub-message without fields", "08 05 3a 02 08 01",
       "08 05 3a 02 08 01"},
      {"inside a sub-message, two-byte key", "12 04 9a 06 01 41 08 00",
       "08 00 12 04 9a 06 01 41"},
      {"known sub-message field, other wire type", "08 02 22 03 22 01 78",
       "08 02 22 03 22 01 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::Frame frame;
    ASSERT_TRUE(frame.ParseFromString(FromHex(c.in)));
    EXPECT_EQ(ToHex(frame.SerializeAsString()), c.out);
  }
  // A known number with the wrong wire type sets nothing.
  pb::Frame frame;
  ASSERT_TRUE(frame.ParseFromString(FromHex("08 02 22 03 22 01 78")));
  EXPECT_TRUE(frame.has_msg_frame_eof());
  EXPECT_FALSE(frame.msg_frame_eof().has_str_errmsg());
  EXPECT_FALSE(frame.msg_frame_eof().has_int32_status());
}

TEST(VosketFrameTest, MalformedInputFailsToParse) {
  const struct {
    const char* what;
    const char* hex;
  } cases[] = {
      {"cut inside a length-delimited field", "08 01 1a 04 18 05 2a"},
      {"cut inside a nested string", "08 08 52 04 0a 03 7b 7d"},
      {"sub-message longer than the input", "08 08 52 05 0a 02 7b 7d"},
      {"cut inside the ten-byte varint", "08 02 22 0b 20 fc ff ff ff ff ff"},
      {"cut inside a varint", "08 ff"},
      {"varint of eleven bytes", "08 ff ff ff ff ff ff ff ff ff ff 01"},
      {"cut inside a float", "0d 00 00"},
      {"field number 0", "00 00"},
      {"wire type 6", "0e 00"},
      {"group end without a start", "08 01 0c"},
      {"group without its end", "08 01 63 08 01"},
      {"group ended by another number", "63 6c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::Frame frame;
    EXPECT_FALSE(frame.ParseFromString(FromHex(c.hex)));
  }
}

TEST(VosketFrameTest, StringsAreBytesNeitherCheckedNorRepaired) {
  // A debug build of the runtime logs text fields that are not UTF-8.
  google::protobuf::LogSilencer quiet;
  const std::string not_utf8 = FromHex("c3 28 ff 00");
  pb::Frame frame;
  frame.set_uint32_type(pb::FRAME_TYPE_EOF);
  frame.mutable_msg_frame_eof()->set_str_errmsg(not_utf8);
  const std::string bytes = frame.SerializeAsString();
  EXPECT_EQ(ToHex(bytes), "08 02 22 06 2a 04 c3 28 ff 00");
  pb::Frame parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.msg_frame_eof().str_errmsg(), not_utf8);
}

TEST(VosketFrameTest, ParsingInPiecesReadsTheSame) {
  // The SDK hands received bytes over in one buffer, but a coded stream may
  // deliver them in pieces; a field cut at a piece's end must read the same.
  const std::string bytes = FromHex(
      "08 01 1a 0f 18 07 20 01 2a 02 61 62 40 80 7d 48 01 58 14 "
      "52 04 0a 02 7b 7d 60 05");
  for (int piece = 1; piece <= 5; ++piece) {
    SCOPED_TRACE(piece);
    google::protobuf::io::ArrayInputStream in(
        bytes.data(), static_cast<int>(bytes.size()), piece);
    pb::Frame frame;
    ASSERT_TRUE(frame.ParseFromZeroCopyStream(&in));
    EXPECT_EQ(frame.SerializeAsString(), bytes);
  }
}

TEST(VosketFrameTest, TheTextFormNamesTheFields) {
  // Each frame a conversation sends is logged in this form.
  pb::Frame frame;
  frame.set_uint32_type(pb::FRAME_TYPE_CALL_CTRL);
  frame.mutable_msg_frame_call_ctrl()->set_data("{}");
  frame.mutable_msg_frame_think();
  EXPECT_EQ(frame.DebugString(),
            "uint32_type: 8\n"
            "msg_frame_think {\n}\n"
            "msg_frame_call_ctrl {\n  data: \"{}\"\n}\n");
}

// The shape of the schema a peer depends on beyond the vectors: every field's
// number and wire type, all optional, none in a oneof, no defaults.
TEST(VosketFrameTest, TheSchemaHasTheWireNumbersAndTypes) {
  const google::protobuf::FileDescriptor* file =
      pb::Frame::descriptor()->file();
  EXPECT_EQ(file->package(), "halvenor.vosket.tavelin");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);

  const struct {
    const Descriptor* message;
    const char* fields;
  } messages[] = {
      {pb::Frame::descriptor(),
       "1 uint32_type uint32, 2 msg_frame_configure FrameConfigure, "
       "3 msg_frame_data FrameData, 4 msg_frame_eof FrameEOF, "
       "5 msg_frame_close FrameClose, 6 msg_frame_sensitive FrameSensitive, "
       "7 msg_frame_think FrameSensitive, 8 msg_frame_speed FrameSpeed, "
       "9 msg_frame_server_hello FrameServerHello, "
       "10 msg_frame_call_ctrl FrameCallCtrl, "
       "11 msg_frame_server_configure_ok FrameServerConfigureOk"},
      {pb::FrameConfigure::descriptor(),
       "2 str_session_id string, 3 str_usr_id string, "
       "4 uint64_sdk_version uint64, 5 str_app_version string, "
       "6 uint32_os_name uint32, 7 bool_share_voice bool, 8 str_token string, "
       "9 str_source string, 10 uint32_voice_type uint32, "
       "11 str_conversation_id string, 12 str_agent_id string, "
       "13 str_trace_id string, 14 str_msg_id string, "
       "15 bool_filter_think bool, 16 str_text string, "
       "17 uint32_voice_source uint32, 18 str_accept_codecs string, "
       "19 str_speaker_id string, 20 float_speed float, "
       "21 str_conf_json string, 22 str_backend_addr string, "
       "23 str_backend_host string, 24 str_os_system string, "
       "25 int32_msg_repeat_index int32, 26 uint32_intermediate_ms uint32, "
       "27 str_appid string, 28 str_route_env string, "
       "29 bool_audio_player bool, 30 str_scene_type string"},
      {pb::FrameData::descriptor(),
       "3 uint64_seq uint64, 4 uint32_codec_type uint32, 5 bytes_data bytes, "
       "6 uint64_text_index uint64, 7 uint32_text_seq uint32, "
       "8 int32_sample_rate int32, 9 int32_channel_num int32, "
       "10 int32_bytewidth int32, 11 int32_duration int32, "
       "12 uint32_cost_ms uint32, 13 str_extrainfo string, "
       "14 str_voice_id string, 15 int32_backend_status int32, "
       "16 str_session_id string"},
      {pb::FrameEOF::descriptor(),
       "4 int32_status int32, 5 str_errmsg string, 6 str_session_id string"},
      {pb::FrameClose::descriptor(), "2 str_reason string"},
      {pb::FrameSpeed::descriptor(), "1 float_speed float"},
      {pb::FrameCallCtrl::descriptor(), "1 data bytes"},
      {pb::FrameSensitive::descriptor(), ""},
      {pb::FrameThink::descriptor(), ""},
      {pb::FrameServerHello::descriptor(), ""},
      {pb::FrameServerConfigureOk::descriptor(), ""},
  };
  EXPECT_EQ(file->message_type_count(), static_cast<int>(std::size(messages)));
  for (const auto& m : messages) {
    SCOPED_TRACE(m.message->name());
    EXPECT_EQ(m.message->real_oneof_decl_count(), 0);
    std::string fields;
    for (int i = 0; i < m.message->field_count(); ++i) {
      const FieldDescriptor* f = m.message->field(i);
      EXPECT_EQ(f->label(), FieldDescriptor::LABEL_OPTIONAL) << f->name();
      EXPECT_FALSE(f->has_default_value()) << f->name();
      if (!fields.empty())
        fields += ", ";
      fields += std::to_string(f->number()) + " " + f->name() + " " +
                (f->message_type() != nullptr ? f->message_type()->name()
                                              : f->type_name());
    }
    EXPECT_EQ(fields, m.fields);
  }

  const struct {
    const google::protobuf::EnumDescriptor* e;
    const char* values;
  } enums[] = {
      {pb::FrameType_descriptor(),
       "FRAME_TYPE_CONFIGURE 0, FRAME_TYPE_DATA 1, FRAME_TYPE_EOF 2, "
       "FRAME_TYPE_CLOSE 3, FRAME_TYPE_SENSITIVE 4, FRAME_TYPE_THINK 5, "
       "FRAME_TYPE_SPEED 6, FRAME_TYPE_SERVER_HELLO 7, "
       "FRAME_TYPE_CALL_CTRL 8, FRAME_TYPE_SERVER_CONFIGURE_OK 9"},
      {pb::FrameCodecType_descriptor(),
       "FRAME_CODEC_TYPE_PCM 0, FRAME_CODEC_TYPE_OPUS 1, "
       "FRAME_CODEC_TYPE_MP3 2, FRAME_CODEC_TYPE_AAC 3"},
      {pb::FrameReplyType_descriptor(),
       "FRAME_REPLY_TYPE_INTERMEDIATE 0, FRAME_REPLY_TYPE_FINAL 1"},
  };
  EXPECT_EQ(file->enum_type_count(), static_cast<int>(std::size(enums)));
  for (const auto& e : enums) {
    std::string values;
    for (int i = 0; i < e.e->value_count(); ++i) {
      if (!values.empty())
        values += ", ";
      values +=
          e.e->value(i)->name() + " " + std::to_string(e.e->value(i)->number());
    }
    EXPECT_EQ(values, e.values);
  }
}

}  // namespace
