// The speech-synthesis handler over the library's real control leg, against
// the test voice service on 127.0.0.1: the channel joined by the channel
// controller, kevda's main looper on a thread of its own, the frames through
// the library's frame filter thread, the time-outs on the manual clock.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/tts_handler.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/domain/static_domains_for_test.h"
#include "kevda/util/net_settings.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace tts_handler_peer_test {
namespace {

using base::json::JsonValue;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using namespace test;  // NOLINT: the fixture

constexpr uint64_t kIdentifier = 4343;
constexpr uint64_t kWaitMs = 20000;
constexpr char kText[] = "The weather is mild today, with light wind.";
constexpr char kToken[] = "tts-token-never-recorded";
constexpr char kBackendHost[] = "backend.test";

// What the sessions' callbacks heard, one line each ("<id> end 2/0/msg",
// "<id> data <seq> <codec>", ...), and whether every call came on the main
// looper.
struct Heard {
  std::vector<std::string> lines;
  std::vector<uint64_t> seqs;
  size_t data_bytes = 0;
  uint32_t codec = 99;
  int32_t sample_rate = 0;
  bool all_on_main = true;
  base::threading::LooperChecker checker{"tts callbacks"};

  void Note(std::string line) {
    all_on_main = all_on_main && checker.IsOnLooper();
    lines.push_back(std::move(line));
  }
};

class TTSHandlerPeerTest : public AvEventsTest {
 protected:
  TTSHandlerPeerTest() : AvEventsTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    AvEventsTest::SetUp();
    voice_ = std::make_unique<VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kBackend, kBackendHost);
    // The handler is made and listening before the join, as the media
    // service's is.
    ASSERT_TRUE(RunOnMainLooper([&] {
      controller_ = std::make_shared<ChannelController>();
      handler_ = std::make_shared<TTSHandler>();
      handler_->Init({0, "9.8.7", 'w'});
      handler_->UpdateUserId("user-1");
      ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = kIdentifier;
      info.auth.buffer = ::test::VoicePeer::AuthBuffer(kIdentifier);
      info.config_path = "/cfg/tolvik.json";
      EXPECT_EQ(controller_->Join(info), 0);
    }));
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return log_.Count("[tts handler] channel connected") > 0; },
        kWaitMs));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(OnMainLooper([&] { return heard_.all_on_main; }));
    EXPECT_TRUE(RunOnMainLooper([&] {
      if (handler_)
        handler_->UnInit();
      handler_.reset();
      controller_.reset();
    }));
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *utils::domain::StaticDomainsInterceptorImpl::GetInstance());
    AvEventsTest::TearDown();
  }

  // A session whose callbacks write into heard_.
  TTSSessionParam Param(const std::string& id) {
    TTSSessionParam p;
    p.session_id = id;
    p.token = kToken;
    p.text = kText;
    p.source = "app";
    p.voice_type = "3";
    p.trace_id = "trace-" + id;
    p.route_env = "";
    p.data_callback = [this, id](uint64_t seq, uint32_t codec,
                                 const std::string& data, int32_t rate, int32_t,
                                 int32_t, int32_t) {
      heard_.Note(id + " data");
      heard_.seqs.push_back(seq);
      heard_.data_bytes += data.size();
      heard_.codec = codec;
      heard_.sample_rate = rate;
    };
    p.end_callback = [this, id](int32_t kind, int32_t code,
                                const std::string& message) {
      heard_.Note(id + " end " + std::to_string(kind) + "/" +
                  std::to_string(code) + "/" + message);
    };
    p.sensitive_callback = [this, id](const std::string& session) {
      heard_.Note(id + " sensitive " + session);
    };
    p.seq_loss_callback = [this, id](int32_t from, int32_t to) {
      heard_.Note(id + " loss " + std::to_string(from) + "-" +
                  std::to_string(to));
    };
    p.configure_callback = [this, id](const std::string& session,
                                      int32_t result) {
      heard_.Note(id + " configure " + session + " " + std::to_string(result));
    };
    p.first_frame_callback = [this, id](TTSFirstFrameType kind) {
      heard_.Note(id + " first " + std::to_string(static_cast<int32_t>(kind)));
    };
    return p;
  }

  int32_t Begin(const TTSSessionParam& param) {
    return OnMainLooper([&] { return handler_->Begin(param); });
  }
  void Plan(const std::string& json) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "tts_plan")" +
                          (json.empty() ? "" : ", " + json) + "}"));
  }

  // Lines heard that begin with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix = "") {
    return OnMainLooper([&] {
      std::vector<std::string> out;
      for (const std::string& line : heard_.lines) {
        if (line.rfind(prefix, 0) == 0)
          out.push_back(line);
      }
      return out;
    });
  }
  bool HeardLine(const std::string& line, size_t times = 1) {
    return WaitUntilOnMainLooper(
        [&] {
          return static_cast<size_t>(std::count(
                     heard_.lines.begin(), heard_.lines.end(), line)) >= times;
        },
        kWaitMs);
  }
  // The first end the session heard ("" when none).
  std::string EndOf(const std::string& id) {
    for (const std::string& line : Lines(id + " end "))
      return line.substr(id.size() + 5);
    return "";
  }
  bool Ended(const std::string& id) {
    return WaitUntilOnMainLooper(
        [&] {
          return std::any_of(heard_.lines.begin(), heard_.lines.end(),
                             [&](const std::string& line) {
                               return line.rfind(id + " end ", 0) == 0;
                             });
        },
        kWaitMs);
  }
  size_t Sessions() {
    return OnMainLooper([&] { return handler_->SessionCount(); });
  }
  // The configure frames the service checked, in order.
  std::vector<JsonValue> Configures() const {
    std::vector<JsonValue> out;
    for (JsonValue& entry : peer_->Entries("tts_in")) {
      if (entry["type"].AsInteger() == 0)
        out.push_back(std::move(entry));
    }
    return out;
  }
  size_t ClosesIn(const std::string& stream) const {
    size_t n = 0;
    for (JsonValue& entry : peer_->Entries("tts_in")) {
      if (entry["type"].AsInteger() == 3 &&
          entry["stream"].AsString() == stream)
        ++n;
    }
    return n;
  }
  std::string RecordText() const {
    std::ifstream in(voice_->dir().Path("voice.jsonl"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  std::unique_ptr<VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  std::shared_ptr<ChannelController> controller_;
  std::shared_ptr<TTSHandler> handler_;
  Heard heard_;  // main looper
};

// The whole conversation, as PCM and as AAC: the configure frame the service
// accepts, the text spoken as numbered frames, the end, the session gone;
// the log and the service's record keep neither the text nor the token.
TEST_F(TTSHandlerPeerTest, TheTextIsSpokenAndTheSessionEnds) {
  const struct {
    const char* id;
    const char* codecs;
    uint32_t codec;
    int log_level;
  } cases[] = {{"pcm", "", 0, 6}, {"aac", "pcm,aac", 3, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    base::log::SetLogLevel(c.log_level);
    ASSERT_TRUE(RunOnMainLooper([&] {
      heard_.seqs.clear();
      heard_.data_bytes = 0;
    }));
    TTSSessionParam param = Param(c.id);
    param.accept_codecs = c.codecs;
    ASSERT_EQ(Begin(param), 0);
    ASSERT_TRUE(Ended(c.id));
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return handler_->SessionCount() == 0; }, kWaitMs));
    base::log::SetLogLevel(7);
    const std::vector<std::string> lines = Lines(std::string(c.id) + " ");
    const std::string id = c.id;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], id + " configure " + id + " 0");
    EXPECT_EQ(lines[1], id + " data");
    EXPECT_EQ(lines[2], id + " first 0");
    EXPECT_EQ(lines.back(), id + " end 2/0/");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), id + " end 2/0/"), 1);
    const auto [seqs, codec, rate, bytes] = OnMainLooper([&] {
      return std::make_tuple(heard_.seqs, heard_.codec, heard_.sample_rate,
                             heard_.data_bytes);
    });
    ASSERT_GT(seqs.size(), 3u);
    for (size_t i = 0; i < seqs.size(); ++i)
      EXPECT_EQ(seqs[i], i);
    EXPECT_EQ(codec, c.codec);
    EXPECT_EQ(rate, 16000);
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(Lines(id + " loss").empty());

    const std::vector<JsonValue> configures = Configures();
    ASSERT_FALSE(configures.empty());
    const JsonValue& verdict = configures.back()["verdict"];
    EXPECT_TRUE(verdict["ok"].AsBoolean()) << verdict.ToCompactString();
    EXPECT_EQ(verdict["codec"].AsString(), c.codec == 3 ? "aac" : "pcm");
    EXPECT_EQ(verdict["lengths"]["text"].AsInteger(),
              static_cast<int64_t>(sizeof(kText) - 1));
    EXPECT_EQ(verdict["values"]["backend_host"].AsString(), kBackendHost);
    EXPECT_EQ(verdict["values"]["os_name"].AsInteger(), 119);
    EXPECT_EQ(verdict["values"]["voice_type"].AsInteger(), 3);
    EXPECT_EQ(verdict["values"]["app_version"].AsString(), "9.8.7");
    EXPECT_EQ(verdict["values"]["route_env"].AsString(), "");
    const JsonValue spoken = peer_->Entries("tts_spoken").back();
    EXPECT_EQ(spoken["data"].AsInteger(), static_cast<int64_t>(seqs.size()));
  }
  // The configure's text form is at level 6 without the token and the
  // text, whose length is there; the text itself only at level 7.
  EXPECT_EQ(log_.Count("[tts handler] encoded configure: "), 2u);
  EXPECT_EQ(log_.Count(kToken), 0u);
  EXPECT_EQ(
      log_.Count("configure text length: " + std::to_string(sizeof(kText) - 1)),
      2u);
