// "kCall"'s events and call data reports over the real media service: its
// call, audio and channel controllers, the stand-in's call road answering
// the channel's authorisation and the test voice service taking the join
// and the call's control stream on 127.0.0.1, with the main looper on a
// thread of its own. A live call gets its server messages from the voice
// service; what no controller can be brought to say on cue is said to the
// model on the main looper, as the controllers say it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/threading/looper_checker.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/av/media_records.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/models/call/call_data_report_manager.h"
#include "quenmark/models/call/call_voice_events.h"
#include "quenmark/models/call/call_voice_events_for_test.h"
#include "util/crypto/crypto.h"
#include "util/networkinfo/network_info.h"

namespace tv {
// Named: the unity build puts several test files into one unit.
namespace call_biz_model_events_test {
namespace {

using base::variant::Variant;

constexpr uint64_t kToken = 77;
constexpr unsigned kLastEvent = 18;

Variant Json(const std::string& text) {
  return base::json::JsonStrToVariant(text);
}
std::string Text(const Variant& value) {
  return base::json::VariantToJsonStr(value);
}

// One event as a subscriber saw it.
struct Fired {
  unsigned event;
  bool has_payload;
  Variant payload;
  bool on_main;
};

// A server command of the call `session`.
std::string ServerCommand(const std::string& intent,
                          const std::string& session,
                          const std::string& extra = "") {
  return R"({"intent":")" + intent + R"(","data":{"sessionId":")" + session +
         R"(","seq":"1","cmdId":1)" + extra + "}}";
}

constexpr char kAudioStream[] = "ai-audio-stream";

std::atomic<int64_t> g_volume_now{0};
int64_t VolumeNow() {
  return g_volume_now.load();
}

class CallEventsTest : public kevda::test::MediaServiceTest {
 protected:
  void SetUp() override {
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    Service();
    OnMain([&] {
      model_ = std::make_shared<CallBizModel>();
      model_->SetType("kCall");
      model_->Init();
      for (unsigned event = 0; event <= kLastEvent; ++event) {
        model_->Subscribe(event, kToken, [this, event](const Variant* p) {
          fired_.push_back(
              {event, p != nullptr, p ? *p : Variant(), checker_.IsOnLooper()});
        });
      }
    });
  }

  void TearDown() override {
    SetCallVolumeLogClockForTest(nullptr);
    OnMain([&] {
      if (model_)
        model_->UnInit();
      model_.reset();
    });
    MediaServiceTest::TearDown();
  }

  // A method of the model on the main looper, as the exports call it.
  bool Call(int method, const std::string& json, Variant* result = nullptr) {
    const Variant args = json.empty() ? Variant() : Json(json);
    return FromMain([&] {
      return model_->Call(method, json.empty() ? nullptr : &args, result);
    });
  }
  // A controller's report, made on the main looper.
  void Tell(const std::function<void(CallBizModel&)>& report) {
    OnMain([&] { report(*model_); });
  }

