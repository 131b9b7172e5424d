#include "kevda/services/media/call/call_command_manager.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "util/time/time_util.h"

namespace kevda {
namespace {

using base::threading::test::LooperEnvironment;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::variant::Variant;

// The level-4 line of a dropped payload.
constexpr char kCallCommandIgnoreLine[] =
    "[call command] ignore recv message, intent = ";

// An incoming command's text; a null `seq` leaves it out, as does a
// negative `cmd_id`.
std::string IncomingCallCommand(const char* intent,
                                const char* seq,
                                int32_t cmd_id = -1,
                                const char* extra = nullptr) {
  std::string data = "{";
  auto add = [&](const std::string& member) {
    if (data.size() > 1)
      data += ",";
    data += member;
  };
  if (seq != nullptr)
    add(std::string("\"seq\":\"") + seq + "\"");
  if (cmd_id >= 0)
    add("\"cmdId\":" + std::to_string(cmd_id));
  if (extra != nullptr)
    add(extra);
  data += "}";
  return std::string("{\"intent\":\"") + intent + "\",\"data\":" + data + "}";
}

struct DeliveredCallCommand {
  std::string intent;
  Variant data;
  int32_t seq;
  int32_t cmd_id;
};

// Managers live on kevda's main looper, as in the call controller; the case
// reaches them there.
class CallCommandManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RunOnMainLooper([&] {
      manager_ = std::make_unique<CallCommandManager>();
      manager_->SetRecvCallback([this](const std::string& intent,
                                       const Variant& data, int32_t seq,
                                       int32_t cmd_id) {
        delivered_.push_back({intent, data, seq, cmd_id});
      });
    }));
  }

  void TearDown() override {
    ASSERT_TRUE(RunOnMainLooper([&] {
      manager_.reset();
      other_.reset();
    }));
  }

  void Receive(const std::string& payload) {
    ASSERT_TRUE(RunOnMainLooper([&] { manager_->OnRecvMessage(payload); }));
  }
  int32_t Seq() {
    return OnMainLooper([&] { return manager_->seq(); });
  }
  int32_t CmdId() {
    return OnMainLooper([&] { return manager_->cmd_id(); });
  }
  // The command text `build` makes on the main looper, parsed.
  template <typename Build>
  static Variant Built(Build build) {
    return base::json::JsonStrToVariant(OnMainLooper(build));
  }

  kevda::test::LogCaptureForTest log_;
  LooperEnvironment loopers_{/*manual_clock=*/false, "call command"};
  // Made, used and freed on the main looper.
  std::unique_ptr<CallCommandManager> manager_;
  std::unique_ptr<CallCommandManager> other_;
  // Written by the callback on the main looper, read once the case's calls
  // returned.
  std::vector<DeliveredCallCommand> delivered_;
};

struct CallCommandStep {
  std::string payload;
  bool delivered;
  // The manager's sequence and command id after the step (also what the
  // callback is given for a delivered step).
  int32_t seq;
  int32_t cmd_id;
};