#ifndef NDEBUG
  EXPECT_EQ(log_.Count(kText), 1u);
#endif
  const std::string record = RecordText();
  EXPECT_EQ(record.find(kToken), std::string::npos);
  EXPECT_EQ(record.find(kText), std::string::npos);
}

// Every way a session can end and every kind of first frame, as the service
// plays them.
TEST_F(TTSHandlerPeerTest, EndKindsFirstFramesAndGaps) {
  const struct {
    const char* id;
    const char* plan;
    std::vector<std::string> expected;  // what the session heard, in order
  } cases[] = {
      {"failed",
       R"("frames": 2, "status": 101, "errmsg": "busy")",
       {"configure failed 0", "data", "first 0", "data", "end 2/101/busy"}},
      {"minus4",
       R"("frames": 0, "status": -4, "errmsg": "cut")",
       {"configure minus4 0", "end 2/-4/cut", "first 2"}},
      {"nodata",
       R"("frames": 0)",
       {"configure nodata 0", "end 5/1001/eof without media data", "first 2"}},
      {"think",
       R"("think": 2, "frames": 1)",
       {"configure think 0", "first 1", "data", "end 2/0/"}},
      {"sensitive",
       R"("frames": 0, "sensitive": 1, "status": 7)",
       {"configure sensitive 0", "sensitive sensitive", "first 3", "end 2/7/"}},
      {"gap",
       R"("frames": 3, "skip": [0, 1, 2, 4])",
       {"configure gap 0", "loss 0-2", "data", "first 0", "loss 4-4", "data",
        "data", "end 2/0/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Plan(c.plan);
    ASSERT_EQ(Begin(Param(c.id)), 0);
    ASSERT_TRUE(Ended(c.id));
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return handler_->SessionCount() == 0; }, kWaitMs));
    std::vector<std::string> got;
    for (const std::string& line : Lines(std::string(c.id) + " "))
      got.push_back(line.substr(std::string(c.id).size() + 1));
    EXPECT_EQ(got, c.expected);
  }
  // The reply stream leaves state 2 once a frame was heard: (2, 208), and
  // the session goes.
  Plan(R"("frames": 1, "end": false)");
  ASSERT_EQ(Begin(Param("leaves")), 0);
  ASSERT_TRUE(HeardLine("leaves first 0"));
  ASSERT_TRUE(
      peer_->Ok(R"({"cmd": "state", "id": "tts-leaves-recv", "state": 3})"));
  ASSERT_TRUE(HeardLine("leaves end 2/208/vosket stream disconnected"));
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return handler_->SessionCount() == 0; }, kWaitMs));
  EXPECT_EQ(Lines("leaves end").size(), 1u);

  // A type the handler does not take, first: kind -1; the session goes on.
  Plan(R"("silent": true)");
  ASSERT_EQ(Begin(Param("odd")), 0);
  ASSERT_TRUE(HeardLine("odd configure odd 0"));
  ASSERT_TRUE(
      peer_->Ok(R"({"cmd": "tts_frame", "stream": "tts-odd", "type": 7})"));
  ASSERT_TRUE(HeardLine("odd first -1"));
  ASSERT_TRUE(peer_->Ok(
      R"({"cmd": "tts_frame", "stream": "tts-odd", "type": 1, "seq": 0, "size": 4})"));
  ASSERT_TRUE(
      peer_->Ok(R"({"cmd": "tts_frame", "stream": "tts-odd", "type": 2})"));
  ASSERT_TRUE(HeardLine("odd end 2/0/"));
  EXPECT_EQ(log_.Count("[tts handler] unknown frame type: 7"), 1u);
  Plan("");
}