  std::vector<Fired> TakeFired() {
    return FromMain([&] { return std::exchange(fired_, {}); });
  }
  // The same, keeping only the events of `events`: a live call's audio
  // reports its levels and devices all the time.
  std::vector<Fired> TakeFired(const std::set<unsigned>& events) {
    std::vector<Fired> out;
    for (Fired& f : TakeFired()) {
      if (events.count(f.event) != 0)
        out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<unsigned> Numbers(const std::vector<Fired>& fired) const {
    std::vector<unsigned> out;
    for (const Fired& f : fired)
      out.push_back(f.event);
    return out;
  }
  // The payloads of `event` so far, without taking them.
  std::vector<Variant> PayloadsOf(unsigned event) {
    return FromMain([&] {
      std::vector<Variant> out;
      for (const Fired& f : fired_) {
        if (f.event == event)
          out.push_back(f.payload);
      }
      return out;
    });
  }
  bool FiredReaches(unsigned event, size_t count) {
    return RunUntil([&] {
      return static_cast<size_t>(std::count_if(
                 fired_.begin(), fired_.end(),
                 [&](const Fired& f) { return f.event == event; })) >= count;
    });
  }
  // The level letters of the log lines holding `needle`.
  std::string LevelsOf(const std::string& needle) const {
    const std::string text = log_.Text();
    std::string letters;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      const size_t line = text.rfind('\n', pos);
      letters += text[line == std::string::npos ? 1 : line + 2];
    }
    return letters;
  }

  // Signed in, joined, the call context made and the call connected as the
  // page does it: InitContext, SetReportConnectInfo, Connect.
  void Connected() {
    SetConfig();
    SignIn("user-1", "token-1");
    ASSERT_TRUE(JoinedTimes(1));
    ASSERT_TRUE(Call(0, "{}"));
    ASSERT_TRUE(Call(29, R"({"trace_id": ")" + trace_ +
                             R"(", "fetch_call_config_cost": 12,
                                "begin_time": 0, "from_connect": true,
                                "error_code": 0})"));
    ASSERT_TRUE(Call(1, R"({"trace_id": ")" + trace_ + R"(",
        "agent_id": "agent-1", "tone_id": "tone-1", "tone_source": 1,
        "voice_call_id": "vc-1", "voice_share": 0, "is_temporary": 0,
        "voice_interrupt": "1"})"));
    ASSERT_TRUE(LogReaches("status changed, status = 2", 1));
    // The call's audio stream runs once the voice service says it runs,
    // which it does at the stream's first packet. The machine has no sound
    // devices to send one, so the service is told to say it, after it has
    // answered what the client said of the stream (its announcement and
    // its enable, each with "starting"): said before, the running state
    // would be overtaken by those answers and the call fall back to
    // connecting. The service keeps the state as its own: an enable that
    // reaches it later is answered with it, not with "starting".
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return AudioStreamAnswered(); }, 20000));
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "state", "own": true, "id": ")" +
                           std::string(kAudioStream) + R"(", "state": 2})"));
    ASSERT_TRUE(RunUntil([&] {
      return std::any_of(fired_.begin(), fired_.end(), [](const Fired& f) {
        return f.event == 2 && f.payload.GetInt32("status") == 2;
      });
    })) << log_.Text();
  }
  // The voice service has had the client's enable of the audio stream and
  // has answered the last announcement or enable of that stream (its
  // statistics go unanswered).
  bool AudioStreamAnswered() const {
    bool enabled = false;
    bool answered = false;
    for (const base::json::JsonValue& entry : voice_->Entries("message")) {
      if (entry["message"]["id"].AsString() != kAudioStream)
        continue;
      const std::string op = entry["op"].AsString();
      if (entry["direction"].AsString() == "in") {
        if (op == "stream.add" || op == "stream.enable") {
          enabled = enabled || op == "stream.enable";
          answered = false;
        }
      } else if (op == "stream.state") {
        answered = true;
      }
    }
    return enabled && answered;
  }
  // The voice service sends `data` as a call-control frame's data.
  void ServerSendsData(const std::string& data) {
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_message", "data_b64": ")" +
                           util::crypto::Encode64(data) + "\"}"));
  }
  void ServerSends(const std::string& json) {
    ServerSendsData(kevda::BuildCallCommandFrame(json));
  }

  // Records of the reports outlive a case: each run has its own trace.
  static inline std::atomic<int> runs_{0};
  const std::string trace_ = "trace-live-" + std::to_string(++runs_);
  std::shared_ptr<CallBizModel> model_;
  const base::threading::LooperChecker checker_{"call events test"};
  // Main looper.
  std::vector<Fired> fired_;
};

// --- A live call ---

// The connect as the page makes it: status 1, then 2 once the call and its
// audio stream are up, and the connect-quality report once, with its keys.
TEST_F(CallEventsTest, AConnectReportsItsQualityOnce) {
  Connected();
  const std::vector<Variant> statuses = PayloadsOf(2);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().GetInt32("status"), 2);
  const std::vector<kevda::test::ReportedEvent> reports =
      EventsOf("call_connect_quality");
  ASSERT_EQ(reports.size(), 1u);
  const auto& params = reports[0].params;
  EXPECT_EQ(params.size(), 15u);
  EXPECT_EQ(params.at("MV510"), trace_);
  EXPECT_EQ(params.at("MV501"), "0");
  EXPECT_EQ(params.at("MV516"), "1");
  EXPECT_EQ(params.at("MV518"), "12");
  // The long connection of this build has never been up.
  EXPECT_EQ(params.at("MV508"), "-1");
  EXPECT_EQ(params.count("MV514"), 0u);
  // A refresh with nothing changed sends nothing more and fires no event 2.
  TakeFired();
  Tell([](CallBizModel& m) { m.OnAudioStreamStateChange(2, 0); });
  EXPECT_EQ(Numbers(TakeFired({2, 5, 16})), std::vector<unsigned>{});
  EXPECT_EQ(EventsOf("call_connect_quality").size(), 1u);
}

