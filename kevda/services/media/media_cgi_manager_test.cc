// The media API requests against the scripted API peer: every reply shape the
// server or the client can produce, and what each request carries.
#include "kevda/services/media/media_cgi_manager.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/media/media_cgi_fixture_for_test.h"
#include "util/crypto/crypto.h"

namespace kevda {
namespace {

using base::json::JsonValue;

// The manager's paths with the leading slash, as the peer records them and as its scripts are
// keyed. They are spelled out again here, so a path changed only in the manager fails these tests.
constexpr char kMediaGenerateId[] = "/api/voicecall/generateId";
constexpr char kMediaAuth[] = "/api/user/vomrex/getAuthInfo";
constexpr char kMediaTones[] = "/api/user/agent/getUserTTSTones";
constexpr char kMediaUpdate[] = "/api/user/agent/update";

// Await waits for a single value, so the arguments of each callback are bundled into one struct.
// The structs must be default-constructible, since Await returns T{} when no answer came.
struct MediaIdAnswer {
  ResponseCommonInfo info;
  std::string id;
};
struct MediaAuthAnswer {
  bool ok = false;
  CGIAuthInfoResponse response;
};
struct MediaTonesAnswer {
  ResponseCommonInfo info;
  TonesInfo tones;
};

// Puts the whole head into one text to compare, such as "failed 500 0 http error". An empty
// message leaves a trailing space: "ok 200 0 ".
std::string MediaHead(const ResponseCommonInfo& info) {
  return std::string(info.success ? "ok " : "failed ") +
         std::to_string(info.status_code) + " " +
         std::to_string(info.biz_code) + " " + info.msg;
}

// Each helper sends one request and blocks the test until its callback has run. GetInstance and
// the request are called inside the lambda given to Await, which runs on the main looper, as the
// manager's looper check requires.
class MediaCgiManagerTest : public test::MediaCgiTest {
 protected:
  MediaIdAnswer GenerateId() {
    return Await<MediaIdAnswer>([](auto done) {
      MediaCGIManager::GetInstance()->GenerateVoiceCallId(
          [done](const ResponseCommonInfo& info, const std::string& id) {
            done({info, id});
          });
    });
  }
  MediaAuthAnswer Auth(uint64_t timeout_ms = 30000,
                       const std::string& a3 = "a3-of-device") {
    return Await<MediaAuthAnswer>([timeout_ms, a3](auto done) {
      MediaCGIManager::GetInstance()->GetAuthInfo(
          timeout_ms, CGIAuthInfoRequest{a3},
          [done](bool ok, CGIAuthInfoResponse* response) {
            // A failed assertion returns from this lambda only. `done` is then not called, and
            // Await reports a missing callback as well.
            ASSERT_NE(response, nullptr);
            // Copies the response, which is gone once the callback returns.
            done({ok, *response});
          });
    });
  }
  MediaTonesAnswer Tones(const std::string& agent_id = "agent-1") {
    return Await<MediaTonesAnswer>([agent_id](auto done) {
      MediaCGIManager::GetInstance()->RequestTonesInfo(
          agent_id,
          [done](const ResponseCommonInfo& info, const TonesInfo& tones) {
            done({info, tones});
          });
    });
  }
  // The agent, tone and source are fixed, and UpdateBodyCarriesTopOnlyWhenSet looks for the same
  // values in the body sent.
  ResponseCommonInfo Update(int32_t top = 0) {
    return Await<ResponseCommonInfo>([top](auto done) {
      MediaCGIManager::GetInstance()->UpdateTtsConfig(
          "agent-1", top, "tone-1", 2,
          [done](const ResponseCommonInfo& info) { done(info); });
    });
  }
};

// The one success rule of replies: HTTP 200 with code 0 or 200; the
// server's refusal keeps its code and message; anything that is not a JSON
// object, an HTTP failure or the client's own failure never passes.
TEST_F(MediaCgiManagerTest, ReplyHeadFollowsStatusAndCode) {
  // The voice change stands in for the other requests because its parser passes on
  // MediaVerdictOf's result unchanged. The HTTP 500 case carries code 0 in its body to show that
  // the status wins. The voice-call form has no message, so the text falls back to "server error".
  const struct {
    const char* name;
    const char* reply;  // null: signed out, so the client answers itself
    const char* head;
  } cases[] = {
      {"code 0", R"({"body": {"code": 0, "message": "ok"}})",
       "ok 200 0 success"},
      {"code 200", R"({"body": {"code": 200}})", "ok 200 200 success"},
      {"code 1001", R"({"body": {"code": 1001, "message": "no such agent"}})",
       "failed 200 1001 no such agent"},
      {"voice-call form", R"({"body": {"error": {"code": "1001"}}})",
       "failed 200 1001 server error"},
      {"HTTP 500", R"({"status": 500, "body": {"code": 0}})",
       "failed 500 0 http error"},
      {"not JSON", R"({"text": "<html>busy</html>"})",
       "failed 200 -1 parse json error"},
      {"array", R"({"body": [{"code": 0}]})", "failed 200 -1 parse json error"},
      {"client's own status", nullptr, "failed -404 0 http error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      Script(kMediaUpdate, c.reply);
    } else {
      // Nothing signs the user in again, so this case has to stay the last of the table.
      OnMain([] { PlatformLogout(); });
    }
    EXPECT_EQ(MediaHead(Update()), c.head);
  }
  // Signed out, nothing was sent.
  EXPECT_EQ(RequestsTo(kMediaUpdate).size(), std::size(cases) - 1);
}

// The voice change's body: "top" only when it is set.
TEST_F(MediaCgiManagerTest, UpdateBodyCarriesTopOnlyWhenSet) {
  // One script serves both rounds of the loop.
  Script(kMediaUpdate, R"({"body": {"code": 0}})");
  for (int32_t top : {0, 5}) {
    SCOPED_TRACE(top);
    // Drops the previous round's request, so that the count of 1 and sent[0] belong to this value
    // of `top`.
    peer_.ClearRequests();
    EXPECT_TRUE(Update(top).success);
    const std::vector<JsonValue> sent = RequestsTo(kMediaUpdate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"].AsString(), "POST");
    const JsonValue body = BodyOf(sent[0]);
    EXPECT_EQ(body["agentId"].AsString(), "agent-1");
    // Tests that the member is there at all, not its value: a "top" of 0 in the body would fail
    // the first round.
    EXPECT_EQ(body.Contain("top"), top != 0);
    if (top) {
      EXPECT_EQ(body["top"].AsInteger(), 5);
    }
    EXPECT_EQ(body["ttsConfig"]["toneId"].AsString(), "tone-1");
    EXPECT_EQ(body["ttsConfig"]["source"].AsInteger(), 2);
  }
}

// The call id comes from "data"."voice_call_id" of a reply whose "error"
// object holds the code as text; no "error" object is a parse error.
TEST_F(MediaCgiManagerTest, VoiceCallIdFromTheErrorObjectForm) {
  // The refused case carries an id as well, and the empty id expected for it shows that the
  // manager reads the id only after a success. The last case has a good top-level code but no
  // "error" object, which this request's parser does not accept.
  const struct {
    const char* body;
    const char* head;
    const char* id;
  } cases[] = {
      {R"({"error": {"code": "0", "message": "ok"},
           "data": {"voice_call_id": "call-a"}})",
       "ok 200 0 ok", "call-a"},
      {R"({"error": {"code": "200", "message": "ok"},
           "data": {"voice_call_id": "call-a"}})",
       "ok 200 200 ok", "call-a"},
      {R"({"error": {"code": "1001", "message": "busy"},
           "data": {"voice_call_id": "call-a"}})",
       "failed 200 1001 busy", ""},
      {R"({"code": 0, "data": {"voice_call_id": "call-a"}})",
       "failed 200 -1 parse json error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The case holds only the body; the peer's script wants it wrapped as the "body" of a reply.
    Script(kMediaGenerateId, std::string(R"({"body": )") + c.body + "}");
    const MediaIdAnswer answer = GenerateId();
    EXPECT_EQ(MediaHead(answer.info), c.head);
    EXPECT_EQ(answer.id, c.id);
  }
  // Holds the requests of all cases. They are built alike, so looking at the first is enough.
  const std::vector<JsonValue> sent = RequestsTo(kMediaGenerateId);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["method"].AsString(), "POST");
  EXPECT_EQ(sent[0]["body"].AsString(), "");
}

