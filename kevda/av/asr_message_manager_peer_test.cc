// The recognition message layer over the library's real data stream, against
// the test voice service on 127.0.0.1, which echoes the client's frames back
// on the reply stream (read there by a frame filter of the case) and sends
// the replies a case asks for. Opus frames are decoded by libopus here.
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_checker.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/asr_message_manager.h"
#include "kevda/av/asr_road_for_test.h"
#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"
#include "kevda/av/vomrex_handlers/vomrex_stream_handler.h"
#include "platform/vomrex/src/devices/tone_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace asr_message_manager_peer_test {
namespace {

using namespace test;  // NOLINT: the fixture
using base::threading::test::WaitUntil;

constexpr char kOpusSwitch[] = "media.asr.opus_enc_switch";
constexpr char kOpusBitrate[] = "media.asr.opus_enc_bitrate_integer";
constexpr double kToneHz = 440;
// 20 ms at 16 kHz.
constexpr size_t kChunkSamples = 320;

// What the delegate heard, one line each: "final <text>/<cost>/<status>",
// "intermediate <text>/<cost>", "eof <status>/<message>"; a reply that
// names its session ends in " @<session>".
class Recorder : public ASRMessageDelegate {
 public:
  void OnIntermediateMessageRecv(const std::string& text,
                                 uint32_t cost) override {
    Note("intermediate " + text + "/" + std::to_string(cost));
  }
  void OnFinalMessageRecv(const std::string& text,
                          uint32_t cost,
                          int32_t backend_status,
                          const std::string& session) override {
    Note("final " + text + "/" + std::to_string(cost) + "/" +
         std::to_string(backend_status) + Of(session));
  }
  void OnEof(int32_t status,
             const std::string& message,
             const std::string& session) override {
    Note("eof " + std::to_string(status) + "/" + message + Of(session));
  }
  static std::string Of(const std::string& session) {
    return session.empty() ? "" : " @" + session;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool all_on_main() const { return all_on_main_; }

 private:
  void Note(std::string line) {
    all_on_main_ = all_on_main_ && checker_.IsOnLooper();
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> all_on_main_{true};
  base::threading::LooperChecker checker_{"asr message recorder"};
};

// A frame as a line: "configure", "data <seq>" (with " codec=1 rate=16000
// channels=1 duration=20" when it carries the Opus description), "end <seq>"
// for the empty marker.
std::string Line(const asr_proto::Frame& frame) {
  if (frame.uint32_type() == asr_proto::FRAME_TYPE_CONFIGURE)
    return "configure";
  const asr_proto::FrameData& d = frame.msg_frame_data();
  if (d.bytes_data().empty())
    return "end " + std::to_string(d.uint64_seq());
  std::string line = "data " + std::to_string(d.uint64_seq());
  if (d.has_uint32_codec_type() || d.has_int32_sample_rate() ||
      d.has_int32_channel_num() || d.has_int32_duration()) {
    line += " codec=" + std::to_string(d.uint32_codec_type()) +
            " rate=" + std::to_string(d.int32_sample_rate()) +
            " channels=" + std::to_string(d.int32_channel_num()) +
            " duration=" + std::to_string(d.int32_duration());
  }
  return line;
}
std::vector<std::string> Lines(const std::vector<asr_proto::Frame>& frames) {
  std::vector<std::string> lines;
  for (const asr_proto::Frame& frame : frames)
    lines.push_back(Line(frame));
  return lines;
}

// `count` chunks of the tone, 20 ms each, as the microphone gives them.
std::vector<std::string> ToneChunks(size_t count) {
  const std::vector<int16_t> tone = vomrex::devices::test::MakeTone(
      kToneHz, 16000, static_cast<uint32_t>(count * kChunkSamples), 12000);
  std::vector<std::string> chunks;
  for (size_t i = 0; i < count; ++i) {
    chunks.emplace_back(
        reinterpret_cast<const char*>(tone.data() + i * kChunkSamples),
        kChunkSamples * sizeof(int16_t));
  }
  return chunks;
}

// The Opus packets of the data frames, decoded in order.
std::vector<int16_t> Decode(const std::vector<asr_proto::Frame>& frames) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<int16_t> pcm;
  for (const asr_proto::Frame& frame : frames) {
    const std::string& packet = frame.msg_frame_data().bytes_data();
    if (frame.uint32_type() != asr_proto::FRAME_TYPE_DATA || packet.empty())
      continue;
    int16_t out[kChunkSamples * 6];
    const int samples = opus_decode(
        decoder, reinterpret_cast<const unsigned char*>(packet.data()),
        static_cast<opus_int32>(packet.size()), out, kChunkSamples * 6, 0);
    EXPECT_EQ(samples, static_cast<int>(kChunkSamples));
    if (samples > 0)
      pcm.insert(pcm.end(), out, out + samples);
  }
  opus_decoder_destroy(decoder);
  return pcm;
}

class ASRMessageManagerPeerTest : public ASRRoadTest {
 protected:
  ASRMessageManagerPeerTest() : ASRRoadTest(/*sound=*/false) {}