// Each server message of the call reaches the page as event 0 without its
// frame head and, for an intent the controller knows, as event 12 with its
// voice event type; types 7 to 9 are reported as intent exceptions. A
// message of another call, or one that is no single frame, fires nothing.
TEST_F(CallEventsTest, ServerMessagesOfTheCallReachThePage) {
  Connected();
  TakeFired();
  struct Case {
    const char* what;
    std::string data;    // the control frame as sent
    std::string text;    // event 0's "data"; empty: no event 0
    int32_t voice_type;  // event 12's "type"; -1: no event 12
    bool reported;
  };
  std::vector<Case> cases;
  for (const CallIntentEntry& entry : kCallIntentTable) {
    if (entry.intent_type == kCallVoiceCallEndIntentType)
      continue;  // ends the turn; its own case below
    const std::string json =
        ServerCommand(entry.intent, trace_, R"(,"code":3,"reason":"why")");
    cases.push_back({entry.intent, kevda::BuildCallCommandFrame(json), json,
                     static_cast<int32_t>(entry.voice_event_type),
                     entry.reported});
  }
  const std::string end = ServerCommand("voiceCallEnd", trace_);
  cases.push_back({"voiceCallEnd", kevda::BuildCallCommandFrame(end), end,
                   static_cast<int32_t>(CallVoiceEventType::kVoiceCallEnd),
                   false});
  const std::string other = ServerCommand("vadStart", "trace-other");
  cases.push_back(
      {"another call", kevda::BuildCallCommandFrame(other), "", -1, false});
  const std::string bare = ServerCommand("vadEnd", trace_);
  std::string wrong_tag = kevda::BuildCallCommandFrame(bare);
  wrong_tag[0] = 'X';
  std::string long_field = kevda::BuildCallCommandFrame(bare);
  long_field[7] = static_cast<char>(long_field[7] + 1);
  cases.push_back({"not ARTC", wrong_tag, "", -1, false});
  cases.push_back({"length mismatch", long_field, "", -1, false});
  cases.push_back({"bare JSON, no frame", bare, "", -1, false});

  // A marker after each case: what the case fired has arrived with it.
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t exceptions = EventsOf("call_intent_exception").size();
    ServerSendsData(c.data);
    ++marker;
    const std::string mark = ServerCommand(
        "vadEnd", trace_, R"(,"marker":)" + std::to_string(marker));
    ServerSends(mark);
    ASSERT_TRUE(RunUntil([&] {
      return std::any_of(fired_.begin(), fired_.end(), [&](const Fired& f) {
        return f.event == 0 && f.payload.GetString("data") == mark;
      });
    }));
    std::vector<Fired> fired = TakeFired({0, 1, 2, 5, 12});
    // The marker's own two events.
    ASSERT_GE(fired.size(), 2u);
    fired.resize(fired.size() - 2);
    std::vector<unsigned> expected;
    if (!c.text.empty())
      expected.push_back(0);
    if (c.voice_type >= 0)
      expected.push_back(12);
    EXPECT_EQ(Numbers(fired), expected);
    for (const Fired& f : fired) {
      if (f.event == 0) {
        EXPECT_EQ(f.payload.GetString("data"), c.text);
      } else if (f.event == 12) {
        EXPECT_EQ(f.payload.GetInt32("type"), c.voice_type);
        EXPECT_EQ(f.payload.GetString("sessionId"), trace_);
      }
    }
    const std::vector<kevda::test::ReportedEvent> reported =
        EventsOf("call_intent_exception");
    ASSERT_EQ(reported.size(), exceptions + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(reported.back().params.size(), 6u);
      EXPECT_EQ(reported.back().params.at("MV502"), trace_);
      EXPECT_EQ(reported.back().params.at("MV503"),
                std::to_string(c.voice_type));
      EXPECT_EQ(reported.back().params.at("MV504"), "3");
      EXPECT_EQ(reported.back().params.at("MV505"), "why");
    }
  }
  // The refused frames and the other call were logged as failures.
  // The wrong tag, and the bare JSON whose first bytes are no tag either.
  EXPECT_EQ(LevelsOf("server message receive, drop: not ARTC"), "EE");
  EXPECT_EQ(LevelsOf("server message receive, drop: length mismatch"), "E");
  EXPECT_EQ(LevelsOf("server message receive, but session id not match"), "E");
  // The call's words: intent and length at level 6, the text at level 7.
  EXPECT_EQ(LevelsOf("server message receive, intent = vadStart, length = "),
            "I");
  EXPECT_EQ(LevelsOf("server message receive, content = " +
                     ServerCommand("vadStart", trace_,
                                   R"(,"code":3,"reason":"why")")),
            "D");
}