// Only a reply the channel can be joined with is `ok`: status 200, an
// object whose code is 0 or 200, an app id above 0, a tiny id that reads
// above 0 and a signature that decodes to something. Everything else is a
// failure with the authorisation fields at their defaults.
TEST_F(MediaCgiManagerTest, AuthInfoIsOkOnlyWhenJoinable) {
  // Scripts carry the Base64 form, while the answer must hold the decoded text.
  const std::string sign = util::crypto::Encode64("v1.77.123.abcd");
  // `members` lands behind "sign" inside the same object, so it has to begin with a comma. The
  // refused case repeats "code" this way, 0 first and then 1001, and its expectation holds because
  // the later one counts.
  auto reply = [&](const std::string& members) {
    return R"({"body": {"code": 0, "appId": 1400, "tinyId": "77", "sign": ")" +
           sign + "\"" + members + "}}";
  };
  const struct {
    std::string name;
    std::string reply;  // empty: signed out
    bool ok;
    const char* msg;
    // In milliseconds, while the scripts give seconds: 2 becomes 2000. The largest 64-bit value is
    // capped at 9223372036854775000, the last multiple of 1000 that fits.
    int64_t expire_time;
  } cases[] = {
      {"complete", reply(R"(, "expireTime": 2)"), true, "success", 2000},
      {"no expiry", reply(""), true, "success", 0},
      {"huge expiry", reply(R"(, "expireTime": 9223372036854775807)"), true,
       "success", std::numeric_limits<int64_t>::max() / 1000 * 1000},
      {"negative expiry", reply(R"(, "expireTime": -5)"), true, "success", 0},
      {"code 200 and a numeric tiny id",
       R"({"body": {"code": 200, "appId": 1400, "tinyId": 77, "sign": ")" +
           sign + R"("}})",
       true, "success", 0},
      {"no code",
       R"({"body": {"appId": 1400, "tinyId": "77", "sign": ")" + sign +
           R"("}})",
       true, "success", 0},
      {"refused", reply(R"(, "code": 1001, "message": "refused")"), false,
       "refused", 0},
      {"app id 0",
       R"({"body": {"code": 0, "appId": 0, "tinyId": "77", "sign": ")" + sign +
           R"("}})",
       false, "invalid auth info", 0},
      {"tiny id not a number",
       R"({"body": {"code": 0, "appId": 1400, "tinyId": "7x", "sign": ")" +
           sign + R"("}})",
       false, "invalid auth info", 0},
      {"no tiny id",
       R"({"body": {"code": 0, "appId": 1400, "sign": ")" + sign + R"("}})",
       false, "invalid auth info", 0},
      {"empty sign",
       R"({"body": {"code": 0, "appId": 1400, "tinyId": "77", "sign": ""}})",
       false, "invalid auth info", 0},
      {"sign not Base64",
       R"({"body": {"code": 0, "appId": 1400, "tinyId": "77", "sign": "%%%"}})",
       false, "invalid auth info", 0},
      {"not JSON", R"({"text": "ok"})", false, "parse json error", 0},
      {"array", R"({"body": [1]})", false, "parse json error", 0},
      {"HTTP 500", R"({"status": 500, "body": {}})", false, "http error", 0},
      {"signed out", "", false, "http error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As in the table above, signing out lasts for the rest of the test, so this case comes last.
    if (c.reply.empty())
      OnMain([] { PlatformLogout(); });
    else
      Script(kMediaAuth, c.reply);
    const MediaAuthAnswer answer = Auth();
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.response.success, c.ok);
    EXPECT_EQ(answer.response.msg, c.msg);
    // 0 even for the reply refused with 1001: CommonParseResponse does not fill biz_code, so the
    // message is what tells a refusal apart.
    EXPECT_EQ(answer.response.biz_code, 0);
    // The refused reply does carry app id 1400, tiny id 77 and a good signature. Expecting
    // defaults checks that none of them leaks into a failed answer.
    EXPECT_EQ(answer.response.app_id, c.ok ? 1400 : 0);
    EXPECT_EQ(answer.response.tiny_id, c.ok ? 77u : 0u);
    EXPECT_EQ(answer.response.sign, c.ok ? "v1.77.123.abcd" : "");
    EXPECT_EQ(answer.response.expire_time, c.expire_time);
  }
  // The signature itself never reaches the log.
  EXPECT_EQ(log_.Count(sign), 0u);
}