// Two sessions at once: each its own devices, streams, frames and end.
TEST_F(TTSHandlerPeerTest, TwoSessionsAtOnce) {
  Plan(R"("pace_ms": 20)");
  ASSERT_EQ(Begin(Param("one")), 0);
  ASSERT_EQ(Begin(Param("two")), 0);
  EXPECT_EQ(Sessions(), 2u);
  ASSERT_TRUE(Ended("one"));
  ASSERT_TRUE(Ended("two"));
  EXPECT_EQ(EndOf("one"), "2/0/");
  EXPECT_EQ(EndOf("two"), "2/0/");
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return handler_->SessionCount() == 0; }, kWaitMs));
  const std::vector<std::string> one = Lines("one data");
  const std::vector<std::string> two = Lines("two data");
  EXPECT_GT(one.size(), 3u);
  EXPECT_EQ(one.size(), two.size());  // the same text
  std::vector<std::string> ids;
  for (const JsonValue& c : Configures())
    ids.push_back(c["verdict"]["values"]["session_id"].AsString());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
  // The removes are sent as the sessions end; the service records them as
  // they come.
  std::vector<std::string> removed;
  EXPECT_TRUE(WaitUntil(
      [&] {
        removed.clear();
        for (const JsonValue& m : peer_->Received("stream.remove"))
          removed.push_back(m["message"]["id"].AsString());
        return removed.size() >= 2;
      },
      kWaitMs));
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"tts-one", "tts-two"}));
  Plan("");
}

