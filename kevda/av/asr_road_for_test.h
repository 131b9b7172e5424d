// Tests only: the speech-recognition road on the real runtime (main and
// file loopers on threads of their own, the test user signed in, the remote
// configuration a fake the case sets), the audio/video library started and
// its channel joined at the test voice service on 127.0.0.1, optionally with
// a sound server of the case's own whose default microphone the case plays
// tones into.
//
// A case either taps the client's frames or talks to the service's
// recogniser. Tapping, the test voice service runs the client's data stream
// "newasr-send-stream" and its reply stream "newasr-send-stream-recv" as
// it runs every data stream, echoes what the client sends back on the
// reply stream, and sends the replies a case asks for there; a frame filter
// of the case on the reply stream sees both, so the case reads every frame
// the client sent, byte for byte. Otherwise the service speaks the
// recognition conversation: it checks the configure frame and the audio,
// answers while audio flows and after the end marker as the case's plan
// says, and records what it saw ("asr_in", "asr_done").
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace kevda::av::test {

namespace asr_proto = ::halvenor::vosket::tavelin;

inline constexpr uint64_t kASRWaitMs = 30000;
inline constexpr uint64_t kASRIdentifier = 6161;
inline constexpr char kASRSendStream[] = "newasr-send-stream";
inline constexpr char kASRReplyStream[] = "newasr-send-stream-recv";
inline constexpr char kASRTapName[] = "asr-test-tap";

// A frame the client sent, as opposed to a reply a case had the service
// send: replies are ends of stream, or data frames that name a reply kind
// in their codec field and never carry a sample rate.
inline bool IsClientFrame(const asr_proto::Frame& frame) {
  if (frame.uint32_type() == asr_proto::FRAME_TYPE_CONFIGURE)
    return true;
  if (frame.uint32_type() != asr_proto::FRAME_TYPE_DATA)
    return false;
  const asr_proto::FrameData& data = frame.msg_frame_data();
  return !data.has_uint32_codec_type() || data.has_int32_sample_rate();
}

// The frames a stream's filter saw, in order; the library calls it on its
// filter thread, the case reads it on its own.
class FrameTap {
 public:
  static int32_t OnFilter(vomrex_media_frame_t* frame,
                          void* /*reserved*/,
                          void* user_data) {
    auto* tap = static_cast<FrameTap*>(user_data);
    vomrex_variant_t* buffer =
        frame == nullptr ? nullptr : vomrex_data_frame_get_variant(frame);
    if (tap != nullptr && buffer != nullptr) {
      const void* bytes = vomrex_variant_get_buf(buffer);
      std::lock_guard lock(tap->mutex_);
      tap->frames_.emplace_back(
          bytes == nullptr ? "" : static_cast<const char*>(bytes),
          bytes == nullptr ? 0 : vomrex_variant_get_size(buffer));
    }
    return 0;
  }

  std::vector<asr_proto::Frame> Frames() const {
    std::vector<std::string> raw;
    {
      std::lock_guard lock(mutex_);
      raw = frames_;
    }
    std::vector<asr_proto::Frame> frames;
    for (const std::string& bytes : raw) {
      asr_proto::Frame frame;
      EXPECT_TRUE(frame.ParseFromString(bytes));
      frames.push_back(std::move(frame));
    }
    return frames;
  }
  // The client's frames only.
  std::vector<asr_proto::Frame> Sent() const {
    std::vector<asr_proto::Frame> sent;
    for (asr_proto::Frame& frame : Frames()) {
      if (IsClientFrame(frame))
        sent.push_back(std::move(frame));
    }
    return sent;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
};

// A data frame's fields as one line, for tables of expected frames:
// "data <seq> <bytes> codec=<c> rate=<r> channels=<n> duration=<d>", the
// codec part only when the frame has one.
inline std::string DataLine(const asr_proto::Frame& frame) {
  const asr_proto::FrameData& d = frame.msg_frame_data();
  std::string line = "data " + std::to_string(d.uint64_seq()) + " " +
                     std::to_string(d.bytes_data().size());
  if (d.has_uint32_codec_type()) {
    line += " codec=" + std::to_string(d.uint32_codec_type()) +
            " rate=" + std::to_string(d.int32_sample_rate()) +
            " channels=" + std::to_string(d.int32_channel_num()) +
            " duration=" + std::to_string(d.int32_duration());
  }
  return line;
}

// The audio of the data frames, joined.
inline std::string Audio(const std::vector<asr_proto::Frame>& frames) {
  std::string audio;
  for (const asr_proto::Frame& frame : frames) {
    if (frame.uint32_type() == asr_proto::FRAME_TYPE_DATA)
      audio += frame.msg_frame_data().bytes_data();
  }
  return audio;
}
// The data frames that carry audio, and those that mark the end (no bytes).
inline size_t DataFrames(const std::vector<asr_proto::Frame>& frames) {
  size_t n = 0;
  for (const asr_proto::Frame& frame : frames) {
    if (frame.uint32_type() == asr_proto::FRAME_TYPE_DATA &&
        !frame.msg_frame_data().bytes_data().empty())
      ++n;
  }
  return n;
}
inline size_t EndMarkers(const std::vector<asr_proto::Frame>& frames) {
  size_t n = 0;
  for (const asr_proto::Frame& frame : frames) {
    if (frame.uint32_type() == asr_proto::FRAME_TYPE_DATA &&
        frame.msg_frame_data().bytes_data().empty())
      ++n;
  }
  return n;
}
inline bool HasEnd(const std::vector<asr_proto::Frame>& frames) {
  return EndMarkers(frames) > 0;
}
// Audio compared without printing it.
inline ::testing::AssertionResult SameBytes(const std::string& a,
                                            const std::string& b) {
  if (a == b)
    return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    ++at;
  return ::testing::AssertionFailure()
         << a.size() << " bytes and " << b.size() << " bytes, first "
         << "difference at " << at;
}

inline std::string FileBytes(const std::string& path) {
  // In blocks, not a character at a time.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// sox's reading of a dump as 16 kHz mono 16-bit PCM: one value of its
// "stat" summary ("Samples read", "Rough   frequency", ...), or "".
inline std::string DumpStat(const std::string& path, const std::string& what) {
  const std::string text = base::net::test::CommandOutput(
      "sox -t raw -r 16000 -e signed -b 16 -c 1 " +
      base::net::test::ShellQuoted(path) + " -n stat 2>&1");
  const size_t at = text.find(what + ":");
  if (at == std::string::npos)
    return "";
  size_t begin = text.find_first_not_of(' ', at + what.size() + 1);
  const size_t end = text.find('\n', begin);
  return text.substr(begin, end == std::string::npos ? end : end - begin);
}

class ASRRoadTest : public kevda::test::ApiClientTest {
 protected:
  explicit ASRRoadTest(bool sound, bool tap = true)
      : with_sound_(sound), tap_frames_(tap) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(certs_, nullptr);
    // Before the library starts: it finds the sound server by environment.
    if (with_sound_)
      ASSERT_TRUE(sound_.Start());
    ApiClientTest::SetUp();
    if (HasFatalFailure())
      return;
    SignIn("user-1", "token-1");
    voice_ = std::make_unique<VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    file_looper_ = base::threading::LooperThread::FileLooper();
    ASSERT_NE(file_looper_, nullptr);
    // The case's objects are made and listening before the join, as the
    // media service's are.
    OnMain([&] {
      ASSERT_EQ(StartUp(), 0);
      MakeObjects();
      channel_ = std::make_shared<ChannelController>();
      ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = kASRIdentifier;
      info.auth.buffer = ::test::VoicePeer::AuthBuffer(kASRIdentifier);
      info.config_path = "/cfg/tolvik.json";
      EXPECT_EQ(channel_->Join(info), 0);
    });
    ASSERT_TRUE(RunUntil([&] { return channel_->IsChannelConnected(); }));
    if (!tap_frames_)
      return;
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "echo", "on": true})"));
    const std::string path =
        std::string("channel.tavelin-channel.") + kASRReplyStream + ".filters";
    ASSERT_EQ(vomrex_add_custom_filter(path.c_str(), kASRTapName,
                                       &FrameTap::OnFilter, &tap_, nullptr),
              VOMREX_OK);
    tapping_ = true;
  }

  void TearDown() override {
    if (tapping_) {
      const std::string path = std::string("channel.tavelin-channel.") +
                               kASRReplyStream + ".filters";
      EXPECT_EQ(vomrex_remove_filter(path.c_str(), kASRTapName), VOMREX_OK);
    }
    OnMain([&] {
      ReleaseObjects();
      channel_.reset();
    });
    Settle();
    vomrex_test_reset();
    RunMain();
    file_looper_.reset();
    voice_.reset();
    ApiClientTest::TearDown();
  }

  // Made on the main looper before the join, released there at the end.
  virtual void MakeObjects() = 0;
  virtual void ReleaseObjects() = 0;

  // Lets the file looper and the main looper run what is due, twice: the
  // file looper's tasks post to the main looper and back.
  void Settle() {
    for (int round = 0; round < 2; ++round) {
      if (file_looper_)
        base::threading::test::RunLooperUntilIdle(file_looper_);
      RunMain();
    }
  }

  // One frame on the reply stream, as the service would send it.
  void Reply(const asr_proto::Frame& frame) {
    ASSERT_TRUE(peer_->Ok(std::string(R"({"cmd": "data", "stream": ")") +
                          kASRReplyStream + R"(", "payload_b64": ")" +
                          util::crypto::Encode64(frame.SerializeAsString()) +
                          R"("})"));
  }
  // `session`: the trace id the reply names as its session; none when
  // empty.
  static asr_proto::Frame FinalReply(const std::string& text,
                                     uint32_t cost,
                                     int32_t backend_status,
                                     const std::string& session = "") {
    asr_proto::Frame frame;
    frame.set_uint32_type(asr_proto::FRAME_TYPE_DATA);
    asr_proto::FrameData* data = frame.mutable_msg_frame_data();
    data->set_bytes_data(text);
    data->set_uint32_codec_type(asr_proto::FRAME_REPLY_TYPE_FINAL);
    data->set_uint32_cost_ms(cost);
    data->set_int32_backend_status(backend_status);
    if (!session.empty())
      data->set_str_session_id(session);
    return frame;
  }
  static asr_proto::Frame EofReply(int32_t status,
                                   const std::string& errmsg,
                                   const std::string& session = "") {
    asr_proto::Frame frame;
    frame.set_uint32_type(asr_proto::FRAME_TYPE_EOF);
    frame.mutable_msg_frame_eof()->set_int32_status(status);
    frame.mutable_msg_frame_eof()->set_str_errmsg(errmsg);
    if (!session.empty())
      frame.mutable_msg_frame_eof()->set_str_session_id(session);
    return frame;
  }

  // What the service's recogniser does with the recognitions configured
  // from now on (keys of its "asr_plan" command, as JSON members).
  void Plan(const std::string& members) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "asr_plan")" +
                          (members.empty() ? "" : ", " + members) + "}"));
  }
  // The service's records of `event` ("asr_in", "asr_done", "asr_out").
  std::vector<base::json::JsonValue> Records(const std::string& event) const {
    std::vector<base::json::JsonValue> found;
    for (base::json::JsonValue& entry : peer_->Record()) {
      if (entry["event"].AsString() == event)
        found.push_back(std::move(entry));
    }
    return found;
  }
  // Waits until the service has finished `count` recognitions.
  bool RecognitionsDone(size_t count) const {
    return base::threading::test::WaitUntil(
        [&] { return Records("asr_done").size() >= count; }, kASRWaitMs);
  }

  // Waits until the client has sent `count` frames (echoed back).
  bool SentReaches(size_t count) const {
    return base::threading::test::WaitUntil(
        [&] { return tap_.Sent().size() >= count; }, kASRWaitMs);
  }

  static std::string UserDir() {
    return FromMain([] { return GetCurrentUserDirPath().value_or(""); });
  }
  static std::string DumpPath(const std::string& session_id) {
    return util::file::MakeChildDirPath(UserDir(), "audio_dump") + session_id +
           ".pcm";
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  const bool with_sound_;
  const bool tap_frames_;
  CallSoundForTest sound_;
  std::unique_ptr<VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  std::shared_ptr<base::threading::Looper> file_looper_;
  std::shared_ptr<ChannelController> channel_;
  FrameTap tap_;
  bool tapping_ = false;
};

}  // namespace kevda::av::test
