// The read-aloud controller as the application layer reaches it: through
// the media service, on the real runtime, with the channel joined at the
// test voice service (which speaks the text with espeak-ng) and the player
// on a sound server of the case's own whose output "spk" is recorded.
#include "kevda/services/media/tts_controller_impl.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/platform/desktop/av/linux/audio_engine_for_test.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/services/media/tts_controller.h"
#include "kevda/services/media/tts_data_report_manager.h"
#include "kevda/services/media/tts_manager.h"
#include "kevda/services/media/tts_manager_fixture_for_test.h"
#include "kevda/services/media/tts_peer_for_test.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace tts_controller_impl_test {
namespace {

using base::threading::test::WaitUntil;

constexpr uint64_t kWaitMs = 30000;
constexpr char kSpk[] = "spk";
constexpr char kAnswer[] =
    "The river runs slowly past the old mill and under the stone bridge.";

// What the controller told its delegate, one line each, as
// TTSManagerJournal writes them ("eof <id> <type>/<status>" here: the
// controller's delegate gets no message).
class ControllerJournal : public test::LineJournal,
                          public TTSControllerDelegate {
 public:
  void PlayerOnCompletion(const std::string& id) override {
    Note("completion " + id);
  }
  bool PlayerOnPrepared(const std::string& id) override {
    Note("prepared " + id);
    return true;
  }
  bool PlayerOnError(const std::string& id,
                     int32_t code,
                     const std::string&) override {
    Note("error " + id + " " + std::to_string(code));
    return true;
  }
  bool EOFStatus(const std::string& id,
                 uint32_t type,
                 int32_t status) override {
    Note("eof " + id + " " + std::to_string(type) + "/" +
         std::to_string(status));
    return true;
  }
  void DetectOldRepeatPlayer(const std::string& id) override {
    Note("old " + id);
  }
  void PlayerResourceLoaderError(const std::string& id,
                                 int32_t code,
                                 const std::string&) override {
    Note("loader " + id + " " + std::to_string(code));
  }
};

class TTSControllerTest : public test::MediaServiceTest {
 protected:
  void SetUp() override {
    // Before the runtime: the players find the sound server by environment.
    ASSERT_TRUE(sound_.Start());
    // The synthesis handler's frame time-outs (10 s to the first frame and
    // between frames) run on the real clock. On a stalled machine they ran
    // out before the voice service's late frames came and ended a session
    // that was only slow, with no audio and so no player: here they are
    // longer than any wait of a case, so that its own bounded wait decides.
    // Read by the service's read-aloud manager at its start.
    adapters_.config->Set(TTSManager::kTimeoutConfigKey,
                          std::string(test::kLongTTSFrameTimeouts));
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kBackend, "backend.test");
    MediaService* service = Service();
    ASSERT_NE(service, nullptr);
    SetConfig();
    SignIn("user-1", "token-1");
    ASSERT_TRUE(JoinedTimes(1));
    controller_ = FromMain([service] { return service->GetTTSController(); });
    ASSERT_NE(controller_, nullptr);
    OnMain([&] {
      TTSDataReportManagerTestPeer::Reset(*TTSDataReportManager::GetInstance());
      controller_->SetDelegate(&journal_);
      controller_->UpdateVoice("301", 2);
    });
  }

  void TearDown() override {
    if (controller_) {
      OnMain([&] {
        for (const std::string& id : ids_)
          controller_->StopPlay(id);
        controller_->SetDelegate(nullptr);
      });
      // The time-outs are the process's: the defaults again.
      test::SetTTSFrameTimeouts(adapters_, "{}");
      RunMain();
    }
    MediaServiceTest::TearDown();
  }

  static TTSUserConfig Answer(const std::string& msg_id,
                              const std::string& text = kAnswer) {
    TTSUserConfig config;
    config.conversation_id = "conv-1";
    config.agent_id = "agent-2";
    config.msg_id = msg_id;
    config.text = text;
    return config;
  }
  enum class Kind { kHistory, kText, kRealTime };
  std::string Play(const TTSUserConfig& config, Kind kind = Kind::kHistory) {
    std::string id;
    bool result = false;
    OnMain([&] {
      switch (kind) {
        case Kind::kHistory:
          result = controller_->PlayHistory(config, &id);
          break;
        case Kind::kText:
          result = controller_->PlayText(config, &id);
          break;
        case Kind::kRealTime:
          result = controller_->PlayRealTime(config, &id);
          break;
      }
    });
    EXPECT_TRUE(result);
    if (!id.empty())
      ids_.push_back(id);
    return id;
  }
  // The "tts_quality" events so far (each case starts with none), and the
  // last of them.
  static size_t QualityEvents(test::ReportedEvent* last = nullptr) {
    const std::vector<test::ReportedEvent> events =
        EventsOf(TTSDataReportManager::kQualityEventCode);
    if (last && !events.empty())
      *last = events.back();
    return events.size();
  }