// The authorisation request: a POST of the styled empty value with the
// instance and device headers, ended by its own time-out.
TEST_F(MediaCgiManagerTest, AuthInfoRequestHeadersAndTimeout) {
  // The scripted reply comes 3000 ms late, far beyond the 500 ms the request is given. Had it been
  // read, its missing members would have given "invalid auth info" instead of "http error".
  Script(kMediaAuth, R"({"body": {"code": 0}, "delay_ms": 3000})");
  const auto started = std::chrono::steady_clock::now();
  const MediaAuthAnswer late = Auth(/*timeout_ms=*/500, "a3-text");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(late.ok);
  // A status below 0 is the client's own, so no server reply ended the wait.
  EXPECT_LT(late.response.status_code, 0);
  EXPECT_EQ(late.response.msg, "http error");
  // The bound lies below the peer's delay, which proves that the time-out ended the request, and
  // leaves a slow machine ample room above 500 ms.
  EXPECT_LT(waited, std::chrono::milliseconds(2900));
  // The client gives up on its own clock, so the peer may not have recorded the request yet.
  ASSERT_TRUE(RunUntil([&] { return RequestsTo(kMediaAuth).size() == 1; }));
  const JsonValue sent = RequestsTo(kMediaAuth)[0];
  EXPECT_EQ(sent["method"].AsString(), "POST");
  EXPECT_EQ(test::HeaderOf(sent, "x-instance-id"), "1");
  EXPECT_EQ(test::HeaderOf(sent, "x-a3"), "a3-text");
  // The token comes from the sign-in in the fixture's SetUp; the manager does not add it itself.
  EXPECT_EQ(test::HeaderOf(sent, "x-token"), "token-1");
  EXPECT_EQ(sent["body"].AsString(), JsonValue().ToStyledString());
}