// The sequence check and the refusal of what is no command: a stale or
// malformed command never reaches the callback, and each one dropped leaves
// one level-4 line.
TEST_F(CallCommandManagerTest, StaleAndMalformedCommandsNeverArrive) {
  const struct {
    const char* name;
    std::vector<CallCommandStep> steps;
    const char* line;  // the line each drop of the case writes, or null
  } cases[] = {
      {"an older seq",
       {{IncomingCallCommand("vadStart", "7"), true, 7, 0},
        {IncomingCallCommand("vadStart", "5"), false, 7, 0}},
       "[call command] ignore intent = vadStart, seq_ = 7, seq = 5"},
      {"the same seq with an older cmdId, then a newer seq with any",
       {{IncomingCallCommand("voiceCallEnd", "7", 3), true, 7, 3},
        {IncomingCallCommand("voiceCallEnd", "7", 2), false, 7, 3},
        {IncomingCallCommand("voiceCallEnd", "8", 1), true, 8, 1}},
       "[call command] ignore intent: voiceCallEnd because of cmd not "
       "increase :2"},
      {"the same seq and cmdId again",
       {{IncomingCallCommand("vadEnd", "4", 2), true, 4, 2},
        {IncomingCallCommand("vadEnd", "4", 2), true, 4, 2}},
       nullptr},
      {"an older cmdId of an older seq",
       {{IncomingCallCommand("voiceCallStart", "6", 5), true, 6, 5},
        {IncomingCallCommand("voiceCallStart", "5", 9), false, 6, 5}},
       "[call command] ignore intent = voiceCallStart, seq_ = 6, seq = 5"},
      {"an intent outside the sequenced four",
       {{IncomingCallCommand("voiceCallStart", "9"), true, 9, 0},
        {IncomingCallCommand("stopGenerateRsp", "1", 0), true, 9, 0}},
       nullptr},
      {"a command without seq",
       {{IncomingCallCommand("vadStart", "3", 4), true, 3, 4},
        {IncomingCallCommand("vadStart", nullptr, 1), true, 3, 4}},
       nullptr},
      {"a seq that is no decimal text counts as 0",
       {{IncomingCallCommand("vadEnd", "abc"), true, 0, 0},
        {IncomingCallCommand("vadEnd", "3"), true, 3, 0},
        {IncomingCallCommand("vadEnd", "x"), false, 3, 0},
        {IncomingCallCommand("vadEnd", nullptr, -1, "\"seq\":9"), false, 3, 0}},
       "[call command] ignore intent = vadEnd, seq_ = 3, seq = 0"},
      {"no command at all",
       {{"", false, 0, 0},
        {"not json", false, 0, 0},
        {"null", false, 0, 0},
        {"[{\"intent\":\"vadStart\"}]", false, 0, 0},
        {"{}", false, 0, 0},
        {R"({"data":{"seq":"4"}})", false, 0, 0},
        {R"({"intent":5,"data":{}})", false, 0, 0},
        {R"({"intent":"","data":{}})", false, 0, 0},
        {R"({"intent":{"name":"vadStart"}})", false, 0, 0},
        {IncomingCallCommand("vadStart", "2"), true, 2, 0}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivered_.clear();
    ASSERT_TRUE(RunOnMainLooper([&] { manager_->Init(); }));
    const size_t ignored_before = log_.Count(kCallCommandIgnoreLine);
    size_t drops = 0;
    size_t deliveries = 0;
    for (const CallCommandStep& step : c.steps) {
      SCOPED_TRACE(step.payload);
      Receive(step.payload);
      if (step.delivered) {
        ASSERT_EQ(delivered_.size(), ++deliveries);
        const DeliveredCallCommand& got = delivered_.back();
        const Variant sent = base::json::JsonStrToVariant(step.payload);
        EXPECT_EQ(got.intent, sent.GetString("intent"));
        EXPECT_EQ(got.data, sent.Get("data"));
        EXPECT_EQ(got.seq, step.seq);
        EXPECT_EQ(got.cmd_id, step.cmd_id);
      } else {
        ++drops;
        EXPECT_EQ(delivered_.size(), deliveries);
      }
      EXPECT_EQ(Seq(), step.seq);
      EXPECT_EQ(CmdId(), step.cmd_id);
    }
    EXPECT_EQ(log_.Count(kCallCommandIgnoreLine) - ignored_before, drops);
    if (c.line != nullptr) {
      EXPECT_EQ(log_.Count(c.line), drops) << log_.Text();
    }
  }
}

// Init (the call disconnected) starts the incoming sequence over; without a
// callback the check still moves it on.
TEST_F(CallCommandManagerTest, InitStartsTheSequenceOverAndTheCheckRunsAlone) {
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->SetRecvCallback(nullptr); }));
  Receive(IncomingCallCommand("vadStart", "7", 4));
  EXPECT_EQ(Seq(), 7);
  EXPECT_EQ(CmdId(), 4);
  ASSERT_TRUE(RunOnMainLooper([&] {
    manager_->SetRecvCallback([this](const std::string& intent,
                                     const Variant& data, int32_t seq,
                                     int32_t cmd_id) {
      delivered_.push_back({intent, data, seq, cmd_id});
    });
  }));
  Receive(IncomingCallCommand("vadStart", "5"));
  EXPECT_TRUE(delivered_.empty());

  ASSERT_TRUE(RunOnMainLooper([&] { manager_->Init(); }));
  EXPECT_EQ(Seq(), 0);
  EXPECT_EQ(CmdId(), 0);
  EXPECT_EQ(log_.Count("[call command] init, this = "), 1u);
  Receive(IncomingCallCommand("vadStart", "5", 1));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].seq, 5);
  EXPECT_EQ(delivered_[0].cmd_id, 1);
}

