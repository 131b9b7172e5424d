// The speech-recognition handler on the real runtime and the library's real
// devices and stream: a 440 Hz tone played into the default microphone of a
// sound server of the case's own, the channel joined at the test voice
// service on 127.0.0.1, which echoes what the handler sends back on the
// reply stream (read there by a frame filter of the case) and sends the
// replies a case asks for; the time-outs on the manual clock.
#include "kevda/av/asr_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper_checker.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/asr_road_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace asr_handler_peer_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using base::threading::test::ManualClock;
using base::threading::test::WaitUntil;
using namespace test;  // NOLINT: the fixture

constexpr double kToneHz = 440;
constexpr size_t kChunkBytes = 640;

// What the delegate heard: "capture <id> <1|0>" lines, the results, the
// volume reports; on the main looper only.
class Recorder : public ASRDelegate {
 public:
  void OnMicCaptureStateChanged(const std::string& session_id,
                                bool started) override {
    Note("capture " + session_id + " " + (started ? "1" : "0"));
  }
  void OnMicVolume(const std::string& /*session_id*/,
                   double volume,
                   uint32_t max_energy) override {
    all_on_main = all_on_main && checker_.IsOnLooper();
    ++volumes;
    loudest = std::max(loudest, volume);
    max_energy_seen = std::max(max_energy_seen, max_energy);
  }
  void OnRecognitionResult(const std::string& session_id,
                           const char* json,
                           uint32_t length,
                           int32_t codec_type) override {
    JsonValue value;
    EXPECT_EQ(value.ParseFromJson(json, length), 0);
    results.push_back(value);
    Note("result " + session_id + " " + value["err"].AsString() + "/" +
         value["errmsg"].AsString() + " codec " + std::to_string(codec_type));
  }

  // The latest "result" line: the microphone's stop may be told after the
  // result, so it is not always the last line.
  std::string LastResultLine() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind("result ", 0) == 0)
        return *it;
    }
    return "";
  }

  std::vector<std::string> lines;
  std::vector<JsonValue> results;
  size_t volumes = 0;
  double loudest = 0;
  uint32_t max_energy_seen = 0;
  bool all_on_main = true;

 private:
  void Note(std::string line) {
    all_on_main = all_on_main && checker_.IsOnLooper();
    lines.push_back(std::move(line));
  }
  base::threading::LooperChecker checker_{"asr handler recorder"};
};

// The frames of one session as lines: "configure", "data <seq> <size>",
// "end <seq>".
std::vector<std::string> Lines(const std::vector<asr_proto::Frame>& frames) {
  std::vector<std::string> lines;
  for (const asr_proto::Frame& frame : frames) {
    if (frame.uint32_type() == asr_proto::FRAME_TYPE_CONFIGURE) {
      lines.push_back("configure");
      continue;
    }
    const asr_proto::FrameData& d = frame.msg_frame_data();
    lines.push_back(d.bytes_data().empty()
                        ? "end " + std::to_string(d.uint64_seq())
                        : "data " + std::to_string(d.uint64_seq()) + " " +
                              std::to_string(d.bytes_data().size()));
  }
  return lines;
}
// What a whole session of `chunks` audio frames looks like.
std::vector<std::string> SessionLines(size_t chunks) {
  std::vector<std::string> lines = {"configure"};
  for (size_t i = 0; i < chunks; ++i)
    lines.push_back("data " + std::to_string(i) + " " +
                    std::to_string(kChunkBytes));
  lines.push_back("end " + std::to_string(chunks));
  return lines;
}
class ASRHandlerPeerTest : public ASRRoadTest {
 protected:
  ASRHandlerPeerTest() : ASRHandlerPeerTest(/*tap=*/true) {}
  explicit ASRHandlerPeerTest(bool tap) : ASRRoadTest(/*sound=*/true, tap) {}

  void SetUp() override {
    ASRRoadTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(sound_.PlayIntoMicrophone(kToneHz));
  }

  void MakeObjects() override {
    handler_ = std::make_shared<ASRHandler>();
    handler_->SetDelegate(&recorder_);
  }
  void ReleaseObjects() override {
    EXPECT_TRUE(recorder_.all_on_main);
    if (handler_) {
      handler_->CancelASR("end of case");
      handler_->SetDelegate(nullptr);
    }
    handler_.reset();
  }