// `Begin` with the id of a running session ends that one first (5, 404),
// removes its library objects, and sets the new one up under the same names.
TEST_F(TTSHandlerPeerTest, BeginWithARunningIdEndsItFirst) {
  Plan(R"("silent": true)");
  TTSSessionParam first = Param("same");
  first.end_callback = [this](int32_t kind, int32_t code,
                              const std::string& message) {
    heard_.Note("old end " + std::to_string(kind) + "/" + std::to_string(code) +
                "/" + message);
  };
  ASSERT_EQ(Begin(first), 0);
  ASSERT_TRUE(HeardLine("same configure same 0"));
  Plan("");
  ASSERT_EQ(Begin(Param("same")), 0);
  ASSERT_TRUE(Ended("same"));
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  const auto old_end = std::find(lines.begin(), lines.end(),
                                 "old end 5/404/destroy without callback");
  ASSERT_NE(old_end, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "old end 5/404/destroy without callback"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "same configure same 0"), 2)
      << ::testing::PrintToString(lines);
  // The old session's end came before anything of the new one.
  EXPECT_EQ(std::find(old_end, lines.end(), "same first 0") - old_end > 0,
            true);
  EXPECT_EQ(EndOf("same"), "2/0/") << ::testing::PrintToString(lines);
  // The send stream went and came back under the same name.
  std::vector<std::string> ops;
  for (const JsonValue& m : peer_->Record()) {
    if (m["event"].AsString() == "message" &&
        m["direction"].AsString() == "in" &&
        m["message"]["id"].AsString() == "tts-same" &&
        (m["op"].AsString() == "stream.remove" ||
         m["op"].AsString() == "stream.add") &&
        // A settings change announces the stream again.
        (ops.empty() || ops.back() != m["op"].AsString()))
      ops.push_back(m["op"].AsString());
  }
  // Added, removed with the old session, added for the new one (which goes
  // at its end).
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(ops.begin(), ops.begin() + 3),
      (std::vector<std::string>{"stream.add", "stream.remove", "stream.add"}));
}

