// The speech-recognition controller as the application layer reaches it:
// through the media service, on the real runtime, with the channel joined
// at the test voice service, the real recognition handler, and the default
// microphone a source of a sound server of the case's own. The handler
// calls the controller's delegate on the main looper; the cases that give
// the controller a result text call it there the same way.
#include "kevda/services/media/asr_controller_impl.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/services/media/asr_controller.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/util/database/database_for_test.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace asr_controller_impl_test {
namespace {

using base::threading::test::WaitUntil;

constexpr uint64_t kWaitMs = 30000;

// What the controller told its event handler, one line each. Written on
// the main looper, read by the case.
class EventJournal final : public ASREventHandler {
 public:
  void OnASRReply(const ASRReplyInfo& reply,
                  const std::string& session_id,
                  int32_t codec_type) override {
    Note("reply " + session_id + " " + std::to_string(codec_type) + " " +
         Fields(reply));
  }
  void OnASRAudioStateChanged(bool started,
                              const std::string& session_id) override {
    Note("audio " + session_id + " " + (started ? "on" : "off"));
  }
  void OnASRVolume(double, uint32_t, const std::string& session_id) override {
    Note("volume " + session_id);
  }
  void OnASRCustomEvent(const std::string& session_id,
                        const base::variant::Variant&) override {
    Note("custom " + session_id);
  }

  // The reply's fields in the record's order, "|" between.
  static std::string Fields(const ASRReplyInfo& r) {
    return r.session_id + "|" + r.asr_trace_id + "|" + r.text + "|" +
           r.error_message + "|" + std::to_string(r.cost) + "|" +
           std::to_string(r.sdk_error_code) + "|" + std::to_string(r.stage) +
           "|" + r.role + "|" + std::to_string(r.backend_status);
  }