// The service ends the call and goes on talking: its messages reach
// neither the call handler's delegate nor the page, also one that was
// already on its way to the model.
TEST_F(CallEventsTest, MessagesAfterTheCallEndedReachNoOne) {
  Connected();
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_end", "status": 7})"));
  ASSERT_TRUE(RunUntil([&] {
    return std::any_of(fired_.begin(), fired_.end(), [](const Fired& f) {
      return f.event == 2 && f.payload.GetInt32("status") == 0;
    });
  })) << log_.Text();
  TakeFired();
  for (int i = 0; i < 5; ++i)
    ServerSends(ServerCommand("vadStart", trace_));
  ASSERT_TRUE(
      LogReaches("[call_handler] server command while disconnected", 5));
  const std::string late =
      kevda::BuildCallCommandFrame(ServerCommand("vadEnd", trace_));
  Tell([late](CallBizModel& m) { m.OnServerMessageReceive(late); });
  RunMain();
  EXPECT_EQ(Numbers(TakeFired({0, 12})), std::vector<unsigned>{});
  EXPECT_TRUE(LogReaches("server message receive, no call under way", 1));
}

// The service ends the call and goes on with the call's streams and its
// reply stream: updates that bring the streams' transport up again and
// frames of every kind reach neither the page nor the call's status.
TEST_F(CallEventsTest, StreamsAndFramesAfterTheCallEndedReachNoOne) {
  Connected();
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_end", "status": 7})"));
  ASSERT_TRUE(RunUntil([&] {
    return std::any_of(fired_.begin(), fired_.end(), [](const Fired& f) {
      return f.event == 2 && f.payload.GetInt32("status") == 0;
    });
  })) << log_.Text();
  TakeFired();
  // Stopped and running again: a transport that comes up anew.
  for (const char* stream : {kAudioStream, "ai-ctrl-stream"}) {
    for (const char* state : {"3", "2"}) {
      ASSERT_TRUE(voice_->Ok(std::string(R"({"cmd": "state", "id": ")") +
                             stream + R"(", "state": )" + state + "}"));
    }
  }
  for (const char* frame :
       {R"({"cmd": "ctrl_hello"})", R"({"cmd": "ctrl_frame", "type": 5})",
        R"({"cmd": "ctrl_end", "status": 7})",
        R"({"cmd": "ctrl_configure_ok"})"}) {
    ASSERT_TRUE(voice_->Ok(frame)) << frame;
  }
  ServerSends(ServerCommand("vadStart", trace_));
  ASSERT_TRUE(
      LogReaches("[call_handler] server command while disconnected", 1));
  // The two transports that came up again reached the model.
  const bool dropped_both =
      LogReaches("vosket trans state after the call ended", 2);
  RunMain();
  EXPECT_EQ(Numbers(TakeFired({0, 1, 2, 5, 8, 12, 16, 17, 18})),
            std::vector<unsigned>{});
  EXPECT_TRUE(dropped_both);
  EXPECT_EQ(LevelsOf("vosket trans state after the call ended")
                .find_first_not_of('D'),
            std::string::npos);
  // Each of the service's frames was dropped; a configure-ok of the call's
  // own second configure may come late and be one more.
  const auto dropped = [&](const char* type) {
    return log_.Count(
        std::string("[call_handler] server frame while disconnected, "
                    "dropped, type = ") +
        type);
  };
  EXPECT_EQ(dropped("5"), 1u);
  EXPECT_EQ(dropped("2"), 1u);
  EXPECT_GE(dropped("9"), 1u);
  EXPECT_EQ(
      FromMain([&] { return Service()->GetCallController()->GetCallStatus(); }),
      0);
}