  static ASRSessionParam Param(const std::string& id, uint32_t timeout = 0) {
    ASRSessionParam p;
    p.user_id = "user-1";
    p.lorvid = "lorvid-1";
    p.session_id = id;
    p.app_version = "9.8.7";
    p.conversation_id = "conv-1";
    p.share_voice = true;
    p.sdk_version = 0;
    p.os_name = 'w';
    p.timeout = timeout;
    p.intermediate_interval = 200;
    return p;
  }
  bool Start(const std::string& id, uint32_t timeout = 0) {
    return FromMain([&] { return handler_->StartASR(Param(id, timeout), id); });
  }
  bool Stop(const std::string& id, bool by_self) {
    return FromMain([&] { return handler_->StopASR(id, by_self); });
  }
  void Cancel(const std::string& id) {
    OnMain([&] { handler_->CancelASR(id); });
  }
  ASRConnectState State() {
    return FromMain([&] { return handler_->connect_state(); });
  }
  size_t Cached() {
    return FromMain([&] { return handler_->cached_chunk_count(); });
  }
  size_t Results() {
    return FromMain([&] { return recorder_.results.size(); });
  }
  JsonValue LastResult() {
    return FromMain([&] {
      return recorder_.results.empty() ? JsonValue() : recorder_.results.back();
    });
  }
  bool ResultCount(size_t count) {
    return RunUntil([&] { return recorder_.results.size() >= count; });
  }
  // Waits until the session has sent its configure frame and `chunks`
  // audio frames.
  bool AudioFlows(size_t chunks) {
    return WaitUntil(
        [&] {
          const auto sent = tap_.Sent();
          return !sent.empty() && DataFrames(sent) >= chunks;
        },
        kASRWaitMs);
  }
  bool EndSent() {
    return WaitUntil([&] { return HasEnd(tap_.Sent()); }, kASRWaitMs);
  }
  // Holds the reply stream in a state the client takes for not running (or
  // lets it run again): the send stream cannot connect meanwhile. The wait
  // is for the line of this very update: the logger writes lines out late,
  // and any update line could be the stream's running one of the join.
  void HoldReplyStream(bool hold) {
    const std::string update =
        std::string(R"([stream handler] on recv stream update: {"type": 2, )"
                    R"("source": ")") +
        kASRReplyStream + R"(", "state": 1,)";
    const size_t before = log_.Count(update);
    ASSERT_TRUE(peer_->Ok(std::string(R"({"cmd": "state", "id": ")") +
                          kASRReplyStream + R"(", "state": )" +
                          (hold ? "1" : "2") + "}"));
    if (hold)
      ASSERT_TRUE(RunUntil([&] { return log_.Count(update) > before; }));
  }
  size_t Ends() const { return EndMarkers(tap_.Sent()); }
  std::vector<kevda::test::ReportedEvent> Reports() const {
    return EventsOf("asr_vosket_result");
  }

  std::shared_ptr<ASRHandler> handler_;
  Recorder recorder_;  // main looper
};

// The service's recogniser answers the session: it names the tone the
// microphone hears, or the digits spoken into it.
class ASRConversationTest : public ASRHandlerPeerTest {
 protected:
  ASRConversationTest() : ASRHandlerPeerTest(/*tap=*/false) {}

  // The frames with bytes the service has taken on the send stream: the
  // configure frames and the audio.
  size_t FramesTaken() const {
    size_t n = 0;
    for (const JsonValue& entry : Records("data")) {
      if (entry["direction"].AsString() == "in" &&
          entry["stream"].AsString() == kASRSendStream &&
          entry["length"].AsInteger() > 0)
        ++n;
    }
    return n;
  }
  bool TakesFrames(size_t count) const {
    return WaitUntil([&] { return FramesTaken() >= count; }, kASRWaitMs);
  }
  // A session whose configure frame and `frames` audio frames reached the
  // service, then stopped; its result.
  JsonValue Recognise(const std::string& id, size_t frames) {
    const size_t before = Results();
    const size_t taken = FramesTaken();
    EXPECT_TRUE(Start(id));
    EXPECT_TRUE(TakesFrames(taken + 1 + frames));
    EXPECT_TRUE(Stop(id, /*by_self=*/false));
    if (!ResultCount(before + 1)) {
      ADD_FAILURE() << "no result for " << id;
      // The session would stay under way and refuse the next start: it
      // ends here, so that the next one begins from an idle handler.
      Cancel(id);
      EXPECT_EQ(State(), ASRConnectState::kIdle);
      Settle();
      return JsonValue();
    }
    Settle();
    return LastResult();
  }
};