  std::vector<std::string> Lines(const std::string& prefix = "") {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.rfind(prefix, 0) == 0)
        found.push_back(line);
    }
    return found;
  }
  bool WaitFor(const std::string& prefix) {
    return WaitUntil([&] { return !Lines(prefix).empty(); }, kWaitMs);
  }

 private:
  void Note(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A session id taken apart: "<tiny>_<random>_<ms>_<count>".
struct SessionIdParts {
  std::string tiny;
  uint32_t random = 0;
  int64_t ms = 0;
  uint64_t count = 0;
};
std::optional<SessionIdParts> ParseSessionId(const std::string& id) {
  static const std::regex kForm(R"(^(\d*)_(\d{1,2})_(\d+)_(\d+)$)");
  std::smatch match;
  if (!std::regex_match(id, match, kForm))
    return std::nullopt;
  return SessionIdParts{match[1], static_cast<uint32_t>(std::stoul(match[2])),
                        std::stoll(match[3]), std::stoull(match[4])};
}

class ASRControllerTest : public test::MediaServiceTest {
 protected:
  void SetUp() override {
    // Before the runtime: the library finds the sound server by
    // environment.
    ASSERT_TRUE(sound_.Start());
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    MediaService* service = Service();
    ASSERT_NE(service, nullptr);
    SetConfig();
    controller_ = FromMain([service] {
      return static_cast<ASRControllerImpl*>(service->GetASRController());
    });
    ASSERT_NE(controller_, nullptr);
    OnMain([&] { controller_->SetASREventHandler(journal_); });
  }

  void TearDown() override {
    if (controller_) {
      OnMain([&] {
        for (const std::string& id : ids_)
          controller_->CancelASR(id);
        controller_->SetASREventHandler({});
      });
    }
    MediaServiceTest::TearDown();
  }

  void SignInAndJoin(const std::string& user) {
    SignIn(user, "token-" + user);
    ASSERT_TRUE(JoinedTimes(1));
  }
  // The tiny id of the channel's authorisation, as the voice service saw
  // it.
  std::string TinyId() const {
    const std::vector<base::json::JsonValue> sessions =
        voice_->Entries("session");
    return sessions.empty()
               ? std::string()
               : std::to_string(sessions.back()["identifier"].AsInteger());
  }

  static StartASRParam Param(uint32_t timeout = 5000) {
    StartASRParam param;
    param.user_id = "user-1";
    param.conversation_id = "conv-1";
    param.timeout = timeout;
    param.intermediate_interval = 200;
    return param;
  }
  // Starts a session; its id (also of a refused start) is cancelled at the
  // end of the case.
  std::string Start(bool* started, const StartASRParam& param = Param()) {
    StartASRResult result;
    *started = FromMain([&] { return controller_->StartASR(param, &result); });
    if (!result.session_id.empty())
      ids_.push_back(result.session_id);
    return result.session_id;
  }

  // The result text handed to the controller as the handler hands it.
  void Deliver(const std::string& session_id,
               const std::string& json,
               int32_t codec_type = 0,
               std::optional<uint32_t> length = std::nullopt) {
    OnMain([&] {
      controller_->OnRecognitionResult(
          session_id, json.c_str(),
          length ? *length : static_cast<uint32_t>(json.size()), codec_type);
    });
  }

  static std::string UserDir() {
    return FromMain([] { return GetCurrentUserDirPath().value_or(""); });
  }
  // The counter as the sqlite3 tool reads it from the store of
  // `user_dir`; empty when there is none.
  static std::string StoredCounter(const std::string& user_dir) {
    const std::string store = util::file::MakeFilePath(
        util::file::MakeChildDirPath(user_dir,
                                     ASRControllerImpl::kStoreDirName),
        ASRControllerImpl::kStoreFileName);
    if (!std::filesystem::exists(store))
      return "no store";
    return database::test::RunSqliteTool(
        store, std::string("SELECT value FROM kv WHERE key = '") +
                   ASRControllerImpl::kProcessingCounterKey + "'");
  }

  // What the test voice service's recogniser does with the sessions
  // configured from now on.
  void Plan(const std::string& members) {
    ASSERT_TRUE(voice_->Ok(R"({"cmd": "asr_plan", )" + members + "}"));
  }

  av::test::CallSoundForTest sound_;
  ASRControllerImpl* controller_ = nullptr;
  std::shared_ptr<EventJournal> journal_ = std::make_shared<EventJournal>();
  std::vector<std::string> ids_;
};

// A session id is the tiny id, a random number below 100, the time in
// milliseconds and the process's session count, which goes up by one with
// every start, a refused one too. Before the channel's authorisation there
// is no tiny id.
TEST_F(ASRControllerTest, SessionIdsNameTheTinyIdTimeAndCount) {
  bool started = false;
  const std::string before_sign_in = Start(&started);
  const std::optional<SessionIdParts> first = ParseSessionId(before_sign_in);
  ASSERT_TRUE(first) << before_sign_in;
  EXPECT_EQ(first->tiny, "");
  OnMain([&] { controller_->CancelASR(before_sign_in); });

  SignInAndJoin("user-1");
  const std::string tiny = TinyId();
  ASSERT_FALSE(tiny.empty());
  const int64_t from_ms = util::time::GetTimestampMsec();
  const std::string one = Start(&started);
  EXPECT_TRUE(started);
  // One session at a time: the second start is refused, with its own id.
  const std::string two = Start(&started);
  EXPECT_FALSE(started);
  const int64_t to_ms = util::time::GetTimestampMsec();
  EXPECT_EQ(LogCount("[asr controller] start asr result = 1, session_id = " +
                     one + ", this = 0x"),
            1u);
  EXPECT_EQ(LogCount("[asr controller] start asr result = 0, session_id = " +
                     two + ", this = 0x"),
            1u);

  uint64_t count = first->count;
  for (const std::string& id : {one, two}) {
    SCOPED_TRACE(id);
    const std::optional<SessionIdParts> parts = ParseSessionId(id);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->tiny, tiny);
    EXPECT_LT(parts->random, 100u);
    EXPECT_GE(parts->ms, from_ms);
    EXPECT_LE(parts->ms, to_ms);
    EXPECT_EQ(parts->count, ++count);
  }
}