// What the server sends is the user's speech: the lines of a dropped command
// name its intent and size, and its text shows only at level 7.
TEST_F(CallCommandManagerTest, ADroppedCommandsTextIsWrittenOnlyAtLevel7) {
  const std::string stale =
      IncomingCallCommand("vadStart", "1", 0, "\"text\":\"SPOKEN-WORDS-91\"");
  const std::string malformed = "SPOKEN-WORDS-92 is no JSON";
  Receive(IncomingCallCommand("vadStart", "3"));
  for (int level : {4, 6, 7}) {
    SCOPED_TRACE(level);
    base::log::SetLogLevel(level);
    Receive(stale);
    Receive(malformed);
    base::log::SetLogLevel(7);
  }
  EXPECT_TRUE(delivered_.size() == 1);
  // Every level writes the level-4 lines.
  EXPECT_EQ(log_.Count("[call command] ignore recv message, intent = "
                       "vadStart, length = " +
                       std::to_string(stale.size()) + ", this = "),
            3u);
  EXPECT_EQ(log_.Count("[call command] ignore recv message, intent = , "
                       "length = " +
                       std::to_string(malformed.size()) + ", this = "),
            3u);
  EXPECT_EQ(log_.Count("[call command] ignore intent = vadStart, seq_ = 3, "
                       "seq = 1, this = "),
            3u);
  // The text once each, from the level-7 pass.
  EXPECT_EQ(log_.Count("SPOKEN-WORDS-91"), 2u);  // the message and its data
  EXPECT_EQ(log_.Count("SPOKEN-WORDS-92"), 1u);
}

// Common fields of an outgoing command: "seq" as text, "cmdId" the next
// number of the process, the ids, the time.
void ExpectCallCommandCommon(const Variant& data,
                             const std::string& seq,
                             int64_t cmd_id,
                             int64_t before_ms,
                             int64_t after_ms) {
  ASSERT_TRUE(data.IsMap());
  EXPECT_TRUE(data.Get("seq").IsString());
  EXPECT_EQ(data.GetString("seq"), seq);
  EXPECT_TRUE(data.Get("cmdId").IsInteger());
  EXPECT_EQ(data.GetInteger("cmdId"), cmd_id);
  EXPECT_EQ(data.GetString("userId"), "user-5");
  EXPECT_EQ(data.GetString("sessionId"), "trace-8");
  EXPECT_TRUE(data.Get("timestamp").IsInteger());
  EXPECT_GE(data.GetInteger("timestamp"), before_ms);
  EXPECT_LE(data.GetInteger("timestamp"), after_ms);
}

// Each builder's intent and own fields over the common ones; each takes the
// next command id.
TEST_F(CallCommandManagerTest, BuildersWriteTheirIntentAndFields) {
  using Builder = std::function<std::string(CallCommandManager&)>;
  Variant extra;
  extra.Set("seq", "mine");
  extra.Set("level", 3);
  Variant not_a_map;
  not_a_map.Add(1);
  const struct {
    const char* name;
    Builder build;
    const char* intent;
    const char* own;  // JSON of the fields beyond the common ones
    const char* seq = "12";
  } cases[] = {
      {"a plain command", [](auto& m) { return m.BuildCommand("endCall"); },
       "endCall", "{}"},
      {"data over the common fields",
       [&](auto& m) { return m.BuildCommand("keepaliveContent", extra); },
       "keepaliveContent", R"({"seq":"mine","level":3})", "mine"},
      {"data that is no map",
       [&](auto& m) { return m.BuildCommand("stopGenerate", not_a_map); },
       "stopGenerate", "{}"},
      {"startCall",
       [](auto& m) { return m.BuildStartCallCommand(false, true); },
       "startCall", R"({"bgmOption":0,"needgreeting":1})"},
      {"startCall with the answer position",
       [](auto& m) {
         return m.BuildStartCallCommand(true, false, int64_t{1} << 40, 3);
       },
       "startCall",
       R"({"bgmOption":1,"needgreeting":0,"answersubseq":1099511627776,)"
       R"("callStatus":3})"},
      {"updateTone",
       [](auto& m) { return m.BuildUpdateToneCommand("tone-2", "1", true); },
       "updateTone", R"({"source":"1","toneId":"tone-2","interrupt":1})"},
      {"pause", [](auto& m) { return m.BuildPauseResumeCommand(true); },
       "pauseVoicePlayReq", "{}"},
      {"resume", [](auto& m) { return m.BuildPauseResumeCommand(false); },
       "resumeVoicePlayReq", "{}"},
      {"pre-hangup", [](auto& m) { return m.BuildPlayPreHangupCommand(); },
       "playPreHangupContent", "{}"},
      {"querySet",
       [](auto& m) { return m.BuildQuerySetCommand("cms-3", "tone-4"); },
       "querySetReq",
       R"({"cmsId":"cms-3","toneId":"tone-4","instanceId":"1"})"},
  };
  ASSERT_TRUE(RunOnMainLooper([&] {
    manager_->set_user_id("user-5");
    manager_->set_session_id("trace-8");
    manager_->OnRecvMessage(IncomingCallCommand("vadStart", "12"));
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = util::time::GetTimestampMsec();
    const int64_t next = OnMainLooper(
        [&] { return manager_->BuildCommonData(false).GetInteger("cmdId"); });
    const Variant command = Built([&] { return c.build(*manager_); });
    const int64_t after = util::time::GetTimestampMsec();
    ASSERT_TRUE(command.IsMap());
    EXPECT_EQ(command.AsMap().size(), 2u);
    EXPECT_EQ(command.GetString("intent"), c.intent);
    const Variant& data = command.Get("data");
    ExpectCallCommandCommon(data, c.seq, next, before, after);
    const Variant own = base::json::JsonStrToVariant(c.own);
    std::set<std::string> keys = {"seq", "cmdId", "userId", "timestamp",
                                  "sessionId"};
    for (const auto& [key, value] : own.AsMap()) {
      keys.insert(key);
      EXPECT_EQ(data.Get(key), value) << key;
    }
    EXPECT_EQ(data.AsMap().size(), keys.size()) << data.ToString();
    // The builder used its id up.
    EXPECT_EQ(OnMainLooper([&] {
                return manager_->BuildCommonData(false).GetInteger("cmdId");
              }),
              next + 1);
  }
}

// The connect's cms id goes out with the first startCall only, of either
// form, until a new configuration brings one again.
TEST_F(CallCommandManagerTest, TheCmsIdGoesOutOncePerConnect) {
  CallConfig config;
  config.cms_id = "cms-1";
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->set_config(config); }));
  auto cms = [&](auto build) {
    const Variant data = Built([&] { return build(*manager_); }).Get("data");
    return data.Has("cmsId") ? data.GetString("cmsId") : "(none)";
  };
  auto short_form = [](CallCommandManager& m) {
    return m.BuildStartCallCommand(false, true);
  };
  auto long_form = [](CallCommandManager& m) {
    return m.BuildStartCallCommand(false, true, 7, 1);
  };
  EXPECT_EQ(cms(short_form), "cms-1");
  EXPECT_EQ(cms(short_form), "(none)");
  EXPECT_EQ(cms(long_form), "(none)");
  config.cms_id = "cms-2";
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->set_config(config); }));
  EXPECT_EQ(cms(long_form), "cms-2");
  EXPECT_EQ(cms(short_form), "(none)");
  EXPECT_EQ(OnMainLooper([&] { return manager_->config().cms_id; }), "");
}