// What the client sends reaches the page as event 1 without its frame head.
TEST_F(CallEventsTest, SentMessagesReachThePageWithoutTheirHead) {
  Connected();
  TakeFired();
  ASSERT_TRUE(Call(3, R"({"data": "{\"intent\":\"hello\"}"})"));
  const std::vector<Fired> fired = TakeFired({0, 1, 12});
  ASSERT_EQ(Numbers(fired), std::vector<unsigned>{1});
  EXPECT_EQ(fired[0].payload.GetString("data"), R"({"intent":"hello"})");
  EXPECT_EQ(LevelsOf("server message send, intent = hello, length = 18"), "I");
  EXPECT_EQ(LevelsOf(R"(server message send, content = {"intent":"hello"})"),
            "D");
}

// An audio-send transport loss during the call: event 18, a forced event
// 2 with status 0, the error pair 1/101 and its report; the call's end
// then sends the call info and the summary that counted it.
TEST_F(CallEventsTest, ATransportLossAndTheEndAreReported) {
  Connected();
  TakeFired();
  kevda::CallVosketTransState lost;
  lost.type = 1;
  lost.id = "ai-audio-stream";
  lost.connected = false;
  lost.err_code = 7;
  Tell([&](CallBizModel& m) { m.OnVosketTransState(lost); });
  std::vector<Fired> fired = TakeFired({2, 5, 16, 18});
  ASSERT_EQ(Numbers(fired), (std::vector<unsigned>{18, 2}));
  EXPECT_EQ(fired[0].payload, Json(R"({"type": 1, "connected": false})"));
  EXPECT_EQ(fired[1].payload, Json(R"({"status": 0})"))
      << Text(fired[1].payload);
  Variant error;
  ASSERT_TRUE(Call(18, "", &error));
  EXPECT_EQ(error, Json(R"({"type": 1, "code": 101})")) << Text(error);
  const auto send = EventsOf("call_audio_send_vosket_error");
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0].params.size(), 9u);
  EXPECT_EQ(send[0].params.at("MV501"), trace_);

  ASSERT_TRUE(Call(2, R"({"need_fire_event": true})"));
  ASSERT_TRUE(RunUntil([&] { return !EventsOf("call_info").empty(); }));
  const auto info = EventsOf("call_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].params.size(), 4u);
  EXPECT_EQ(info[0].params.at("MV501"), trace_);
  const auto summary = EventsOf("call_vosket_error_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].params.at("MV501"), trace_);
  EXPECT_EQ(summary[0].params.at("MV502"), "1");
  // The connect's report went out when the call connected, and only then.
  EXPECT_EQ(EventsOf("call_connect_quality").size(), 1u);
}

// The call ends while the server keeps talking, and the model goes the way
// the provider lets it go at shut-down, without UnInit: nothing reaches
// it afterwards (under ASan a late delegate call is a use after free).
TEST_F(CallEventsTest, ACallEndedWhileEventsArrive) {
  Connected();
  for (int i = 0; i < 20; ++i)
    ServerSends(ServerCommand("vadStart", trace_));
  OnMain([&] {
    model_->Call(2, nullptr, nullptr);
    model_.reset();
  });
  for (int i = 0; i < 20; ++i)
    ServerSends(ServerCommand("vadEnd", trace_));
  // What the engine still hands the controller runs on the main looper
  // after this.
  RunMain();
  // The controllers are still there and answer.
  kevda::MediaService* media = Service();
  EXPECT_EQ(
      FromMain([&] { return media->GetCallController()->GetCallStatus(); }), 0);
}

// --- Reports the controllers give on their own; said on the main looper ---

// A connect that fails before it connected sends the connect-quality
// report with the error, once, and leaves the error pair 4/200.
TEST_F(CallEventsTest, AFailedConnectReportsTheError) {
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));
  // No hello: the call stays connecting until the service ends it.
  ASSERT_TRUE(
      voice_->Ok(R"({"cmd": "ctrl_options", "hello_on_enable": false})"));
  ASSERT_TRUE(Call(0, "{}"));
  ASSERT_TRUE(Call(29, R"({"trace_id": ")" + trace_ + R"("})"));
  ASSERT_TRUE(Call(1, R"({"trace_id": ")" + trace_ + R"(", "agent_id": "a",
      "tone_id": "t", "tone_source": 1, "voice_call_id": "v",
      "voice_share": 0, "is_temporary": 0, "voice_interrupt": "0"})"));
  ASSERT_TRUE(LogReaches("status changed, status = 1", 1));
  // The end goes on the service's reply stream: sent before the call hears
  // that stream run, it would find nobody listening.
  ASSERT_TRUE(LogReaches("[call_handler] on recv stream update", 1));
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "ctrl_end", "status": 7})"));
  ASSERT_TRUE(LogReaches("status changed, status = 0", 1)) << log_.Text();
  RunMain();
  const auto reports = EventsOf("call_connect_quality");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.size(), 15u);
  EXPECT_EQ(reports[0].params.at("MV501"), "4");
  EXPECT_NE(reports[0].params.at("MV502"), "0");
  EXPECT_EQ(reports[0].params.at("MV510"), trace_);
  EXPECT_EQ(reports[0].params.at("MV511"), "0");
  Variant error;
  ASSERT_TRUE(Call(18, "", &error));
  EXPECT_EQ(error, Json(R"({"type": 4, "code": 200})"));
  // A later failure of the same call finds no record.
  Tell([](CallBizModel& m) { m.OnConnectStatusChange(0, -4); });
  EXPECT_EQ(EventsOf("call_connect_quality").size(), 1u);
  // Call info and the summary belong to a call whose control channel came
  // up. Here it may (its streams can run before the service's end arrives),
  // or may not: the reports exactly when it did. Call info goes once, its
  // record with it; the summary's record stays for a reconnect of the same
  // call to count on, so the later failure sends the summary again.
  const size_t came_up = log_.Count("status changed, status = 2");
  ASSERT_LE(came_up, 1u);
  EXPECT_EQ(EventsOf("call_info").size(), came_up);
  EXPECT_EQ(EventsOf("call_vosket_error_summary").size(), 2 * came_up);
}