  audio::test::EngineSoundForTest sound_;
  TTSController* controller_ = nullptr;
  ControllerJournal journal_;
  std::vector<std::string> ids_;
};

// A history answer is spoken by the voice service and heard on "spk"; the
// delegate hears prepared, the end of the stream and the completion; the
// stop closes the session's quality record, which goes out once.
TEST_F(TTSControllerTest, AHistoryAnswerIsHeardAndItsEventsReachTheDelegate) {
  ASSERT_TRUE(sound_.Record(kSpk));
  const std::string id = Play(Answer("msg-heard"));
  ASSERT_FALSE(id.empty());
  // The session id starts with the channel's tiny id.
  const std::vector<base::json::JsonValue> sessions =
      voice_->Entries("session");
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(
      id.rfind(std::to_string(sessions[0]["identifier"].AsInteger()) + "_", 0),
      0u)
      << id;

  // What the delegate heard says why a player never came (an end of the
  // stream without audio, a player's error).
  ASSERT_TRUE(journal_.WaitFor("prepared " + id))
      << ::testing::PrintToString(journal_.Lines());
  ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk) > 0; }, kWaitMs));
  ASSERT_TRUE(journal_.WaitFor("eof " + id));
  EXPECT_EQ(journal_.Lines("eof " + id),
            std::vector<std::string>{"eof " + id + " 2/0"});
  ASSERT_TRUE(journal_.WaitFor("completion " + id));
  EXPECT_TRUE(journal_.Lines("error ").empty());
  EXPECT_EQ(QualityEvents(), 0u) << "closed before the stop";

  EXPECT_TRUE(FromMain([&] { return controller_->StopPlay(id); }));
  test::ReportedEvent event;
  ASSERT_EQ(QualityEvents(&event), 1u);
  EXPECT_EQ(event.params.at("MV509"), "301");
  EXPECT_EQ(event.params.at("MV510"), "2");
  EXPECT_EQ(event.params.at("MV511"), "0") << "synthesized, not cached";
  EXPECT_EQ(event.params.at("MV512"), "agent-2");
  EXPECT_EQ(event.params.at("MV514"), "0");
  EXPECT_EQ(event.params.at("MV530"), "2") << "a play with a text";
  // The stages were marked by the road: the player after the first frame.
  EXPECT_GE(std::stoll(event.params.at("MV504")),
            std::stoll(event.params.at("MV502")));
  EXPECT_GT(std::stoll(event.params.at("MV504")), 0);

  // Stopped once: a second stop is refused and closes nothing.
  EXPECT_FALSE(FromMain([&] { return controller_->StopPlay(id); }));
  EXPECT_EQ(LogCount("stop play failed! session_id = " + id), 1u);
  EXPECT_EQ(QualityEvents(), 1u);
}

// Pause and resume reach the session's player; the pause closes the record
// with the position at that moment, so the later stop finds none.
TEST_F(TTSControllerTest, PauseResumeAndStopReachTheSession) {
  const std::string id = Play(Answer("msg-pause"));
  ASSERT_TRUE(journal_.WaitFor("prepared " + id));
  const size_t reconnects = LogCount("[media service] reconnect if needed.");

  ASSERT_TRUE(FromMain([&] { return controller_->PausePlay(id); }));
  test::ReportedEvent paused;
  ASSERT_EQ(QualityEvents(&paused), 1u);
  const int64_t position =
      FromMain([&] { return controller_->GetPlayTime(id); });
  EXPECT_EQ(paused.params.at("MV506"), std::to_string(position));
  EXPECT_GT(FromMain([&] { return controller_->GetDownloadTime(id); }), 0u);
  // A pause does not ask for the channel.
  EXPECT_EQ(LogCount("[media service] reconnect if needed."), reconnects);

  ASSERT_TRUE(FromMain([&] { return controller_->ResumePlay(id); }));
  EXPECT_EQ(LogCount("[media service] reconnect if needed."), reconnects + 1);
  ASSERT_TRUE(journal_.WaitFor("completion " + id));

  const size_t missing = LogCount("[tts report] find tts data item failed!");
  EXPECT_TRUE(FromMain([&] { return controller_->StopPlay(id); }));
  EXPECT_EQ(QualityEvents(), 1u) << "the pause sent the only report";
  EXPECT_EQ(LogCount("[tts report] find tts data item failed!"), missing + 1);

  // Unknown sessions are refused with a line each.
  const struct {
    const char* line;
    bool (TTSController::*call)(const std::string&);
  } refusals[] = {
      {"pause play failed! session_id = nobody", &TTSController::PausePlay},
      {"resume play failed! session_id = nobody", &TTSController::ResumePlay},
      {"stop play failed! session_id = nobody", &TTSController::StopPlay},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    EXPECT_FALSE(FromMain(
        [&] { return (controller_->*refusal.call)(std::string("nobody")); }));
    EXPECT_EQ(LogCount(refusal.line), 1u);
  }
  EXPECT_EQ(FromMain([&] { return controller_->GetPlayTime("nobody"); }), 0);
  EXPECT_EQ(FromMain([&] { return controller_->GetDownloadTime("nobody"); }),
            0u);
}