int64_t CallCmdIdOf(const std::string& command) {
  return base::json::JsonStrToVariant(command).Get("data").GetInteger("cmdId");
}

// One counter for the process: ids run on across managers, the player-mode
// data shows the next one without using it up, and "seq" is the text of the
// manager's own sequence.
TEST_F(CallCommandManagerTest, CommandIdsRunOnAcrossManagers) {
  // A process of its own, so that nothing built a command before: the first
  // command carries 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        RunOnMainLooper([&] {
          CallCommandManager first;
          CallCommandManager second;
          const Variant player = first.BuildPlayerModeData();
          ok = player.GetInteger("cmdId") == 0 &&
               player.GetBoolean("is_player_mode") &&
               CallCmdIdOf(first.BuildCommand("endCall")) == 0 &&
               CallCmdIdOf(second.BuildPlayPreHangupCommand()) == 1 &&
               CallCmdIdOf(first.BuildStartCallCommand(false, false)) == 2;
        });
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(RunOnMainLooper([&] {
    manager_->OnRecvMessage(IncomingCallCommand("voiceCallStart", "12", 3));
  }));
  const Variant first =
      Built([&] { return manager_->BuildCommand("endCall"); });
  const int64_t id = first.Get("data").GetInteger("cmdId");
  // A manager made later goes on from there.
  ASSERT_TRUE(RunOnMainLooper(
      [&] { other_ = std::make_unique<CallCommandManager>(); }));
  const Variant second =
      Built([&] { return other_->BuildPauseResumeCommand(true); });
  EXPECT_EQ(second.Get("data").GetInteger("cmdId"), id + 1);
  const Variant player =
      OnMainLooper([&] { return manager_->BuildPlayerModeData(); });
  EXPECT_EQ(player.GetInteger("cmdId"), id + 2);
  EXPECT_TRUE(player.Get("is_player_mode").IsBoolean());
  EXPECT_TRUE(player.GetBoolean("is_player_mode"));
  EXPECT_EQ(player.AsMap().size(), 6u);
  const Variant third =
      Built([&] { return other_->BuildQuerySetCommand("c", "t"); });
  EXPECT_EQ(third.Get("data").GetInteger("cmdId"), id + 2);

  // "seq" is each manager's own last accepted sequence number, as text.
  EXPECT_EQ(first.Get("data").Get("seq"), Variant("12"));
  EXPECT_EQ(second.Get("data").Get("seq"), Variant("0"));
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->Init(); }));
  EXPECT_EQ(Built([&] { return manager_->BuildCommand("endCall"); })
                .Get("data")
                .Get("seq"),
            Variant("0"));
}

}  // namespace
}  // namespace kevda