// The model's events for the reports no controller gives on cue.
struct DelegateCase {
  const char* what;
  std::function<void(CallBizModel&)> report;
  // Event numbers with their payloads as JSON ("null": none).
  std::vector<std::pair<unsigned, const char*>> fired;
};

TEST_F(CallEventsTest, DelegateReportsFireTheirEvents) {
  const DelegateCase cases[] = {
      {"call error without a code",
       [](CallBizModel& m) { m.OnCallError(2, 0, 7, "x"); },
       {{5, R"({"type": 2, "code": 0, "msg": "x"})"}}},
      {"mic on",
       [](CallBizModel& m) { m.OnAudioMicStateUpdate(true); },
       {{3, R"({"on": true})"}}},
      {"speaker off",
       [](CallBizModel& m) { m.OnAudioSpeakerStateUpdate("spk", false); },
       {{4, R"({"source": "spk", "on": false})"}}},
      {"mic volume",
       [](CallBizModel& m) { m.OnMicVolumeUpdate(12); },
       {{6, R"({"volume": 12})"}}},
      {"stream volume",
       [](CallBizModel& m) { m.OnAudioVolumeUpdate("ai", 35); },
       {{7, R"({"volume": 35})"}}},
      // A change of the video state goes to the call as its command, which
      // the page sees sent; the same state again sends nothing.
      {"video on",
       [](CallBizModel& m) { m.OnVideoStateUpdate(2, 0); },
       {{8, R"({"state": 2, "error_code": 0})"}, {1, "*videoStart"}}},
      {"video on again",
       [](CallBizModel& m) { m.OnVideoStateUpdate(2, 0); },
       {{8, R"({"state": 2, "error_code": 0})"}}},
      {"video failed",
       [](CallBizModel& m) { m.OnVideoStateUpdate(0, 9); },
       {{8, R"({"state": 0, "error_code": 9})"}, {1, "*videoEnd"}}},
      {"camera preview",
       [](CallBizModel& m) { m.OnPreviewCamera("cam-1", true); },
       {{9, R"({"source": "cam-1", "on": true})"}}},
      {"camera selected",
       [](CallBizModel& m) { m.OnSelectedCameraUpdate("cam-2"); },
       {{10, R"({"camera_id": "cam-2"})"}}},
      {"intent with its data",
       [](CallBizModel& m) { m.OnCallIntent(5, Json(R"({"code": 1})")); },
       {{12, R"({"code": 1, "type": 6})"}}},
      {"unknown intent",
       [](CallBizModel& m) { m.OnCallIntent(12, Json("{}")); },
       {{12, R"({"type": 0})"}}},
      {"hello, nobody holds the start",
       [](CallBizModel& m) { m.OnServerHello(); },
       {{17, "{}"}}},
      {"transport of no stream",
       [](CallBizModel& m) {
         kevda::CallVosketTransState state;
         state.type = -1;
         m.OnVosketTransState(state);
       },
       {}},
      {"control transport",
       [](CallBizModel& m) {
         kevda::CallVosketTransState state;
         state.type = 0;
         state.connected = true;
         m.OnVosketTransState(state);
       },
       {{18, R"({"type": 0, "connected": true})"}}},
      {"audio-send transport up: a forced status",
       [](CallBizModel& m) {
         kevda::CallVosketTransState state;
         state.type = 1;
         state.connected = true;
         m.OnVosketTransState(state);
       },
       {{18, R"({"type": 1, "connected": true})"}, {2, R"({"status": 0})"}}},
      {"disconnected",
       [](CallBizModel& m) { m.OnConnectStatusChange(0, 0); },
       {{16, "null"}}},
      // A connect that waited for the channel in vain never reported
      // connecting: its error is told though the status stays the same, so
      // that the page can offer the call again.
      {"a failure while disconnected",
       [](CallBizModel& m) { m.OnConnectStatusChange(0, -4); },
       {{2, R"({"status": 0})"}, {16, "null"}}},
      {"the same failure again",
       [](CallBizModel& m) { m.OnConnectStatusChange(0, -4); },
       {{16, "null"}}},
      {"self network",
       [](CallBizModel& m) { m.OnSelfNetworkInfo(true, 3); },
       {}},
  };
  for (const DelegateCase& c : cases) {
    SCOPED_TRACE(c.what);
    TakeFired();
    Tell(c.report);
    const std::vector<Fired> fired = TakeFired();
    ASSERT_EQ(fired.size(), c.fired.size());
    for (size_t i = 0; i < fired.size(); ++i) {
      EXPECT_EQ(fired[i].event, c.fired[i].first);
      const std::string want = c.fired[i].second;
      EXPECT_EQ(fired[i].has_payload, want != "null");
      if (want[0] == '*') {
        // A sent command: its intent.
        EXPECT_EQ(Json(fired[i].payload.GetString("data")).GetString("intent"),
                  want.substr(1));
      } else if (want != "null") {
        EXPECT_EQ(fired[i].payload, Json(want))
            << Text(fired[i].payload) << " for " << want;
      }
    }
  }
  EXPECT_EQ(LevelsOf("convert intnt type failed! need check logic!!!"), "E");
  // Only the code of an error is kept.
  Tell([](CallBizModel& m) { m.OnCallError(3, 9, 77, "bad"); });
  Variant error;
  ASSERT_TRUE(Call(18, "", &error));
  EXPECT_EQ(error, Json(R"({"type": 3, "code": 9})"));
  Tell([](CallBizModel& m) { m.OnConnectStatusChange(0, -1); });
  ASSERT_TRUE(Call(18, "", &error));
  EXPECT_EQ(error, Json(R"({"type": 0, "code": 0})"));
}