// The voice lists: an empty object is an empty success, a whole-body array
// a parse error; bad elements are skipped with a line, numbers keep their
// low bits and reals stay reals.
TEST_F(MediaCgiManagerTest, TonesListsReadOnlyObjects) {
  Script(kMediaTones, R"({"body": {}})");
  // The slash, the space and the ampersand must all reach the peer encoded, which the path check
  // below confirms.
  MediaTonesAnswer empty = Tones("agent/1 &x");
  EXPECT_EQ(MediaHead(empty.info), "ok 200 0 ");
  EXPECT_TRUE(empty.tones.tts_tones.empty());
  EXPECT_TRUE(empty.tones.user_tts_tones.empty());
  EXPECT_TRUE(empty.tones.on_call_tones.empty());
  EXPECT_TRUE(empty.tones.agent_tts_tones.empty());
  EXPECT_EQ(empty.tones.gray_guide_words, nullptr);
  // RequestsTo matches the beginning of the path, so the query does not hide the request. This
  // must run before the next Tones() call for the count to be 1.
  const std::vector<JsonValue> sent = RequestsTo(kMediaTones);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"].AsString(), "GET");
  EXPECT_EQ(sent[0]["path"].AsString(),
            std::string(kMediaTones) + "?agent_id=agent%2F1%20%26x");

  Script(kMediaTones, R"({"body": [{"ttsTones": []}]})");
  EXPECT_EQ(MediaHead(Tones().info), "failed 200 -1 parse json error");
  // A body that says it failed fails, whatever lists it carries.
  Script(kMediaTones,
         R"({"body": {"code": 1001, "message": "no agent", "ttsTones": []}})");
  EXPECT_EQ(MediaHead(Tones().info), "failed 200 1001 no agent");
  // The voice-call form is understood here too; without a message the text is "server error".
  Script(kMediaTones, R"({"body": {"error": {"code": "7"}}})");
  EXPECT_EQ(MediaHead(Tones().info), "failed 200 7 server error");
  Script(kMediaTones, R"({"body": {"code": 0, "ttsTones": []}})");
  EXPECT_EQ(MediaHead(Tones().info), "ok 200 0 ");

  // Mixes good and bad parts in one reply. The 5 and the "x" are skipped, "userTtsTones" is an
  // object and gives an empty list, and the 7 among the tone ids turns into text. The order
  // 4294967297 is 2^32 + 1, of which the low 32 bits leave 1.
  Script(kMediaTones, R"({"body": {
      "ttsTones": [{"toneId": "a", "order": 4294967297}, 5, {"toneId": "b"}],
      "userTtsTones": {"not": "a list"},
      "onCallTones": [{"toneId": "c", "speed": 1.25, "updateOnSelect": true}],
      "agentTtsTones": [{"toneId": "d", "autoplay": true, "source": 3}],
      "grayGuideWords": {"onCallWords": "hi", "redDot": true,
                         "replaceRules": [{"text": "t", "darkColor": "#000"},
                                          "x"],
                         "toneIds": ["a", 7]}}})");
  const MediaTonesAnswer full = Tones();
  ASSERT_TRUE(full.info.success);
  // An ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(full.tones.tts_tones.size(), 2u);
  EXPECT_EQ(full.tones.tts_tones[0]->tone_id, "a");
  EXPECT_EQ(full.tones.tts_tones[0]->order, 1);
  // Third in the server's array but second in the list, since the 5 between them was dropped.
  EXPECT_EQ(full.tones.tts_tones[1]->tone_id, "b");
  EXPECT_TRUE(full.tones.user_tts_tones.empty());
  ASSERT_EQ(full.tones.on_call_tones.size(), 1u);
  EXPECT_FLOAT_EQ(full.tones.on_call_tones[0]->speed, 1.25f);
  EXPECT_TRUE(full.tones.on_call_tones[0]->update_on_select);
  ASSERT_EQ(full.tones.agent_tts_tones.size(), 1u);
  EXPECT_TRUE(full.tones.agent_tts_tones[0]->autoplay);
  EXPECT_EQ(full.tones.agent_tts_tones[0]->source, 3);
  ASSERT_NE(full.tones.gray_guide_words, nullptr);
  EXPECT_EQ(full.tones.gray_guide_words->on_call_words, "hi");
  EXPECT_TRUE(full.tones.gray_guide_words->red_dot);
  ASSERT_EQ(full.tones.gray_guide_words->replace_rules.size(), 1u);
  EXPECT_EQ(full.tones.gray_guide_words->replace_rules[0]->dark_color, "#000");
  EXPECT_EQ(full.tones.gray_guide_words->tone_ids,
            (std::vector<std::string>{"a", "7"}));
  // The index logged is the one in the server's array, where the 5 and the "x" both stand at
  // position 1.
  EXPECT_EQ(log_.Count("tts_tones[1] is not object"), 1u);
  EXPECT_EQ(log_.Count("replace_rules[1] is not object"), 1u);
}