  void SetUp() override {
    ASRRoadTest::SetUp();
    if (HasFatalFailure())
      return;
    // The reply stream bound to the receive device, the devices started and
    // the stream enabled, as the recognition handler has them in a session.
    ASSERT_TRUE(
        RunUntil([&] { return stream_->recv_stream_id() == kASRReplyStream; }));
    OnMain([&] {
      EXPECT_EQ(send_->Preview(true), 0);
      EXPECT_EQ(recv_->Preview(true), 0);
      EXPECT_EQ(stream_->Enable(true), 0);
    });
  }

  void MakeObjects() override {
    const auto devices = VomrexDeviceManager::GetInstance();
    send_ = devices->CreateExtDeviceHandler({"asr-send-device", 0});
    recv_ = devices->CreateExtDeviceHandler({"asr-recv-device", 0});
    StreamCreateParam param;
    param.stream_id = kASRSendStream;
    param.stream_type = 3;
    param.with_recv_stream = true;
    stream_ = VomrexStreamManager::GetInstance()->CreateStreamHandler(param);
    ASSERT_EQ(stream_->Init(), 0);
    stream_->BindInputDevice("asr-send-device");
    stream_->BindOutputDevice("asr-recv-device");
    manager_ = std::make_shared<ASRMessageManager>();
    manager_->SetSendDevice(send_);
    manager_->SetRecvDevice(recv_);
    manager_->SetDelegate(&recorder_);
  }
  void ReleaseObjects() override {
    EXPECT_TRUE(recorder_.all_on_main());
    if (manager_)
      manager_->SetDelegate(nullptr);
    manager_.reset();
    stream_.reset();
    send_.reset();
    recv_.reset();
  }

  static ASRConfigureParam Configure() {
    ASRConfigureParam p;
    p.user_id = "user-1";
    p.trace_id = "u1_42_1700000000000_7";
    p.app_version = "9.8.7";
    p.conversation_id = "conv-1";
    p.share_voice = true;
    p.sdk_version = 3;
    p.os_name = 'w';
    return p;
  }

