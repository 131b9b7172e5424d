#include "kevda/signal/packet_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/signal/packet_header.h"
#include "kevda/signal/packet_recorder_for_test.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"

namespace kevda::signal {
namespace {

using Recorder = kevda::test::PacketRecorder;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

// A frame as the server writes it: the prefix, a head, a body.
std::string ServerFrame(uint32_t cmd_type,
                        const std::string& cmd,
                        const std::string& msg_id,
                        bool need_ack,
                        int32_t status,
                        const std::string& body) {
  vrpc::tavelin::conn_common::Head head;
  head.set_cmd_type(cmd_type);
  head.set_cmd(cmd);
  head.set_msg_id(msg_id);
  head.set_need_ack(need_ack);
  head.set_status(status);
  const std::string h = head.SerializeAsString();
  return PacketProcessor::BuildPrefix(static_cast<uint16_t>(h.size()),
                                      static_cast<uint32_t>(body.size())) +
         h + body;
}

TEST(PacketProcessorTest, PrefixIsMagicThenBigEndianLengths) {
  EXPECT_EQ(PacketProcessor::BuildPrefix(0x0102, 0x03040506),
            Bytes({0x86, 0xbb, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
}

TEST(PacketProcessorTest, PackWritesPrefixHeadAndBody) {
  auto processor = PacketProcessor::Create(nullptr);
  std::string frame;
  ASSERT_TRUE(processor->Pack(0, 7, "ping", "m", "conn_access", "xy", &frame));
  const std::string head = Bytes({0x12, 0x04}) + "ping" +
                           Bytes({0x18, 0x07, 0x22, 0x01, 'm', 0x2a, 0x0b}) +
                           "conn_access";
  EXPECT_EQ(frame, Bytes({0x86, 0xbb, 0x00, static_cast<int>(head.size()), 0x00,
                          0x00, 0x00, 0x02}) +
                       head + "xy");

  // An ack: cmd_type 3, the push's cmd and msg_id, no module, no body.
  ASSERT_TRUE(processor->Pack(3, 1, "directed", "id", "", "", &frame));
  const std::string ack_head = Bytes({0x08, 0x03, 0x12, 0x08}) + "directed" +
                               Bytes({0x18, 0x01, 0x22, 0x02}) + "id";
  EXPECT_EQ(frame, PacketProcessor::BuildPrefix(ack_head.size(), 0) + ack_head);
}

TEST(PacketProcessorTest, AHeadTooLongForThePrefixIsRefused) {
  auto processor = PacketProcessor::Create(nullptr);
  std::string frame = "kept";
  EXPECT_FALSE(
      processor->Pack(0, 1, std::string(70000, 'c'), "", "", "", &frame));
  EXPECT_EQ(frame, "kept");
}

TEST(PacketProcessorTest, FramesAreCutWhateverTheDeliveries) {
  const std::string a = ServerFrame(1, "auth-bind", "m1", false, 0, "body-a");
  const std::string b = ServerFrame(2, "directed", "m2", true, -1, "");
  const std::string c = ServerFrame(1, "ping", "m3", false, 0, "c");
  const std::string stream = a + b + c;
  struct Split {
    const char* name;
    std::vector<size_t> cuts;  // delivery ends
  };
  std::vector<size_t> bytewise;
  for (size_t i = 1; i <= stream.size(); ++i)
    bytewise.push_back(i);
  const Split splits[] = {
      {"whole", {stream.size()}},
      {"one byte at a time", bytewise},
      {"two frames and a tail", {a.size() + b.size() + 3, stream.size()}},
      {"inside the prefix", {5, a.size() + 2, stream.size()}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.name);
    Recorder recorder;
    auto processor = PacketProcessor::Create(&recorder);
    size_t from = 0;
    for (size_t to : split.cuts) {
      ASSERT_TRUE(processor->DoParseLoop(stream.substr(from, to - from)));
      // A frame is delivered exactly when its last byte has arrived.
      size_t complete = 0;
      for (size_t end : {a.size(), a.size() + b.size(), stream.size()}) {
        if (to >= end)
          ++complete;
      }
      ASSERT_EQ(recorder.packets.size(), complete) << "after byte " << to;
      from = to;
    }
    ASSERT_EQ(recorder.packets.size(), 3u);
    EXPECT_EQ(recorder.packets[0].cmd, "auth-bind");
    EXPECT_EQ(recorder.packets[0].body, "body-a");
    EXPECT_EQ(recorder.packets[0].frame, a);
    EXPECT_EQ(recorder.packets[1].cmd_type, 2u);
    EXPECT_EQ(recorder.packets[1].msg_id, "m2");
    EXPECT_TRUE(recorder.packets[1].need_ack);
    EXPECT_EQ(recorder.packets[1].status, -1);
    EXPECT_EQ(recorder.packets[1].body, "");
    EXPECT_EQ(recorder.packets[2].frame, c);
    EXPECT_EQ(processor->buffered_size(), 0u);
  }
}

// A mebibyte of empty frames before a push: each read is compacted at most
// once and moves at most the incomplete frame at its end, so the work stays
// linear in what was read (cutting each frame off the front moved the whole
// rest per frame, seconds of work for this stream).
TEST(PacketProcessorTest, ManyFramesInOneReadAreCutInLinearWork) {
  // Three lines a frame would wait in memory for a logger that does not run
  // here, and land in a later case's log.
  struct Quiet {
    Quiet() : level(base::log::GetLogLevel()) { base::log::SetLogLevel(2); }
    ~Quiet() { base::log::SetLogLevel(level); }
    int level;
  } quiet;
  const std::string empty = PacketProcessor::BuildPrefix(0, 0);
  const std::string push = ServerFrame(2, "directed", "p", true, 0, "body");
  std::string stream;
  stream.reserve(1024 * 1024 + push.size());
  while (stream.size() < 1024 * 1024)
    stream += empty;
  const size_t empties = stream.size() / empty.size();
  stream += push;
  struct Case {
    const char* name;
    size_t read_size;
  };
  const Case cases[] = {
      {"one read", stream.size()},
      {"reads of 64 KiB", 64 * 1024},
      // Ends inside frames: every read leaves a tail to move.
      {"reads of 4093 bytes", 4093},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto processor = PacketProcessor::Create(&recorder);
    uint64_t reads = 0;
    for (size_t at = 0; at < stream.size(); at += c.read_size) {
      ASSERT_TRUE(processor->DoParseLoop(stream.substr(at, c.read_size)));
      ++reads;
      ASSERT_LE(processor->compactions(), reads);
      // Never more than the largest frame's tail per read.
      ASSERT_LE(processor->bytes_moved(), reads * push.size());
    }
    ASSERT_EQ(recorder.packets.size(), empties + 1);
    EXPECT_EQ(recorder.packets[empties - 1].frame, empty);
    EXPECT_EQ(recorder.packets.back().frame, push);
    EXPECT_EQ(recorder.packets.back().body, "body");
    EXPECT_EQ(processor->buffered_size(), 0u);
  }
}

TEST(PacketProcessorTest, AnEmptyHeadIsAnEmptyHeadAndTheTailWaits) {
  Recorder recorder;
  auto processor = PacketProcessor::Create(&recorder);
  const std::string frame = PacketProcessor::BuildPrefix(0, 2) + "ok";
  ASSERT_TRUE(processor->DoParseLoop(frame + frame.substr(0, 9)));
  ASSERT_EQ(recorder.packets.size(), 1u);
  const kevda::test::DeliveredPacket& s = recorder.packets[0];
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.cmd_type, 0u);
  EXPECT_EQ(s.cmd, "");
  EXPECT_EQ(s.msg_id, "");
  EXPECT_FALSE(s.need_ack);
  EXPECT_EQ(s.body, "ok");
  EXPECT_EQ(processor->buffered_size(), 9u);
}

TEST(PacketProcessorTest, AStreamThatIsNoFrameIsDroppedAtOnce) {
  google::protobuf::LogSilencer quiet;
  const std::string good = ServerFrame(1, "ping", "m", false, 0, "");
  const std::string bad_head =
      PacketProcessor::BuildPrefix(4, 0) + Bytes({0x12, 0x02, 0xc3, 0x28});
  std::string bad_magic = good;
  bad_magic[0] = 0x00;
  struct Case {
    const char* name;
    std::string bytes;
    size_t delivered;
  };
  const Case cases[] = {
      {"head does not parse", good + bad_head + good, 1},
      {"no magic", good + bad_magic, 1},
      {"no magic, prefix only", bad_magic.substr(0, 8), 0},
      // Nothing is kept while waiting for a body over the bound.
      {"body over the bound",
       PacketProcessor::BuildPrefix(0, kMaxReceivedBodyLength + 1), 0},
      {"4 GiB body", PacketProcessor::BuildPrefix(0xffff, 0xffffffff), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto processor = PacketProcessor::Create(&recorder);
    EXPECT_FALSE(processor->DoParseLoop(c.bytes));
    EXPECT_EQ(recorder.packets.size(), c.delivered);
    EXPECT_EQ(processor->buffered_size(), 0u);
    // The stream starts afresh after the reset.
    EXPECT_TRUE(processor->DoParseLoop(good));
    EXPECT_EQ(recorder.packets.size(), c.delivered + 1);
  }
}

TEST(PacketProcessorTest, ABodyAtTheBoundIsAwaited) {
  Recorder recorder;
  auto processor = PacketProcessor::Create(&recorder);
  EXPECT_TRUE(processor->DoParseLoop(
      PacketProcessor::BuildPrefix(0, kMaxReceivedBodyLength)));
  EXPECT_EQ(processor->buffered_size(), 8u);
  EXPECT_TRUE(recorder.packets.empty());
}

TEST(PacketProcessorTest, EmptyInputIsRefusedAndKeepsTheBuffer) {
  Recorder recorder;
  auto processor = PacketProcessor::Create(&recorder);
  ASSERT_TRUE(processor->DoParseLoop("\x86"));
  EXPECT_FALSE(processor->Unpack(""));
  EXPECT_EQ(processor->buffered_size(), 1u);
}

TEST(PacketProcessorTest, WithoutADelegateFramesAreStillCut) {
  auto processor = PacketProcessor::Create(nullptr);
  const std::string frame = ServerFrame(2, "directed", "m", false, 0, "b");
  EXPECT_TRUE(processor->DoParseLoop(frame + frame));
  EXPECT_EQ(processor->buffered_size(), 0u);
}

TEST(PacketHeaderTest, SerializeKeepsWhatItWroteAndParseReadsAllSeven) {
  PacketHeader header;
  const std::string bytes = header.Serialize(3, 9, "c", "m", "mod");
  EXPECT_EQ(bytes, header.bytes());
  EXPECT_EQ(header.head().SerializeAsString(), bytes);

  PacketHeader received;
  vrpc::tavelin::conn_common::Head head;
  head.set_cmd_type(2);
  head.set_cmd("c");
  head.set_seq_no(4);
  head.set_msg_id("m");
  head.set_module("x");
  head.set_need_ack(true);
  head.set_status(500);
  ASSERT_TRUE(received.Parse(head.SerializeAsString()));
  EXPECT_EQ(received.cmd_type(), 2u);
  EXPECT_EQ(received.cmd(), "c");
  EXPECT_EQ(received.seq_no(), 4u);
  EXPECT_EQ(received.msg_id(), "m");
  EXPECT_EQ(received.module(), "x");
  EXPECT_TRUE(received.need_ack());
  EXPECT_EQ(received.status(), 500);
  EXPECT_FALSE(received.Parse("\xff"));
  EXPECT_EQ(received.cmd(), "c");
}

}  // namespace
}  // namespace kevda::signal