// A start first lets the media service bring the channel back; a retry
// keeps the caller's session and asks for no rejoin.
TEST_F(ASRControllerTest, AStartAsksForTheChannelAndARetryDoesNot) {
  SignInAndJoin("user-1");
  const std::string reconnect = "[media service] reconnect if needed.";
  const size_t reconnects = LogCount(reconnect);
  bool started = false;
  const std::string id = Start(&started);
  EXPECT_TRUE(started);
  EXPECT_EQ(LogCount(reconnect), reconnects + 1);
  OnMain([&] { controller_->CancelASR(id); });

  RetryASRParam retry;
  retry.user_id = "user-1";
  retry.session_id = "no-such-recording";
  retry.timeout = 5000;
  EXPECT_FALSE(FromMain([&] { return controller_->RetryASR(retry); }));
  EXPECT_EQ(LogCount(reconnect), reconnects + 1);
  EXPECT_EQ(LogCount("[asr controller] start asr result = 0, session_id = "
                     "no-such-recording, this = 0x"),
            1u);
}

// The handler's result JSON becomes the reply's fields (a missing member an
// empty text or 0); the session id and codec type the handler names go
// along. A text that is no JSON object, or JSON cut by its length, is
// logged and dropped; the length bounds the text.
TEST_F(ASRControllerTest, ResultTextsBecomeRepliesOrAreDropped) {
  struct Row {
    std::string json;
    std::optional<uint32_t> length;
    int32_t codec;
    std::string reply;  // empty: dropped
  };
  const std::string full =
      R"({"session_id":"s-1","asr_trace_id":"t-1","result":"turn left",)"
      R"("err":0,"errmsg":"","role":"asr","stage":1,"cost":120,)"
      R"("backend_status":3})";
  const Row rows[] = {
      {full, std::nullopt, 1, "reply arg 1 s-1|t-1|turn left||120|0|1|asr|3"},
      {"{}", std::nullopt, 0, "reply arg 0 ||||0|0|0||0"},
      {R"({"session_id":"s-2","err":103,"errmsg":"eof timeout","role":"asr",)"
       R"("stage":1,"cost":0,"backend_status":0,"extra":[1]})",
       std::nullopt, 0, "reply arg 0 s-2|||eof timeout|0|103|1|asr|0"},
      // The base library's readers: numbers in text, text from numbers.
      {R"({"session_id":7,"err":"101","cost":-5})", std::nullopt, 0,
       "reply arg 0 7||||0|101|0||0"},
      {R"({"result":"yes"}trailing)", 16, 0, "reply arg 0 ||yes||0|0|0||0"},
      {full, 20, 0, ""},
      {"not json {", std::nullopt, 0, ""},
      {R"(["turn left"])", std::nullopt, 0, ""},
      {R"("turn left")", std::nullopt, 0, ""},
      {"", std::nullopt, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const size_t failed = LogCount("asr result failed");
    const size_t replies = journal_->Lines("reply ").size();
    Deliver("arg", row.json, row.codec, row.length);
    const std::vector<std::string> lines = journal_->Lines("reply ");
    if (row.reply.empty()) {
      EXPECT_EQ(lines.size(), replies);
      EXPECT_EQ(LogCount("asr result failed"), failed + 1);
    } else {
      ASSERT_EQ(lines.size(), replies + 1);
      EXPECT_EQ(lines.back(), row.reply);
      EXPECT_EQ(LogCount("asr result failed"), failed);
    }
  }

  // The handler set last takes the results; once it is gone they go
  // nowhere.
  const size_t replies = journal_->Lines("reply ").size();
  auto other = std::make_shared<EventJournal>();
  OnMain([&] { controller_->SetASREventHandler(other); });
  Deliver("arg", full);
  EXPECT_EQ(other->Lines("reply ").size(), 1u);
  other.reset();
  Deliver("arg", full);
  EXPECT_EQ(journal_->Lines("reply ").size(), replies);
}

// What the user said stays out of the log below level 7: level 6 has the
// text's length; a text that is not JSON is never written.
TEST_F(ASRControllerTest, TheRecognisedTextIsLoggedOnlyAtLevel7) {
  const std::string spoken = "SPOKEN-WORDS-33";
  const std::string json = R"({"session_id":"s-9","result":")" + spoken + "\"}";
  for (int level : {4, 6, 7}) {
    SCOPED_TRACE(level);
    base::log::SetLogLevel(level);
    Deliver("s-9", json);
    Deliver("s-9", "SPOKEN-WORDS-34 is no JSON");
    base::log::SetLogLevel(7);
  }
  EXPECT_EQ(journal_->Lines("reply s-9").size(), 3u);
  EXPECT_EQ(LogCount("session_id s-9 asr_trace_id =  text length = " +
                     std::to_string(spoken.size()) + " cost 0"),
            2u);
  EXPECT_EQ(LogCount(spoken), 1u);  // the level-7 pass
  EXPECT_EQ(LogCount("session_id s-9 text = " + spoken), 1u);
  EXPECT_EQ(LogCount("SPOKEN-WORDS-34"), 0u);
  EXPECT_EQ(LogCount("asr result failed"), 3u);
}