// A session from start to the server's answer: the configure frame once the
// stream runs, the microphone's audio as numbered PCM frames, the end marker
// after the stop; what the server answers ends it, and only a recognised
// session's recording is deleted.
TEST_F(ASRHandlerPeerTest, TheSessionEndsAsTheServerAnswers) {
  const struct {
    const char* what;
    const char* id;
    std::optional<asr_proto::Frame> reply;
    // Expected result: null when none.
    const char* err;
    const char* errmsg;
    const char* result;
    int64_t cost;
    int64_t backend_status;
    bool dump_kept;
    // The report's "MV503": the result's length in characters.
    const char* reported_length = "0";
  } rows[] = {
      {"final result", "u1_10", FinalReply("tone 440", 120, 5), "0", "",
       "tone 440", 120, 5, false, "8"},
      // Eleven characters in 17 bytes: the length counts characters.
      {"final result beyond ASCII", "u1_14",
       FinalReply("t\xC3\xB6ne 440 \xE2\x9C\x93\xF0\x9F\x8E\xB5", 7, 0), "0",
       "", "t\xC3\xB6ne 440 \xE2\x9C\x93\xF0\x9F\x8E\xB5", 7, 0, false, "11"},
      {"server status 101: heard nothing in time", "u1_11",
       EofReply(101, "no speech"), "103", "eof timeout", "", 0, 0, true},
      {"another server status", "u1_12", EofReply(7, "engine busy"), "7",
       "server eof error", "", 0, 0, true},
      {"status 0 ends nothing", "u1_13", EofReply(0, ""), nullptr, nullptr,
       nullptr, 0, 0, true},
      {"a session id without \"_\": the trace id begins with the user", "plain",
       EofReply(7, ""), "7", "server eof error", "", 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tap_.Clear();
    const size_t results_before = Results();
    const size_t reports_before = Reports().size();
    ASSERT_TRUE(Start(row.id));
    ASSERT_TRUE(AudioFlows(10));
    EXPECT_EQ(State(), ASRConnectState::kConnected);
    EXPECT_TRUE(Stop(row.id, /*by_self=*/false));
    ASSERT_TRUE(EndSent());
    Reply(*row.reply);
    if (row.err != nullptr) {
      ASSERT_TRUE(ResultCount(results_before + 1));
    } else {
      ASSERT_TRUE(RunUntil([&] {
        return log_.Count("[asr handler] on eof recv 0, session_id = " +
                          std::string(row.id)) == 1;
      }));
      EXPECT_EQ(State(), ASRConnectState::kConnected);
      // The cancel sends a marker of its own.
      Cancel(row.id);
      ASSERT_TRUE(WaitUntil([&] { return Ends() == 2; }, kASRWaitMs));
    }
    EXPECT_EQ(State(), ASRConnectState::kIdle);
    Settle();

    // What went out: every chunk the microphone gave, in order.
    const std::vector<asr_proto::Frame> sent = tap_.Sent();
    const size_t chunks = DataFrames(sent);
    std::vector<std::string> expected = SessionLines(chunks);
    if (row.err == nullptr)
      expected.push_back("end " + std::to_string(chunks + 1));
    EXPECT_EQ(Lines(sent), expected);
    const asr_proto::FrameConfigure& configure = sent[0].msg_frame_configure();
    const std::string prefix =
        std::string(row.id) == "plain" ? "user-1_" : "u1_";
    EXPECT_EQ(configure.str_session_id().rfind(prefix, 0), 0u)
        << configure.str_session_id();
    EXPECT_EQ(configure.str_usr_id(), "user-1");
    EXPECT_EQ(configure.str_conversation_id(), "conv-1");
    EXPECT_EQ(configure.str_app_version(), "9.8.7");
    EXPECT_EQ(configure.uint32_os_name(), 119u);
    EXPECT_TRUE(configure.bool_share_voice());
    EXPECT_TRUE(configure.has_uint64_sdk_version());

    // The recording is that audio, of the tone.
    const std::string dump = DumpPath(row.id);
    EXPECT_EQ(fs::exists(dump), row.dump_kept);
    if (row.dump_kept) {
      EXPECT_TRUE(SameBytes(FileBytes(dump), Audio(sent)));
      EXPECT_EQ(DumpStat(dump, "Samples read"),
                std::to_string(chunks * kChunkBytes / 2));
      EXPECT_NEAR(std::stod("0" + DumpStat(dump, "Rough   frequency")), kToneHz,
                  30);
    }

    if (row.err == nullptr) {
      // Ended by the cancel: nobody hears of it.
      EXPECT_EQ(Results(), results_before);
      EXPECT_EQ(Reports().size(), reports_before);
      continue;
    }
    const JsonValue result = LastResult();
    EXPECT_EQ(result["session_id"].AsString(), row.id);
    EXPECT_EQ(result["asr_trace_id"].AsString(), configure.str_session_id());
    EXPECT_EQ(result["result"].AsString(), row.result);
    EXPECT_EQ(result["err"].AsString(), row.err);
    EXPECT_EQ(result["errmsg"].AsString(), row.errmsg);
    EXPECT_EQ(result["role"].AsString(), "asr");
    EXPECT_EQ(result["stage"].AsInteger(), 1);
    EXPECT_EQ(result["cost"].AsInteger(), row.cost);
    EXPECT_EQ(result["backend_status"].AsInteger(), row.backend_status);
    EXPECT_EQ(FromMain([&] { return recorder_.LastResultLine(); }),
              std::string("result ") + row.id + " " + row.err + "/" +
                  row.errmsg + " codec 0");
    ASSERT_TRUE(
        RunUntil([&] { return Reports().size() == reports_before + 1; }));
    const auto report = Reports().back();
    EXPECT_EQ(report.params.at("MV501"), row.err);
    EXPECT_EQ(report.params.at("MV502"), row.errmsg);
    // Only the length: the words stay on the device.
    EXPECT_EQ(report.params.at("MV503"), row.reported_length);
    EXPECT_EQ(report.params.at("MV504"), "0");
  }
  // The microphone was heard: its capture and its level.
  OnMain([&] {
    EXPECT_GE(std::count(recorder_.lines.begin(), recorder_.lines.end(),
                         "capture u1_10 1"),
              1);
    EXPECT_GT(recorder_.volumes, 0u);
    EXPECT_GT(recorder_.loudest, 0.05);
    EXPECT_GT(recorder_.max_energy_seen, 5000u);
  });
}

// Stopped before its stream runs, a session keeps its audio and owes the
// end marker: once the stream runs, the configure frame goes first, then
// the kept chunks in the order they came, then the marker. What the
// microphone gives after the stop is dropped.
TEST_F(ASRHandlerPeerTest, AStopBeforeTheStreamRunsIsSentOnceItRuns) {
  HoldReplyStream(true);
  ASSERT_TRUE(Start("u1_20"));
  ASSERT_TRUE(RunUntil([&] { return handler_->cached_chunk_count() >= 15; }));
  EXPECT_TRUE(Stop("u1_20", /*by_self=*/false));
  const size_t kept = Cached();
  // Nothing sent yet.
  EXPECT_TRUE(tap_.Sent().empty());
  // What comes after the stop neither goes out nor into the cache.
  OnMain([&] {
    const std::string late(kChunkBytes, '\x11');
    handler_->OnOutputMediaframe("asr-audio-data-device", late.data(),
                                 kChunkBytes);
  });
  EXPECT_EQ(Cached(), kept);

  HoldReplyStream(false);
  ASSERT_TRUE(EndSent());
  const std::vector<asr_proto::Frame> sent = tap_.Sent();
  EXPECT_EQ(Lines(sent), SessionLines(kept));
  EXPECT_EQ(Cached(), 0u);
  EXPECT_EQ(log_.Count("[asr handler] stream connected, send cached data " +
                       std::to_string(kept)),
            1u);
  EXPECT_EQ(log_.Count("[asr handler] cached close message, send it"), 1u);

  Reply(EofReply(7, ""));
  ASSERT_TRUE(ResultCount(1));
  Settle();
  // The recording is what was sent, the late chunk not in it.
  EXPECT_TRUE(SameBytes(FileBytes(DumpPath("u1_20")), Audio(sent)));
}

// A stop of the session's owner starts the close time-out: without an
// answer the session ends with 103 "eof timeout" once it has passed. A
// session without a time-out waits for the server or a cancel.
TEST_F(ASRHandlerPeerTest, WithoutAnAnswerTheCloseTimeOutEndsTheSession) {
  ManualClock clock;
  ASSERT_TRUE(Start("u1_30", 5000));
  ASSERT_TRUE(AudioFlows(5));
  EXPECT_TRUE(Stop("u1_30", /*by_self=*/true));
  ASSERT_TRUE(EndSent());
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(Results(), 0u);
  EXPECT_EQ(State(), ASRConnectState::kConnected);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(ResultCount(1));
  EXPECT_EQ(LastResult()["err"].AsInteger(), 103);
  EXPECT_EQ(LastResult()["errmsg"].AsString(), "eof timeout");
  EXPECT_EQ(State(), ASRConnectState::kIdle);
  EXPECT_EQ(log_.Count("[asr handler] close timeout"), 1u);
  ASSERT_TRUE(RunUntil([&] { return Reports().size() == 1; }));

  tap_.Clear();
  ASSERT_TRUE(Start("u1_31", 0));
  ASSERT_TRUE(AudioFlows(5));
  EXPECT_TRUE(Stop("u1_31", /*by_self=*/true));
  clock.Advance(std::chrono::milliseconds(60000));
  EXPECT_EQ(Results(), 1u);
  EXPECT_EQ(State(), ASRConnectState::kConnected);
  Cancel("u1_31");
  EXPECT_EQ(State(), ASRConnectState::kIdle);
  EXPECT_EQ(Results(), 1u);
}

// A stream that never runs (the voice service does not answer) ends its
// session at the stream's own connect time-out, as the close time-out
// would: the result 103 "eof timeout", the quality event, the microphone
// off. Until then the kept audio stops at 60 s, with one line.
TEST_F(ASRHandlerPeerTest, AStreamThatNeverRunsEndsTheSession) {
  ManualClock clock;
  HoldReplyStream(true);
  ASSERT_TRUE(Start("u1_40"));
  ASSERT_TRUE(RunUntil([&] { return handler_->cached_chunk_count() >= 5; }));
  // Far more audio than 60 s while still connecting.
  const size_t cap = ASRHandler::kMaxCachedBytes / kChunkBytes;
  OnMain([&] {
    const std::string chunk(kChunkBytes, '\x22');
    for (size_t i = 0; i < cap + 100; ++i) {
      handler_->OnOutputMediaframe("asr-audio-data-device", chunk.data(),
                                   kChunkBytes);
    }
  });
  EXPECT_EQ(Cached(), cap);
  EXPECT_EQ(log_.Count("[asr handler] stream not ready, cache full"), 1u);
  EXPECT_EQ(State(), ASRConnectState::kConnecting);

  clock.Advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(Results(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(ResultCount(1));
  EXPECT_EQ(LastResult()["err"].AsInteger(), 103);
  EXPECT_EQ(LastResult()["errmsg"].AsString(), "eof timeout");
  EXPECT_EQ(State(), ASRConnectState::kIdle);
  EXPECT_EQ(Cached(), 0u);
  ASSERT_TRUE(RunUntil([&] { return Reports().size() == 1; }));
  EXPECT_EQ(Reports()[0].params.at("MV501"), "103");
  // The microphone is off.
  EXPECT_GE(log_.Count("[mic device handler] preview mic = 0"), 1u);
  EXPECT_TRUE(tap_.Sent().empty());
}

// A cancel sends the end marker, also before the stream ran, and ends the
// session without a word to the delegate or the quality report; the next
// session numbers its frames from 0. Without a session it sends nothing.
TEST_F(ASRHandlerPeerTest, ACancelEndsTheSessionSilently) {
  const struct {
    const char* what;
    bool stream_held;
  } rows[] = {{"connected", false}, {"connecting", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tap_.Clear();
    if (row.stream_held)
      HoldReplyStream(true);
    ASSERT_TRUE(Start(std::string("u1_5") + std::to_string(&row - rows)));
    if (row.stream_held)
      ASSERT_TRUE(RunUntil([&] { return handler_->cached_chunk_count() > 0; }));
    else
      ASSERT_TRUE(AudioFlows(3));
    Cancel("u1_5");
    EXPECT_EQ(State(), ASRConnectState::kIdle);
    ASSERT_TRUE(EndSent());
    if (row.stream_held) {
      // Nothing but the marker went: the stream never ran.
      EXPECT_EQ(Lines(tap_.Sent()), std::vector<std::string>{"end 0"});
      HoldReplyStream(false);
    }
  }
  // The server's late answers find no session: still nothing heard.
  Reply(EofReply(7, "late"));
  Reply(FinalReply("tone 440", 1, 0));
  ASSERT_TRUE(RunUntil([&] {
    return log_.Count("[asr handler] no session, final message dropped") == 1;
  }));
  EXPECT_EQ(log_.Count("[asr handler] no session, eof dropped"), 1u);
  EXPECT_EQ(Results(), 0u);
  EXPECT_TRUE(Reports().empty());

  // Without a session a cancel sends nothing; the next session starts at 0.
  tap_.Clear();
  Cancel("none");
  ASSERT_TRUE(Start("u1_59"));
  ASSERT_TRUE(AudioFlows(2));
  const std::vector<asr_proto::Frame> sent = tap_.Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(Lines(sent)[0], "configure");
  EXPECT_EQ(Lines(sent)[1], "data 0 640");
}

// Replies name their session: after a cancel, the ended session's late
// reading and end frame reach the next session as lines in the log only,
// while that session's own reading is its result.
TEST_F(ASRHandlerPeerTest, ALateReplyOfAnEndedSessionIsDropped) {
  const auto trace_of_session = [&] {
    const std::vector<asr_proto::Frame> sent = tap_.Sent();
    return sent.empty() ? std::string()
                        : sent[0].msg_frame_configure().str_session_id();
  };
  tap_.Clear();
  ASSERT_TRUE(Start("u1_90"));
  ASSERT_TRUE(AudioFlows(3));
  const std::string ended = trace_of_session();
  ASSERT_FALSE(ended.empty());
  Cancel("u1_90");
  ASSERT_TRUE(EndSent());

  tap_.Clear();
  ASSERT_TRUE(Start("u1_91"));
  ASSERT_TRUE(AudioFlows(3));
  const std::string current = trace_of_session();
  ASSERT_NE(current, ended);
  Reply(FinalReply("late words", 5, 0, ended));
  Reply(EofReply(7, "late", ended));
  ASSERT_TRUE(RunUntil([&] {
    return log_.Count("[asr handler] eof of ended session " + ended +
                      " dropped") == 1;
  }));
  EXPECT_EQ(log_.Count("[asr handler] final message of ended session " + ended +
                       " dropped"),
            1u);
  EXPECT_EQ(Results(), 0u);
  EXPECT_EQ(State(), ASRConnectState::kConnected);

  EXPECT_TRUE(Stop("u1_91", /*by_self=*/false));
  ASSERT_TRUE(EndSent());
  Reply(FinalReply("tone 440", 9, 0, current));
  ASSERT_TRUE(ResultCount(1));
  EXPECT_EQ(LastResult()["session_id"].AsString(), "u1_91");
  EXPECT_EQ(LastResult()["asr_trace_id"].AsString(), current);
  EXPECT_EQ(LastResult()["result"].AsString(), "tone 440");
}

// A stop outside a session (the result came first) changes nothing: the
// next session's audio flows and it is not ended by a marker owed from
// before.
TEST_F(ASRHandlerPeerTest, AStopAfterTheResultLeavesTheNextSessionAlone) {
  ASSERT_TRUE(Start("u1_60"));
  ASSERT_TRUE(AudioFlows(3));
  Reply(FinalReply("tone 440", 10, 0));
  ASSERT_TRUE(ResultCount(1));
  EXPECT_FALSE(Stop("u1_60", /*by_self=*/true));
  EXPECT_EQ(log_.Count("[asr handler] no session to stop"), 1u);

  tap_.Clear();
  ASSERT_TRUE(Start("u1_61"));
  ASSERT_TRUE(AudioFlows(20));
  EXPECT_FALSE(HasEnd(tap_.Sent()));
  EXPECT_EQ(State(), ASRConnectState::kConnected);
}

// A retry sends the failed session's recording unchanged, cut in 640-byte
// frames numbered from 0, then the end marker; its final result deletes the
// recording, so that it cannot be retried again. A recording without audio
// ends the retry with 101.
TEST_F(ASRHandlerPeerTest, ARetrySendsTheRecordingUnchanged) {
  ASSERT_TRUE(Start("u1_70"));
  ASSERT_TRUE(AudioFlows(25));
  EXPECT_TRUE(Stop("u1_70", /*by_self=*/false));
  ASSERT_TRUE(EndSent());
  Reply(EofReply(7, ""));
  ASSERT_TRUE(ResultCount(1));
  Settle();
  const std::string dump = DumpPath("u1_70");
  const std::string recording = FileBytes(dump);
  ASSERT_GE(recording.size(), 25 * kChunkBytes);

  // Not while a session runs.
  tap_.Clear();
  ASSERT_TRUE(Start("u1_71"));
  EXPECT_FALSE(FromMain([&] { return handler_->RetryASR(Param("u1_70")); }));
  Cancel("u1_71");
  ASSERT_TRUE(EndSent());

  tap_.Clear();
  ManualClock clock;
  EXPECT_TRUE(
      FromMain([&] { return handler_->RetryASR(Param("u1_70", 5000)); }));
  ASSERT_TRUE(EndSent());
  const std::vector<asr_proto::Frame> sent = tap_.Sent();
  EXPECT_EQ(Lines(sent), SessionLines(recording.size() / kChunkBytes));
  EXPECT_TRUE(SameBytes(Audio(sent), recording));
  Reply(FinalReply("tone 440", 20, 0));
  ASSERT_TRUE(ResultCount(2));
  EXPECT_EQ(LastResult()["session_id"].AsString(), "u1_70");
  EXPECT_EQ(LastResult()["result"].AsString(), "tone 440");
  Settle();
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(FromMain([&] { return handler_->RetryASR(Param("u1_70")); }));
  EXPECT_GE(log_.Count("[asr handler] no input file"), 1u);

  // A retry cancelled before its upload ran sends none of it into the
  // session that follows, nor ends that one.
  tap_.Clear();
  ASSERT_TRUE(Start("u1_73"));
  ASSERT_TRUE(AudioFlows(3));
  EXPECT_TRUE(Stop("u1_73", false));
  ASSERT_TRUE(EndSent());
  Reply(EofReply(7, ""));
  ASSERT_TRUE(ResultCount(3));
  Settle();
  tap_.Clear();
  {
    base::threading::test::LooperHold hold(file_looper_);
    EXPECT_TRUE(
        FromMain([&] { return handler_->RetryASR(Param("u1_73", 5000)); }));
    ASSERT_TRUE(RunUntil([&] {
      return handler_->connect_state() == ASRConnectState::kConnected;
    }));
    Cancel("u1_73");
    ASSERT_TRUE(Start("u1_74"));
    ASSERT_TRUE(RunUntil([&] {
      return handler_->connect_state() == ASRConnectState::kConnected;
    }));
  }
  Settle();
  ASSERT_TRUE(AudioFlows(10));
  EXPECT_EQ(State(), ASRConnectState::kConnected);
  EXPECT_TRUE(Stop("u1_74", false));
  ASSERT_TRUE(WaitUntil([&] { return Ends() == 2; }, kASRWaitMs));
  Reply(EofReply(7, ""));
  ASSERT_TRUE(ResultCount(4));
  Settle();
  {
    std::vector<asr_proto::Frame> sent = tap_.Sent();
    ASSERT_GE(sent.size(), 3u);
    const std::vector<std::string> lines = Lines(sent);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{"configure", "end 0"}));
    // What follows is the new session alone: its own recording.
    sent.erase(sent.begin(), sent.begin() + 2);
    EXPECT_EQ(Lines(sent), SessionLines(DataFrames(sent)));
    EXPECT_TRUE(SameBytes(FileBytes(DumpPath("u1_74")), Audio(sent)));
  }

  // A recording that holds nothing.
  tap_.Clear();
  ASSERT_TRUE(Start("u1_72"));
  ASSERT_TRUE(AudioFlows(3));
  EXPECT_TRUE(Stop("u1_72", false));
  ASSERT_TRUE(EndSent());
  Reply(EofReply(7, ""));
  ASSERT_TRUE(ResultCount(5));
  Settle();
  std::ofstream(DumpPath("u1_72"), std::ios::trunc | std::ios::binary);
  tap_.Clear();
  EXPECT_TRUE(
      FromMain([&] { return handler_->RetryASR(Param("u1_72", 5000)); }));
  ASSERT_TRUE(ResultCount(6));
  EXPECT_EQ(LastResult()["err"].AsInteger(), 101);
  EXPECT_EQ(LastResult()["errmsg"].AsString(), "get input data failed");
  EXPECT_EQ(State(), ASRConnectState::kIdle);
}

// What the user said reaches the log at level 7 only; level 6 has its
// length.
TEST_F(ASRHandlerPeerTest, TheRecognisedTextIsLoggedAtLevelSevenOnly) {
  const std::string words = "my secret words";
  for (int level : {6, 7}) {
    SCOPED_TRACE(level);
    base::log::SetLogLevel(level);
    const std::string id = "u1_8" + std::to_string(level);
    ASSERT_TRUE(Start(id));
    ASSERT_TRUE(AudioFlows(2));
    Reply(FinalReply(words, 10, 0));
    ASSERT_TRUE(ResultCount(static_cast<size_t>(level - 5)));
    Settle();
    EXPECT_EQ(LastResult()["result"].AsString(), words);
    EXPECT_EQ(log_.Count("[asr handler] on final message recv, length = 15, "
                         "session_id = " +
                         id),
              1u);
    EXPECT_EQ(log_.Count("onrecv final message, seq = 0, data length = 15"),
              static_cast<size_t>(level - 5));
    EXPECT_EQ(log_.Count(words), level == 6 ? 0u : 4u);
  }
  base::log::SetLogLevel(7);
}

// The tone the microphone hears reaches the recogniser as the handler sends
// it, as PCM or as Opus at the configured bitrate: the configure frame has
// the seven fields and the trace id, the audio frames are numbered from 0 up
// to the end marker, the replies while audio flows are passed over and the
// final one is the session's result. Nothing of it is kept.
TEST_F(ASRConversationTest, TheToneInTheMicrophoneIsRecognised) {
  const struct {
    const char* what;
    bool opus;
    int64_t bitrate;  // 0: not configured
  } rows[] = {
      {"pcm", false, 0},
      {"opus at 64 kbit/s", true, 0},
      {"opus at 32 kbit/s", true, 32000},
  };
  Plan(R"("intermediate_ms": 300)");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    adapters_.config->Set("media.asr.opus_enc_switch", row.opus);
    if (row.bitrate != 0)
      adapters_.config->Set("media.asr.opus_enc_bitrate_integer", row.bitrate);
    const std::string id = "u1_9" + std::to_string(&row - rows);
    const size_t done = Records("asr_done").size();
    const size_t intermediates =
        log_.Count("[asr message manager] onrecv intermediate message");

    const JsonValue result = Recognise(id, 60);
    EXPECT_EQ(result["session_id"].AsString(), id);
    EXPECT_EQ(result["err"].AsInteger(), 0);
    EXPECT_EQ(result["result"].AsString(), "tone 440");
    EXPECT_EQ(FromMain([&] { return recorder_.LastResultLine(); }),
              "result " + id + " 0/ codec " + (row.opus ? "1" : "0"));
    EXPECT_FALSE(fs::exists(DumpPath(id)));

    ASSERT_TRUE(RecognitionsDone(done + 1));
    const JsonValue recognition = Records("asr_done").back();
    EXPECT_EQ(recognition["how"].AsString(), "marker");
    EXPECT_TRUE(recognition["in_order"].AsBoolean());
    EXPECT_EQ(recognition["first_seq"].AsInteger(), 0);
    EXPECT_EQ(recognition["gaps"].AsInteger(), 0);
    EXPECT_EQ(recognition["codec_faults"].AsInteger(), 0);
    EXPECT_EQ(recognition["before_configure"].AsInteger(), 0);
    // The audio frames, then the end marker.
    const int64_t opus = recognition["opus_frames"].AsInteger();
    const int64_t frames = recognition["pcm_frames"].AsInteger() + opus;
    EXPECT_GE(frames, 60);
    EXPECT_EQ(opus, row.opus ? frames : 0);
    EXPECT_EQ(recognition["last_seq"].AsInteger(), frames);
    EXPECT_EQ(recognition["audio_ms"].AsInteger(), frames * 20);
    EXPECT_TRUE(recognition["final"].AsBoolean());
    EXPECT_GE(recognition["intermediates"].AsInteger(), 1);
    EXPECT_GT(log_.Count("[asr message manager] onrecv intermediate message"),
              intermediates);

    const JsonValue configure = Records("asr_in").back();
    EXPECT_EQ(configure["type"].AsInteger(), 0);
    EXPECT_TRUE(configure["verdict"]["ok"].AsBoolean())
        << configure.ToCompactString();
    EXPECT_EQ(configure["verdict"]["values"]["session_id"].AsString(),
              result["asr_trace_id"].AsString());
    EXPECT_EQ(result["asr_trace_id"].AsString().rfind("u1_", 0), 0u);
  }
  EXPECT_EQ(log_.Count("[vomrex_opus_encode] open success, encoder_ = "), 2u);
  EXPECT_EQ(log_.Count("bitrate = 64000"), 1u);
  EXPECT_EQ(log_.Count("bitrate = 32000"), 1u);
}

// How the recogniser ends decides the result: its final reply with the cost
// and backend status it gives, or the status of its end frame; only a
// recognised session's recording goes.
TEST_F(ASRConversationTest, TheRecognisersEndDecidesTheResult) {
  const struct {
    const char* what;
    const char* plan;
    int64_t err;
    const char* errmsg;
    const char* result;
    int64_t cost;
    int64_t backend_status;
  } rows[] = {
      {"recognised", R"("cost_ms": 120, "backend_status": 5)", 0, "",
       "tone 440", 120, 5},
      {"heard nothing in time", R"("status": 101, "errmsg": "no speech")", 103,
       "eof timeout", "", 0, 0},
      {"another status", R"("status": 7, "errmsg": "engine busy")", 7,
       "server eof error", "", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Plan(row.plan);
    const std::string id = "u1_8" + std::to_string(&row - rows);
    const JsonValue result = Recognise(id, 25);
    EXPECT_EQ(result["err"].AsInteger(), row.err);
    EXPECT_EQ(result["errmsg"].AsString(), row.errmsg);
    EXPECT_EQ(result["result"].AsString(), row.result);
    EXPECT_EQ(result["cost"].AsInteger(), row.cost);
    EXPECT_EQ(result["backend_status"].AsInteger(), row.backend_status);
    EXPECT_EQ(fs::exists(DumpPath(id)), row.err != 0);
    ASSERT_TRUE(RunUntil([&] {
      return Reports().size() == static_cast<size_t>(&row - rows + 1);
    }));
    EXPECT_EQ(Reports().back().params.at("MV501"), std::to_string(row.err));
  }
}

// The channel's connection lost while the audio flows takes the service's
// recognition with it: the session ends with the time-out's result rather
// than wait for an answer the rejoined channel's session never gives, its
// recording is kept for a retry, and the next session is recognised.
TEST_F(ASRConversationTest, ASessionWhoseChannelIsLostEnds) {
  Plan("");
  const size_t taken = FramesTaken();
  const size_t done = Records("asr_done").size();
  ASSERT_TRUE(Start("u1_55"));
  ASSERT_TRUE(TakesFrames(taken + 1 + 10));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(ResultCount(1));
  EXPECT_EQ(LastResult()["session_id"].AsString(), "u1_55");
  EXPECT_EQ(LastResult()["err"].AsInteger(), kASREofTimeout);
  EXPECT_EQ(LastResult()["errmsg"].AsString(), "eof timeout");
  EXPECT_EQ(State(), ASRConnectState::kIdle);
  ASSERT_TRUE(RecognitionsDone(done + 1));
  EXPECT_EQ(Records("asr_done").back()["how"].AsString(), "stream ended");
  Settle();
  EXPECT_GE(FileBytes(DumpPath("u1_55")).size(), 10 * kChunkBytes);

  ASSERT_TRUE(RunUntil([&] { return channel_->IsChannelConnected(); }));
  const JsonValue result = Recognise("u1_56", 10);
  EXPECT_EQ(result["session_id"].AsString(), "u1_56");
  EXPECT_EQ(result["err"].AsInteger(), 0);
  EXPECT_EQ(result["result"].AsString(), "tone 440");
}

// A failed session's recording, retried with the microphone silent, is
// what the recogniser hears: the tone, in as many frames as the recording
// holds 640-byte chunks.
TEST_F(ASRConversationTest, ARetryIsRecognisedFromTheRecording) {
  Plan(R"("status": 7)");
  const JsonValue failed = Recognise("u1_77", 40);
  ASSERT_EQ(failed["err"].AsInteger(), 7);
  const std::string dump = DumpPath("u1_77");
  const size_t bytes = FileBytes(dump).size();
  ASSERT_GE(bytes, 40 * kChunkBytes);
  sound_.SilenceMicrophone();

  Plan("");
  const size_t done = Records("asr_done").size();
  // A retry must finish within its close time-out. On a busy machine the
  // stream's set-up, the upload and the service's recognition can take
  // longer than those 5 s of real time, so the time-out falls due on the
  // manual clock, which nothing here moves on.
  ManualClock clock;
  EXPECT_TRUE(
      FromMain([&] { return handler_->RetryASR(Param("u1_77", 5000)); }));
  ASSERT_TRUE(ResultCount(2));
  EXPECT_EQ(LastResult()["session_id"].AsString(), "u1_77");
  EXPECT_EQ(LastResult()["err"].AsInteger(), 0)
      << LastResult().ToCompactString();
  EXPECT_EQ(LastResult()["result"].AsString(), "tone 440");
  ASSERT_TRUE(RecognitionsDone(done + 1));
  const JsonValue recognition = Records("asr_done").back();
  EXPECT_EQ(recognition["pcm_frames"].AsInteger(),
            static_cast<int64_t>(bytes / kChunkBytes));
  EXPECT_TRUE(recognition["in_order"].AsBoolean());
  Settle();
  EXPECT_FALSE(fs::exists(dump));
}

// Digits spoken into the microphone are read by a real recogniser.
TEST_F(ASRConversationTest, SpokenDigitsAreRecognised) {
  sound_.SilenceMicrophone();
  Plan(R"("recogniser": "digits")");
  const size_t taken = FramesTaken();
  const size_t done = Records("asr_done").size();
  ASSERT_TRUE(Start("u1_60"));
  ASSERT_TRUE(TakesFrames(taken + 10));
  ASSERT_TRUE(sound_.SpeakIntoMicrophone("three one two"));
  // The session's recording (written as each chunk is sent) holds the
  // speech and then half a second of silence: the sound server hands the
  // last word on later than it was played on a busy machine.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string bytes = FileBytes(DumpPath("u1_60"));
        std::vector<int16_t> pcm(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
        constexpr size_t kTail = 8000;  // half a second at 16 kHz
        if (pcm.size() < 2 * kTail)
          return false;
        double loudest = 0;
        for (size_t at = 0; at + 320 <= pcm.size() - kTail; at += 320) {
          loudest = std::max(loudest,
                             vomrex::devices::test::Rms(pcm.data() + at, 320));
        }
        return loudest > 2000 &&
               vomrex::devices::test::Rms(pcm.data() + pcm.size() - kTail,
                                          kTail) < 200;
      },
      kASRWaitMs));
  // The recording holds what was handed to the send stream; the end marker
  // goes once the service has taken all of it (the configure frame and
  // every chunk), or the recogniser would miss the words still on the way.
  const std::string recording = FileBytes(DumpPath("u1_60"));
  const size_t sent = recording.size() / kChunkBytes;
  ASSERT_TRUE(TakesFrames(taken + 1 + sent));
  EXPECT_TRUE(Stop("u1_60", /*by_self=*/false));
  ASSERT_TRUE(ResultCount(1));
  EXPECT_EQ(LastResult()["err"].AsInteger(), 0);
  ASSERT_TRUE(RecognitionsDone(done + 1));
  // A wrong reading says what the service took and what the recording
  // held, a mark per chunk ('#' loud, '.' quiet): a word missing from the
  // recording was lost before the handler, one in it after; and whether
  // the sound server left holes in the capture (heard as silence).
  std::string marks;
  for (size_t at = 0; at + kChunkBytes <= recording.size(); at += kChunkBytes) {
    std::vector<int16_t> chunk(kChunkBytes / 2);
    std::memcpy(chunk.data(), recording.data() + at, kChunkBytes);
    marks += vomrex::devices::test::Rms(chunk.data(), chunk.size()) > 2000
                 ? '#'
                 : '.';
  }
  EXPECT_EQ(LastResult()["result"].AsString(), "three one two")
      << Records("asr_done").back().ToCompactString() << "\n"
      << marks << "\nholes in the capture: "
      << log_.Count("in the server's buffer, heard as silence");
}

}  // namespace
}  // namespace asr_handler_peer_test
}  // namespace kevda::av