// The network watcher reports on a thread of its own, and the audio and
// video controllers may: such a report reaches the model's members and its
// subscribers on the main looper only, later.
TEST_F(CallEventsTest, ReportsFromAnotherThreadRunOnTheMainLooper) {
  const std::shared_ptr<util::networkinfo::INetworkInfo> network =
      util::networkinfo::GetActiveNetworkInfo();
  model_->OnConnectivityChanged(network.get());
  model_->OnAudioMicStateUpdate(true);
  model_->OnSelectedCameraUpdate("cam-3");
  ASSERT_TRUE(FiredReaches(10, 1));
  const std::vector<Fired> fired = TakeFired();
  ASSERT_EQ(Numbers(fired), (std::vector<unsigned>{3, 10}));
  for (const Fired& f : fired)
    EXPECT_TRUE(f.on_main);
  EXPECT_EQ(LevelsOf("network state changed, connect status = "), "I");
}

// Event 17 asks; a subscriber that holds the start of the call back writes
// its own entry into the payload, and the model then fires event 15.
TEST_F(CallEventsTest, AHeldStartOfTheCallIsIntercepted) {
  OnMain([&] {
    model_->Subscribe(17, kToken + 1, [](const Variant* payload) {
      // The payload is the model's own writable map.
      const_cast<Variant*>(payload)->Set("call_main", 1);
    });
  });
  Tell([](CallBizModel& m) { m.OnServerHello(); });
  const std::vector<Fired> fired = TakeFired();
  EXPECT_EQ(Numbers(fired), (std::vector<unsigned>{17, 15}));
  EXPECT_FALSE(fired[1].has_payload);
}