// Sessions of one id in a row, quicker than the service answers: what it
// says of the ended session's streams (its reply stream announced, running,
// then stopped with the removal) comes after the next session began under
// the same names, and is not taken for the next session's. Each case ends
// the first session and begins the next in one task of the main looper,
// before any answer is in.
TEST_F(TTSHandlerPeerTest, AnEndedSessionsAnswersAreNotTakenForTheNext) {
  const struct {
    const char* id;
    bool cancel;        // Cancel ends the first session, else the next Begin
    bool wait_answers;  // the next Begin waits until the removal is answered
  } cases[] = {
      {"again", false, false},
      {"cancelled", true, false},
      {"answered", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    TTSSessionParam first = Param(id);
    first.end_callback = [this, id](int32_t kind, int32_t code,
                                    const std::string& message) {
      heard_.Note(id + " old end " + std::to_string(kind) + "/" +
                  std::to_string(code) + "/" + message);
    };
    ASSERT_TRUE(RunOnMainLooper([&] {
      EXPECT_EQ(handler_->Begin(first), 0);
      if (c.cancel)
        handler_->Cancel(id);
      if (!c.wait_answers) {
        EXPECT_EQ(handler_->Begin(Param(id)), 0);
      }
    }));
    if (c.wait_answers) {
      // With no session of its own, the stream is no longer the caller's:
      // its stopped state counts the same.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return log_.Count("update 3 of tts-" + id +
                              " is of an ended session") == 1;
          },
          kWaitMs));
      ASSERT_EQ(Begin(Param(id)), 0);
    }
    ASSERT_TRUE(Ended(id));
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return handler_->SessionCount() == 0; }, kWaitMs));
    const std::vector<std::string> lines = Lines(id + " ");
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], id + " old end 5/404/destroy without callback");
    EXPECT_EQ(lines[1], id + " configure " + id + " 0");
    EXPECT_EQ(lines.back(), id + " end 2/0/")
        << ::testing::PrintToString(lines);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), id + " configure " + id + " 0"),
        1);
    EXPECT_EQ(Lines(id + " end ").size(), 1u);
  }
}

// Answers lost with the connection are not waited for: the first session's
// removal goes unanswered (the service says nothing until its connection
// drops), and the next session of the id, begun once the channel is back,
// runs.
TEST_F(TTSHandlerPeerTest, AnswersLostWithTheConnectionAreNotAwaited) {
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "mute", "on": true})"));
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_EQ(handler_->Begin(Param("lost")), 0);
    handler_->Cancel("lost");
  }));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const JsonValue& m : peer_->Received("stream.remove")) {
          if (m["message"]["id"].AsString() == "tts-lost")
            return true;
        }
        return false;
      },
      kWaitMs));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(WaitUntil([&] { return peer_->Entries("session").size() == 2; },
                        kWaitMs));
  ASSERT_EQ(Begin(Param("lost")), 0);
  ASSERT_TRUE(HeardLine("lost end 2/0/")) << ::testing::PrintToString(Lines());
  const std::vector<std::string> lines = Lines("lost ");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "lost end 5/404/destroy without callback");
  EXPECT_EQ(lines[1], "lost configure lost 0");
  EXPECT_EQ(lines.back(), "lost end 2/0/");
}