  // Runs `steps` on the main looper: 'C' configure, 'D' the next chunk of
  // `chunks`, 'E' the end marker, 'R' a reset.
  void Run(const std::string& steps, const std::vector<std::string>& chunks) {
    OnMain([&] {
      size_t next = 0;
      for (char step : steps) {
        switch (step) {
          case 'C':
            EXPECT_EQ(manager_->SendConfigure(Configure()), 0);
            break;
          case 'D':
            EXPECT_EQ(manager_->SendMediaData(
                          chunks[next].data(),
                          static_cast<int32_t>(chunks[next].size())),
                      0);
            ++next;
            break;
          case 'E':
            EXPECT_EQ(manager_->SendClose(), 0);
            break;
          case 'R':
            manager_->Reset();
            break;
        }
      }
    });
  }
  // A reply on the reply stream, then a marker reply that the case waits
  // for, so that the reply before it has been read too.
  void ReplyAndSettle(const asr_proto::Frame& frame) {
    Reply(frame);
    asr_proto::Frame marker;
    marker.set_uint32_type(asr_proto::FRAME_TYPE_DATA);
    marker.mutable_msg_frame_data()->set_bytes_data("marker");
    marker.mutable_msg_frame_data()->set_uint32_codec_type(0);
    Reply(marker);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto lines = recorder_.Lines();
          return !lines.empty() && lines.back() == "intermediate marker/0";
        },
        kASRWaitMs));
  }

  std::shared_ptr<VomrexExtDeviceHandler> send_;
  std::shared_ptr<VomrexExtDeviceHandler> recv_;
  std::shared_ptr<VomrexStreamHandler> stream_;
  std::shared_ptr<ASRMessageManager> manager_;
  Recorder recorder_;
};

// What goes out, session by session: the configure frame, the audio numbered
// from 0 (PCM, or Opus with its description while the switch is on), the
// empty end marker with the next number; a reset starts the numbers again,
// a configure frame takes none.
TEST_F(ASRMessageManagerPeerTest, FramesAreNumberedAndEndWithTheMarker) {
  const struct {
    const char* what;
    bool opus;
    const char* steps;
    std::vector<std::string> lines;
  } rows[] = {
      {"PCM",
       false,
       "CDDDE",
       {"configure", "data 0", "data 1", "data 2", "end 3"}},
      {"Opus: every encoded chunk says so, the end marker does not",
       true,
       "CDDDE",
       {"configure", "data 0 codec=1 rate=16000 channels=1 duration=20",
        "data 1 codec=1 rate=16000 channels=1 duration=20",
        "data 2 codec=1 rate=16000 channels=1 duration=20", "end 3"}},
      {"a reset between sessions; a configure frame alone takes no number",
       false,
       "CDERCCDE",
       {"configure", "data 0", "end 1", "configure", "configure", "data 0",
        "end 1"}},
      {"the end marker ends the encoding: audio after it is PCM",
       true,
       "CDED",
       {"configure", "data 0 codec=1 rate=16000 channels=1 duration=20",
        "end 1", "data 2"}},
  };
  const std::vector<std::string> chunks = ToneChunks(8);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    adapters_.config->Set(kOpusSwitch, row.opus);
    OnMain([&] { manager_->Reset(); });
    tap_.Clear();

    Run(row.steps, chunks);

    ASSERT_TRUE(SentReaches(row.lines.size()));
    const std::vector<asr_proto::Frame> sent = tap_.Sent();
    EXPECT_EQ(Lines(sent), row.lines);
    size_t chunk = 0;
    for (const asr_proto::Frame& frame : sent) {
      if (frame.uint32_type() == asr_proto::FRAME_TYPE_CONFIGURE) {
        const asr_proto::FrameConfigure& c = frame.msg_frame_configure();
        // The seven fields, every one present, and no other.
        EXPECT_EQ(c.str_session_id(), "u1_42_1700000000000_7");
        EXPECT_EQ(c.str_usr_id(), "user-1");
        EXPECT_EQ(c.str_conversation_id(), "conv-1");
        EXPECT_EQ(c.uint64_sdk_version(), 3u);
        EXPECT_EQ(c.str_app_version(), "9.8.7");
        EXPECT_EQ(c.uint32_os_name(), 119u);
        EXPECT_TRUE(c.has_bool_share_voice() && c.bool_share_voice());
        asr_proto::FrameConfigure seven;
        seven.CopyFrom(c);
        seven.clear_str_session_id();
        seven.clear_str_usr_id();
        seven.clear_str_conversation_id();
        seven.clear_uint64_sdk_version();
        seven.clear_str_app_version();
        seven.clear_uint32_os_name();
        seven.clear_bool_share_voice();
        EXPECT_EQ(seven.ByteSizeLong(), 0u) << seven.DebugString();
        continue;
      }
      const std::string& bytes = frame.msg_frame_data().bytes_data();
      if (bytes.empty())
        continue;
      // PCM goes out as it came.
      if (!frame.msg_frame_data().has_uint32_codec_type())
        EXPECT_EQ(bytes, chunks[chunk]);
      ++chunk;
    }
  }
}