// An API host that is not HTTPS is refused by the client before anything is
// sent, for every request of the manager.
TEST_F(MediaCgiManagerTest, PlainHttpHostIsRefused) {
  // A reply that would succeed, so the failed update below can only come from the client's
  // refusal.
  Script(kMediaUpdate, R"({"body": {"code": 0}})");
  // The domain table is shared by the whole process; the fixture's TearDown sets the scheme back
  // to "https" for the tests that follow.
  utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetScheme(
      utils::domain::kApi, "http");
  EXPECT_FALSE(GenerateId().info.success);
  const MediaAuthAnswer auth = Auth();
  EXPECT_FALSE(auth.ok);
  EXPECT_EQ(auth.response.msg, "http error");
  EXPECT_FALSE(Tones().info.success);
  const ResponseCommonInfo update = Update();
  EXPECT_EQ(update.msg, "http error");
  // A status below 0 again marks an answer the client made itself.
  EXPECT_LT(update.status_code, 0);
  // Looks at all paths, not just the media ones. SetUp clears the record after signing in, so
  // earlier traffic does not count.
  EXPECT_TRUE(peer_.Requests().empty());
  // GetAuthInfo writes this line before it hands the request over, so it appears even though
  // nothing is sent.
  EXPECT_GE(log_.Count("https_only :0"), 1u);
}

}  // namespace
}  // namespace kevda