// After the voice service ended the channel, a play first asks the media
// service to rejoin: the join is authorised and accepted again.
TEST_F(TTSControllerTest, APlayRejoinsALeftChannelFirst) {
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "bye", "code": 0, "reason": "done"})"));
  ASSERT_TRUE(RunUntil([&] { return !ChannelConnected(); }));
  const bool network_up = FromMain(
      [] { return util::networkinfo::GetActiveNetworkInfo()->IsConnected(); });
  const std::string id = Play(Answer("msg-rejoin"));
  const std::string log = log_.Text();
  const size_t reconnect = log.rfind("[media service] reconnect if needed.");
  const size_t play =
      log.find("[tts manager] preprocess play, session_id = " + id);
  ASSERT_NE(reconnect, std::string::npos);
  ASSERT_NE(play, std::string::npos);
  EXPECT_LT(reconnect, play);
  if (!network_up) {
    // Nothing to rejoin over; the service says so.
    EXPECT_GE(LogCount("reconnect failed! active network none."), 1u);
    return;
  }
  ASSERT_TRUE(JoinedTimes(2));
  EXPECT_EQ(AuthRequests().size(), 2u);
}

// A text play takes the history path: the same text again names the older
// session to the delegate. Its trace line has the text's length, the text
// only at the most detailed level.
TEST_F(TTSControllerTest, PlayTextRepeatsAndKeepsTheTextOutOfTraceLines) {
  const std::string secret_text = "my private note 4711";
  const struct {
    int level;
    bool text_logged;
  } levels[] = {{6, false}, {7, true}};
  std::string first;
  for (const auto& row : levels) {
    SCOPED_TRACE(row.level);
    OnMain([&] { base::log::SetLogLevel(row.level); });
    const size_t with_text = LogCount(secret_text);
    const std::string id = Play(Answer("", secret_text), Kind::kText);
    // The handler encodes the configure later, on the main looper: the level
    // holds until it has, and the level's change is queued behind it.
    ASSERT_TRUE(RunUntil([&] {
      return LogCount("[tts handler] configure text length: " +
                      std::to_string(secret_text.size()) +
                      ", session = " + id) > 0;
    }));
    OnMain([] { base::log::SetLogLevel(7); });
    EXPECT_GE(LogCount("play text, trace = "), 1u);
    EXPECT_GE(LogCount(", text length = " + std::to_string(secret_text.size())),
              1u);
    EXPECT_EQ(LogCount(secret_text) > with_text, row.text_logged);
    if (first.empty()) {
      first = id;
    } else {
      EXPECT_TRUE(journal_.WaitFor("old " + first));
    }
  }
}

// A bad argument is reported as a session of its own that closes at once;
// an empty message is refused.
TEST_F(TTSControllerTest, IllegalArgumentsAreReportedOnce) {
  EXPECT_FALSE(FromMain(
      [&] { return controller_->ReportIllegalArgumentException(""); }));
  EXPECT_EQ(LogCount("report Illegal argument exception failed! message "
                     "empty!"),
            1u);
  EXPECT_TRUE(EventsOf(TTSDataReportManager::kQualityEventCode).empty());

  EXPECT_TRUE(FromMain([&] {
    return controller_->ReportIllegalArgumentException("index missing");
  }));
  const std::vector<test::ReportedEvent> events =
      EventsOf(TTSDataReportManager::kQualityEventCode);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("MV513"), "1");
  EXPECT_EQ(events[0].params.at("MV514"), "101");
  EXPECT_EQ(events[0].params.at("MV528"), "index missing");
}

}  // namespace
}  // namespace tts_controller_impl_test
}  // namespace kevda