// A second of the tone sent as Opus decodes back to the tone.
TEST_F(ASRMessageManagerPeerTest, OpusFramesDecodeToTheToneSent) {
  adapters_.config->Set(kOpusSwitch, true);
  const std::vector<std::string> chunks = ToneChunks(50);
  Run("C" + std::string(chunks.size(), 'D') + "E", chunks);
  ASSERT_TRUE(SentReaches(chunks.size() + 2));
  const std::vector<int16_t> pcm = Decode(tap_.Sent());
  ASSERT_EQ(pcm.size(), chunks.size() * kChunkSamples);
  // Past the codec's onset.
  const std::vector<int16_t> steady(pcm.begin() + 3200, pcm.end());
  EXPECT_NEAR(vomrex::devices::test::PeakFrequency(steady, 16000, 100, 2000),
              kToneHz, 10);
  EXPECT_GT(vomrex::devices::test::Rms(steady.data(), steady.size()), 4000);
}

// The encoder opens at the configured bitrate, 64000 without one; the
// packets of the lower one are the smaller.
TEST_F(ASRMessageManagerPeerTest, TheBitrateComesFromTheConfiguration) {
  adapters_.config->Set(kOpusSwitch, true);
  const std::vector<std::string> chunks = ToneChunks(50);
  const struct {
    const char* what;
    int64_t bitrate;  // 0: not configured
    const char* line;
  } rows[] = {
      {"not configured", 0, "bitrate = 64000"},
      {"configured", 32000, "bitrate = 32000"},
  };
  std::vector<size_t> bytes;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.bitrate != 0)
      adapters_.config->Set(kOpusBitrate, row.bitrate);
    OnMain([&] { manager_->Reset(); });
    tap_.Clear();
    Run("C" + std::string(chunks.size(), 'D') + "E", chunks);
    ASSERT_TRUE(SentReaches(chunks.size() + 2));
    EXPECT_EQ(log_.Count(std::string("[vomrex_opus_encode] open success, "
                                     "encoder_ = ")),
              static_cast<size_t>(&row - rows + 1));
    EXPECT_EQ(log_.Count(row.line), 1u);
    size_t total = 0;
    for (const asr_proto::Frame& frame : tap_.Sent())
      total += frame.msg_frame_data().bytes_data().size();
    bytes.push_back(total);
  }
  EXPECT_LT(bytes[1], bytes[0]);
}