// The counter lives in the store of the user signed in at the call, a
// SQLite file below that user's directory: each user reads back their
// own, and nobody signed in reads 0 and writes nothing.
TEST_F(ASRControllerTest, TheProcessingCounterIsKeptPerUser) {
  auto set = [&](uint32_t value) {
    OnMain([&] { controller_->SetASRProcessingCounter(value); });
  };
  auto get = [&] {
    return FromMain([&] { return controller_->GetASRProcessingCounter(); });
  };
  EXPECT_EQ(get(), 0u);
  set(3);
  EXPECT_EQ(get(), 0u);

  SignIn("user-1", "token-1");
  const std::string first = UserDir();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(get(), 0u);
  set(7);
  EXPECT_EQ(get(), 7u);
  EXPECT_EQ(StoredCounter(first), "7");

  PlatformLogout();
  RunMain();
  SignIn("user-2", "token-2");
  const std::string second = UserDir();
  ASSERT_NE(second, first);
  EXPECT_EQ(get(), 0u);
  // Every 32-bit count comes back as it was given.
  set(4000000000u);
  EXPECT_EQ(get(), 4000000000u);
  EXPECT_NE(StoredCounter(second), "");
  EXPECT_EQ(StoredCounter(first), "7");

  PlatformLogout();
  RunMain();
  EXPECT_EQ(get(), 0u);
  set(9);
  SignIn("user-1", "token-1");
  EXPECT_EQ(get(), 7u);
  EXPECT_EQ(StoredCounter(first), "7");
}

// The speech settings' store of a user, damaged while nobody is signed in
// (a torn write cut it to half; random bytes): the user's next sign-in sets
// it aside and keeps the counter in a new one, where before every write
// was lost for that user for good.
TEST_F(ASRControllerTest, ADamagedSettingsStoreIsSetAsideAtTheNextSignIn) {
  auto set = [&](uint32_t value) {
    OnMain([&] { controller_->SetASRProcessingCounter(value); });
  };
  auto get = [&] {
    return FromMain([&] { return controller_->GetASRProcessingCounter(); });
  };
  SignIn("user-1", "token-1");
  const std::string user = UserDir();
  ASSERT_FALSE(user.empty());
  const std::filesystem::path store =
      std::filesystem::path(util::file::MakeChildDirPath(
          user, ASRControllerImpl::kStoreDirName)) /
      ASRControllerImpl::kStoreFileName;
  uint32_t seed = 179;
  size_t expected_aside = 0;
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut to half" : "random bytes");
    set(7);
    ASSERT_EQ(StoredCounter(user), "7");
    // Signed out, the store is closed at its next use.
    PlatformLogout();
    RunMain();
    EXPECT_EQ(get(), 0u);
    const uintmax_t size = std::filesystem::file_size(store);
    if (cut) {
      std::filesystem::resize_file(store, size / 2);
    } else {
      std::string bytes(std::max<uintmax_t>(size, 4096), '\0');
      for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
      }
      std::ofstream(store, std::ios::binary | std::ios::trunc) << bytes;
    }

    SignIn("user-1", "token-1");
    EXPECT_EQ(get(), 0u);
    set(5);
    EXPECT_EQ(get(), 5u);
    EXPECT_EQ(StoredCounter(user), "5");
    ++expected_aside;
    size_t aside = 0;
    const std::string prefix =
        std::string(ASRControllerImpl::kStoreFileName) + ".damaged-";
    for (const auto& entry :
         std::filesystem::directory_iterator(store.parent_path())) {
      const std::string name = entry.path().filename().string();
      const bool side = name.ends_with("-wal") || name.ends_with("-shm") ||
                        name.ends_with("-journal");
      if (name.starts_with(prefix) && !side)
        ++aside;
    }
    EXPECT_EQ(aside, expected_aside);
  }
}