// The three time-outs on the manual clock, each just before and at its
// bound.
TEST_F(TTSHandlerPeerTest, TimeOuts) {
  const struct {
    const char* id;
    const char* plan;
    bool filter_think;
    // What must have been heard before the clock moves.
    const char* ready;
    bool end_first;  // End is called before the clock moves
    int32_t bound_ms;
    const char* end;
  } cases[] = {
      {"nothink", R"("silent": true)", false, "configure nothink 0", false,
       10000, "5/401/first frame timeout"},
      {"withthink", R"("silent": true)", true, "configure withthink 0", false,
       120000, "5/401/first frame timeout"},
      {"sensitive", R"("frames": 2, "sensitive": 2, "end": false)", false,
       "sensitive sensitive", false, 10000, "5/402/inter frame timeout"},
      {"close", R"("frames": 1, "end": false, "answer_close": false)", false,
       "data", true, 5000, "5/403/close timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Plan(c.plan);
    TTSSessionParam param = Param(c.id);
    param.filter_think = c.filter_think;
    ASSERT_EQ(Begin(param), 0);
    const std::string id = c.id;
    ASSERT_TRUE(HeardLine(id + " " + c.ready,
                          std::string(c.id) == "sensitive" ? 2 : 1));
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const JsonValue& s : peer_->Entries("tts_spoken")) {
            if (s["stream"].AsString() == "tts-" + id)
              return true;
          }
          return false;
        },
        kWaitMs));
    Deliver();
    if (c.end_first) {
      ASSERT_TRUE(RunOnMainLooper([&] { handler_->End(id); }));
      ASSERT_TRUE(
          WaitUntil([&] { return ClosesIn("tts-" + id) == 1; }, kWaitMs));
    }
    clock_.Advance(std::chrono::milliseconds(c.bound_ms - 1));
    Deliver();
    EXPECT_EQ(EndOf(id), "");
    EXPECT_EQ(Sessions(), 1u);
    clock_.Advance(std::chrono::milliseconds(1));
    Deliver();
    EXPECT_EQ(EndOf(id), c.end);
    EXPECT_EQ(Sessions(), 0u);
    // The session's streams went with it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const JsonValue& m : peer_->Received("stream.remove")) {
            if (m["message"]["id"].AsString() == "tts-" + id)
              return true;
          }
          return false;
        },
        kWaitMs));
  }
  Plan("");
}

// `End` before the end frame sends one close frame, however often it is
// called; the service's answer ends the session.
TEST_F(TTSHandlerPeerTest, EndSendsOneCloseAndTheAnswerEndsTheSession) {
  Plan(R"("frames": 1, "end": false)");
  ASSERT_EQ(Begin(Param("closing")), 0);
  ASSERT_TRUE(HeardLine("closing data"));
  ASSERT_TRUE(RunOnMainLooper([&] {
    handler_->End("closing");
    handler_->End("closing");
  }));
  ASSERT_TRUE(Ended("closing"));
  EXPECT_EQ(EndOf("closing"), "2/0/");
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return handler_->SessionCount() == 0; }, kWaitMs));
  EXPECT_EQ(ClosesIn("tts-closing"), 1u);
  for (const JsonValue& entry : peer_->Entries("tts_in")) {
    if (entry["type"].AsInteger() == 3) {
      EXPECT_TRUE(entry["verdict"]["ok"].AsBoolean());
    }
  }
  // End of a session that is gone, or of none at all, only logs.
  ASSERT_TRUE(RunOnMainLooper([&] { handler_->End("closing"); }));
  EXPECT_EQ(log_.Count("end failed: no active sessions, session_id = closing"),
            1u);
  Plan("");
}

// A session that reported its end frame is not reported ended again when
// something removes it before its receive device does: the callback itself
// ends it, or the owner does.
TEST_F(TTSHandlerPeerTest, AnEndIsReportedOnce) {
  const struct {
    const char* id;
    std::function<void(TTSHandler&, const std::string&)> remove;
  } cases[] = {
      {"cancel", [](TTSHandler& h, const std::string& id) { h.Cancel(id); }},
      {"begin",
       [this](TTSHandler& h, const std::string& id) {
         TTSSessionParam again;
         again.session_id = id;
         again.end_callback = [this, id](int32_t k, int32_t c,
                                         const std::string&) {
           heard_.Note(id + " second session end " + std::to_string(k) + "/" +
                       std::to_string(c));
         };
         h.Begin(again);
         h.Cancel(id);
       }},
      {"uninit",
       [](TTSHandler& h, const std::string&) {
         h.UnInit();
         h.Init({0, "9.8.7", 'w'});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    TTSSessionParam param = Param(id);
    param.end_callback = [this, id, remove = c.remove](
                             int32_t kind, int32_t code, const std::string&) {
      heard_.Note(id + " end " + std::to_string(kind) + "/" +
                  std::to_string(code));
      remove(*handler_, id);
    };
    ASSERT_EQ(Begin(param), 0);
    ASSERT_TRUE(Ended(id));
    Deliver();
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return handler_->SessionCount() == 0; }, kWaitMs));
    EXPECT_EQ(Lines(id + " end "), (std::vector<std::string>{id + " end 2/0"}));
  }
  EXPECT_EQ(Lines("begin second session end "),
            (std::vector<std::string>{"begin second session end 5/404"}));
}