// The dialogue the local player played out ends the turn as the server's
// "voiceCallEnd" would: event 0 with that message, then event 12 type 5.
TEST_F(CallEventsTest, TheEndOfAPlayedDialogueIsAVoiceCallEnd) {
  Tell([](CallBizModel& m) { m.OnAudioDialogueEnd("ai-tts-stream-in"); });
  const std::vector<Fired> fired = TakeFired();
  ASSERT_EQ(Numbers(fired), (std::vector<unsigned>{0, 12}));
  const Variant message = Json(fired[0].payload.GetString("data"));
  EXPECT_EQ(message.GetString("intent"), "voiceCallEnd");
  EXPECT_TRUE(message.Get("data").GetBoolean("is_player_mode"));
  EXPECT_EQ(fired[1].payload.GetInt32("type"), 5);
  EXPECT_TRUE(fired[1].payload.GetBoolean("is_player_mode"));
}

// The volumes are logged in batches: one line about every 2000 ms while one
// source sends, and at once when another source begins.
TEST_F(CallEventsTest, VolumesAreLoggedInBatches) {
  SetCallVolumeLogClockForTest(&VolumeNow);
  g_volume_now = 1000000;
  for (int i = 0; i < 45; ++i) {
    Tell([i](CallBizModel& m) { m.OnAudioVolumeUpdate("ai-a", 10 + i); });
    g_volume_now += 100;
  }
  const std::string head = "audio stream volume updated, source = ai-a";
  EXPECT_EQ(log_.Count(head), 2u);
  const std::string text = log_.Text();
  const size_t first = text.find(head + ", volume = ");
  ASSERT_NE(first, std::string::npos);
  const std::string values =
      text.substr(first + head.size() + 11,
                  text.find('\n', first) - first - head.size() - 11);
  // The samples of 2000 ms, 100 ms apart.
  EXPECT_EQ(std::count(values.begin(), values.end(), ','), 20) << values;
  Tell([](CallBizModel& m) { m.OnAudioVolumeUpdate("ai-b", 1); });
  EXPECT_EQ(log_.Count(head), 3u);
  EXPECT_EQ(log_.Count("audio stream volume updated, source = ai-b"), 0u);
  // Every sample is still an event of its own.
  EXPECT_EQ(PayloadsOf(7).size(), 46u);
}

}  // namespace
}  // namespace call_biz_model_events_test
}  // namespace tv