// A session on the whole road: the microphone's capture reaches the event
// handler, the recogniser names the tone it heard, its answer comes back as
// a reply of the session, with the handler's trace id that starts with the
// tiny id, and the session is reported.
TEST_F(ASRControllerTest, ARecognisedSessionReachesTheEventHandler) {
  ASSERT_TRUE(sound_.PlayIntoMicrophone(440));
  Plan(R"("cost_ms": 42, "backend_status": 3)");
  SignInAndJoin("user-1");
  bool started = false;
  const std::string id = Start(&started);
  ASSERT_TRUE(started);
  ASSERT_TRUE(journal_->WaitFor("audio " + id + " on"));
  ASSERT_TRUE(LogReaches("[asr handler] stream running, origin id" + id, 1));
  // A second of the tone.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t frames = 0;
        for (const base::json::JsonValue& entry : voice_->Entries("data")) {
          frames += entry["stream"].AsString() == "newasr-send-stream" &&
                    entry["length"].AsInteger() > 0;
        }
        return frames >= 50;
      },
      kWaitMs));

  EXPECT_TRUE(FromMain([&] { return controller_->StopASR(id); }));
  ASSERT_TRUE(journal_->WaitFor("reply " + id));
  const std::vector<std::string> replies = journal_->Lines("reply ");
  ASSERT_EQ(replies.size(), 1u);
  const std::string head = "reply " + id + " 0 " + id + "|" + TinyId() + "_";
  EXPECT_EQ(replies[0].rfind(head, 0), 0u) << replies[0];
  const std::string tail = "|tone 440||42|0|1|asr|3";
  ASSERT_GE(replies[0].size(), tail.size());
  EXPECT_EQ(replies[0].substr(replies[0].size() - tail.size()), tail);
  ASSERT_TRUE(WaitUntil([] { return !EventsOf("asr_vosket_result").empty(); },
                        kWaitMs));
  const std::vector<test::ReportedEvent> reports =
      EventsOf("asr_vosket_result");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV501"), "0");
  // The text's length in characters, never the text.
  EXPECT_EQ(reports[0].params.at("MV503"), "8");
}

// A stopped session the service never answers ends with the close
// time-out the start gave: the reply says why, and carries no text.
TEST_F(ASRControllerTest, AnUnansweredStopEndsWithTheCloseTimeout) {
  Plan(R"("silent": true)");
  SignInAndJoin("user-1");
  bool started = false;
  const std::string id = Start(&started, Param(/*timeout=*/300));
  ASSERT_TRUE(started);
  EXPECT_TRUE(FromMain([&] { return controller_->StopASR(id); }));
  EXPECT_EQ(
      LogCount("[asr controller] stop asr session_id = " + id + ", this = 0x"),
      1u);
  ASSERT_TRUE(journal_->WaitFor("reply " + id));
  const std::vector<std::string> replies = journal_->Lines("reply ");
  ASSERT_EQ(replies.size(), 1u);
  const std::string tail = "||eof timeout|0|103|1|asr|0";
  ASSERT_GE(replies[0].size(), tail.size());
  EXPECT_EQ(replies[0].substr(replies[0].size() - tail.size()), tail)
      << replies[0];
  EXPECT_EQ(replies[0].rfind("reply " + id + " 0 " + id + "|", 0), 0u);
}

}  // namespace
}  // namespace asr_controller_impl_test
}  // namespace kevda