// A service that numbers past what a session counts, and ends with a text
// that would start a log line of its own: the audio still counts as audio,
// a gap never runs backwards, and the log keeps the end on one line while
// the session hears the text as it came.
TEST_F(TTSHandlerPeerTest, NumbersPastTheCountAndForgedLinesOfAService) {
  const struct {
    const char* id;
    const char* seq;
    const char* end;  // the end frame's status and errmsg
    std::vector<std::string> expected;
  } cases[] = {
      // 2^32 - 1 cut to an int32 is -1, "no audio yet".
      {"widest",
       "4294967295",
       R"("status": 0)",
       {"configure widest 0", "loss 0-2147483647", "data", "first 0",
        "end 2/0/"}},
      // 2^32 + 1 cut to an int32 is 1: a gap that ends at 0.
      {"wraps",
       "4294967297",
       R"("status": 0)",
       {"configure wraps 0", "loss 0-2147483647", "data", "first 0",
        "end 2/0/"}},
      {"forged",
       "0",
       R"("status": 3, "errmsg": "bad\n[E] forged")",
       {"configure forged 0", "data", "first 0", "end 2/3/bad\n[E] forged"}},
  };
  Plan(R"("silent": true)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    ASSERT_EQ(Begin(Param(id)), 0);
    ASSERT_TRUE(HeardLine(id + " configure " + id + " 0"));
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "tts_frame", "stream": "tts-)" + id +
                          R"(", "type": 1, "seq": )" + c.seq +
                          R"(, "size": 4})"));
    ASSERT_TRUE(HeardLine(id + " data"));
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "tts_frame", "stream": "tts-)" + id +
                          R"(", "type": 2, )" + c.end + "}"));
    ASSERT_TRUE(Ended(id));
    std::vector<std::string> got;
    for (const std::string& line : Lines(id + " "))
      got.push_back(line.substr(id.size() + 1));
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(
      log_.Count("[tts handler] receive tts eof failed: bad\\n[E] forged, "
                 "status = 3"),
      1u);
  Plan("");
}

// Frames still on their way when their session goes find nothing: a
// session cancelled from its first data callback hears no more, and one
// begun afterwards under another id hears only its own.
TEST_F(TTSHandlerPeerTest, FramesOfARemovedSessionTouchNothing) {
  TTSSessionParam param = Param("gone");
  param.data_callback = [this](uint64_t, uint32_t, const std::string&, int32_t,
                               int32_t, int32_t, int32_t) {
    heard_.Note("gone data");
    handler_->Cancel("gone");
  };
  ASSERT_EQ(Begin(param), 0);
  ASSERT_TRUE(HeardLine("gone data"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const JsonValue& s : peer_->Entries("tts_spoken")) {
          if (s["stream"].AsString() == "tts-gone")
            return true;
        }
        return false;
      },
      kWaitMs));
  ASSERT_EQ(Begin(Param("after")), 0);
  ASSERT_TRUE(Ended("after"));
  Deliver();
  EXPECT_EQ(Lines("gone "), (std::vector<std::string>{
                                "gone configure gone 0", "gone data",
                                "gone end 5/404/destroy without callback"}));
  EXPECT_EQ(EndOf("after"), "2/0/");
}

}  // namespace
}  // namespace tts_handler_peer_test
}  // namespace kevda::av
