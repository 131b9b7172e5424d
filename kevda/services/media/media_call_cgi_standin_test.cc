// The media and call API requests against the service stand-in's call road
// (tools/service_standin/call_road.py) over TLS on 127.0.0.1, with the test
// user signed in: what each answer gives the caller, and what the stand-in
// saw of each request (paths, header names, bodies).
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/media/call_cgi_manager.h"
#include "kevda/services/media/media_cgi_fixture_for_test.h"
#include "kevda/services/media/media_cgi_manager.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;

bool StandinHas(const JsonValue& names, const std::string& name) {
  for (size_t i = 0; i < names.Size(); ++i) {
    if (names[i].AsString() == name)
      return true;
  }
  return false;
}

struct StandinAuthAnswer {
  bool ok = false;
  CGIAuthInfoResponse response;
};

class MediaCallStandinTest : public test::MediaCgiTest {
 protected:
  void SetUp() override {
    test::MediaCgiTest::SetUp();
    ASSERT_NE(standin_.port(), 0) << "the stand-in did not start";
    ASSERT_TRUE(standin_.trusted());
    UseApiHost(standin_.port());
  }

  StandinAuthAnswer Auth() {
    return Await<StandinAuthAnswer>([](auto done) {
      MediaCGIManager::GetInstance()->GetAuthInfo(
          30000, CGIAuthInfoRequest{"device-a3"},
          [done](bool ok, CGIAuthInfoResponse* response) {
            done({ok, *response});
          });
    });
  }
  ResponseCommonInfo Update(int32_t top, const std::string& tone) {
    return Await<ResponseCommonInfo>([top, tone](auto done) {
      MediaCGIManager::GetInstance()->UpdateTtsConfig(
          "agent-s", top, tone, 2,
          [done](const ResponseCommonInfo& info) { done(info); });
    });
  }

  util::file::TempDirForTest standin_dir_;
  test::CallRoadStandin standin_{standin_dir_.Path("")};
};

// The authorisation is joinable and its signature is the stand-in's form
// for this user's tiny id, valid for the time the reply names; the request
// carried the login, instance and device headers.
TEST_F(MediaCallStandinTest, AuthorisationIsSignedForTheUser) {
  for (int seconds : {3600, 2}) {
    SCOPED_TRACE(seconds);
    if (seconds != 3600)
      standin_.Control(R"({"expire_seconds": )" + std::to_string(seconds) +
                       "}");
    const auto asked = std::time(nullptr);
    const StandinAuthAnswer answer = Auth();
    ASSERT_TRUE(answer.ok) << answer.response.msg;
    EXPECT_TRUE(answer.response.success);
    EXPECT_EQ(answer.response.status_code, 200);
    EXPECT_EQ(answer.response.app_id, 1600000001);
    EXPECT_GT(answer.response.tiny_id, 0u);
    EXPECT_EQ(answer.response.expire_time, seconds * 1000);
    // "v1.<tiny id>.<expiry>.<64 hex digits>"
    const std::string head =
        "v1." + std::to_string(answer.response.tiny_id) + ".";
    const std::string& sign = answer.response.sign;
    ASSERT_EQ(sign.rfind(head, 0), 0u) << sign;
    const size_t dot = sign.find('.', head.size());
    ASSERT_NE(dot, std::string::npos);
    const long long expiry = std::stoll(sign.substr(head.size()));
    EXPECT_NEAR(expiry, asked + seconds, 5);
    EXPECT_EQ(sign.size() - dot - 1, 64u);
  }
  const std::vector<JsonValue> seen =
      standin_.Entries("/api/user/vomrex/getAuthInfo");
  ASSERT_EQ(seen.size(), 2u);
  for (const char* name : {"x-instance-id", "x-a3", "x-token", "x-id"})
    EXPECT_TRUE(StandinHas(seen[0]["headers"], name)) << name;
  EXPECT_EQ(seen[0]["method"].AsString(), "POST");
  EXPECT_TRUE(seen[0]["body"].IsNull());
  EXPECT_EQ(seen[0]["body_length"].AsInteger(),
            static_cast<int64_t>(JsonValue().ToStyledString().size()));
}