// The server's frames, as the receive device puts them out: final and
// intermediate results and the end of the stream reach the delegate; other
// reply kinds, other frame types, an end without its message, bytes that
// are no frame and frames of another device do not.
TEST_F(ASRMessageManagerPeerTest, RepliesReachTheDelegateByTheirKind) {
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "echo", "on": false})"));
  asr_proto::Frame intermediate = FinalReply("tone", 30, 0);
  intermediate.mutable_msg_frame_data()->set_uint32_codec_type(0);
  asr_proto::Frame unknown = FinalReply("tone 440", 90, 0);
  unknown.mutable_msg_frame_data()->set_uint32_codec_type(2);
  asr_proto::Frame bare_eof;
  bare_eof.set_uint32_type(asr_proto::FRAME_TYPE_EOF);
  // Server texts that would start log lines of their own.
  asr_proto::Frame noted = FinalReply("tone", 10, 0);
  noted.mutable_msg_frame_data()->set_str_extrainfo("x\n[E] forged note");
  noted.mutable_msg_frame_data()->set_str_voice_id(std::string(300, 'v'));
  // Shown on one line, the id cut.
  const std::string noted_line =
      "extra_info = x\\n[E] forged note, voice_id = " + std::string(256, 'v') +
      "... (300 bytes), backend_status = 0";
  asr_proto::Frame hello;
  hello.set_uint32_type(asr_proto::FRAME_TYPE_SERVER_HELLO);
  hello.mutable_msg_frame_server_hello();
  const struct {
    const char* what;
    asr_proto::Frame frame;
    const char* heard;  // null: nothing
    const char* logged;
  } rows[] = {
      {"final", FinalReply("tone 440", 120, 5), "final tone 440/120/5",
       "[asr message manager] onrecv final message, seq = 0"},
      {"final of a session", FinalReply("tone 440", 120, 5, "u1_9_1"),
       "final tone 440/120/5 @u1_9_1",
       "[asr message manager] onrecv final message, seq = 0"},
      {"intermediate", intermediate, "intermediate tone/30",
       "[asr message manager] onrecv intermediate message, seq = 0"},
      {"another reply kind", unknown, nullptr,
       "[asr message manager] onrecv unknown message, seq = 0"},
      {"end of stream", EofReply(101, "no speech"), "eof 101/no speech",
       "[asr message manager] onrecv eof, status = 101, errmsg = no speech"},
      {"end of a session", EofReply(7, "busy", "u1_9_1"), "eof 7/busy @u1_9_1",
       "[asr message manager] onrecv eof, status = 7, errmsg = busy"},
      {"an end whose message would forge a line",
       EofReply(7, "busy\n[E] forged end"), "eof 7/busy\n[E] forged end",
       "[asr message manager] onrecv eof, status = 7, errmsg = "
       "busy\\n[E] forged end"},
      {"a note that would forge a line, and a long voice id", noted,
       "final tone/10/0", noted_line.c_str()},
      {"end of stream without its message", bare_eof, nullptr, nullptr},
      {"another frame type", hello, nullptr,
       "[asr message manager] onrecv other 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder_.Clear();
    ReplyAndSettle(row.frame);
    std::vector<std::string> expected;
    if (row.heard != nullptr)
      expected.push_back(row.heard);
    expected.push_back("intermediate marker/0");
    EXPECT_EQ(recorder_.Lines(), expected);
    if (row.logged != nullptr)
      EXPECT_GE(log_.Count(row.logged), 1u);
  }

  // Bytes that are no frame, and a frame from another device.
  recorder_.Clear();
  asr_proto::Frame junk;
  junk.set_uint32_type(asr_proto::FRAME_TYPE_DATA);
  OnMain([&] {
    const std::string frame = FinalReply("tone 440", 1, 1).SerializeAsString();
    manager_->OnOutputMediaframe("asr-send-device", frame.data(),
                                 static_cast<uint32_t>(frame.size()));
    const char garbage[] = {'\x0a', '\x7f', '\x01'};
    manager_->OnOutputMediaframe("asr-recv-device", garbage, sizeof(garbage));
  });
  EXPECT_TRUE(recorder_.Lines().empty());
  EXPECT_EQ(log_.Count("[asr message manager] parse frame failed, size = 3"),
            1u);

  // Without a delegate a reply is read and logged, and nobody is told.
  OnMain([&] { manager_->SetDelegate(nullptr); });
  Reply(FinalReply("unheard", 7, 0));
  ASSERT_TRUE(RunUntil([&] {
    return log_.Count(
               "[asr message manager] onrecv final message, seq = 0, "
               "data length = 7") == 1;
  }));
  EXPECT_TRUE(recorder_.Lines().empty());
}

}  // namespace
}  // namespace asr_message_manager_peer_test
}  // namespace kevda::av