// A stand-in reply the channel cannot be joined with is never `ok`.
TEST_F(MediaCallStandinTest, UnjoinableAuthorisationFails) {
  standin_.Control(R"({"replies": {"/api/user/vomrex/getAuthInfo":
      {"body": {"code": 0, "appId": 1, "tinyId": "5", "sign": ""}}}})");
  const StandinAuthAnswer answer = Auth();
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.response.success);
  EXPECT_EQ(answer.response.tiny_id, 0u);
}

// A call id each time; the call configuration and guide list as the call
// page reads them, the configuration asked for by agent.
TEST_F(MediaCallStandinTest, CallRequestsAnswerTheCallPage) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(Await<std::string>([](auto done) {
      MediaCGIManager::GetInstance()->GenerateVoiceCallId(
          [done](const ResponseCommonInfo& info, const std::string& id) {
            done(info.success ? id : "failed: " + info.msg);
          });
    }));
  }
  EXPECT_EQ(ids[0].rfind("vc-", 0), 0u) << ids[0];
  EXPECT_NE(ids[0], ids[1]);

  const CallConfigResponse config = Await<CallConfigResponse>([](auto done) {
    CallCGIManager::GetInstance()->FetchCallConfig(
        "agent-s", [done](const CallConfigResponse& r) { done(r); });
  });
  ASSERT_TRUE(config.success) << config.msg;
  EXPECT_EQ(config.conversation_id, "call-conv-agent-s");
  EXPECT_EQ(config.voice_call.voice_call_id.rfind("vc-", 0), 0u);
  EXPECT_EQ(config.tts_config.tone_id, "101");
  EXPECT_TRUE(config.phone.enable);
  EXPECT_EQ(config.video_phone.media_type,
            (std::vector<std::string>{"audio", "video"}));

  const CallRecommendList list = Await<CallRecommendList>([](auto done) {
    CallCGIManager::GetInstance()->RequestRecommendList(
        [done](const ResponseCommonInfo&, const CallRecommendList& l) {
          done(l);
        });
  });
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].id, "1");
  EXPECT_FALSE(list.items[0].query.empty());

  EXPECT_EQ(standin_.Entries("/api/voicecall/generateId").size(), 2u);
  const std::vector<JsonValue> asked =
      standin_.Entries("/api/voicecall/getCallConfig");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["body"].ToCompactString(), R"({"agentId":"agent-s"})");
  EXPECT_TRUE(StandinHas(asked[0]["headers"], "x-token"));
  const std::vector<JsonValue> guide =
      standin_.Entries("/api/voicecall/getGuideList");
  ASSERT_EQ(guide.size(), 1u);
  EXPECT_EQ(guide[0]["body_length"].AsInteger(), 0);
}

// A voice change the server accepts shows in the agent's voice list and
// its call configuration; one it refuses is reported as refused, not saved.
TEST_F(MediaCallStandinTest, VoiceChangeSavedOrRefused) {
  const ResponseCommonInfo saved = Update(5, "103");
  EXPECT_TRUE(saved.success) << saved.msg;
  const ResponseCommonInfo refused = Update(0, "no-such-tone");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.status_code, 200);
  EXPECT_EQ(refused.biz_code, 1001);
  EXPECT_EQ(refused.msg, "unknown tone");

  const TonesInfo tones = Await<TonesInfo>([](auto done) {
    MediaCGIManager::GetInstance()->RequestTonesInfo(
        "agent-s",
        [done](const ResponseCommonInfo&, const TonesInfo& t) { done(t); });
  });
  ASSERT_EQ(tones.agent_tts_tones.size(), 1u);
  EXPECT_EQ(tones.agent_tts_tones[0]->tone_id, "103");
  EXPECT_EQ(tones.agent_tts_tones[0]->source, 2);
  EXPECT_EQ(tones.tts_tones.size(), 7u);
  ASSERT_NE(tones.gray_guide_words, nullptr);
  EXPECT_EQ(tones.gray_guide_words->replace_rules.size(), 1u);

  const std::vector<JsonValue> updates =
      standin_.Entries("/api/user/agent/update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["body"].ToCompactString(),
            R"({"agentId":"agent-s","top":5,"ttsConfig":{"toneId":)"
            R"("103","source":2}})");
  EXPECT_FALSE(updates[1]["body"].Contain("top"));
  const std::vector<JsonValue> listed =
      standin_.Entries("/api/user/agent/getUserTTSTones");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["method"].AsString(), "GET");
}

}  // namespace
}  // namespace kevda
