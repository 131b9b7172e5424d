/*
 * Runs the skill and cache models, mostly against a scripted server, and checks the JSON text that
 * callers and subscribers get. Calls through AsyncCall run on the main looper, while replies and
 * events gather in a Heard, on which the test thread waits before it compares. The filter is also
 * tested on its own, and one test runs both models without any services.
 */
#include "quenmark/models/agent_skill/agent_skill_biz_model.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/cache/cache_biz_model.h"

namespace tv {
namespace agent_skill_biz_model_test {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

constexpr char kPath[] = "/api/inputguide/v3/agentskills";

// What reached the caller, in order: "event <json>" or "reply <json>".
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void Add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  // `count` is the total since the Heard was made, not the number of new lines, and lines that
  // came before the wait count too. False means 20 seconds passed without enough.
  bool Wait(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return lines.size() >= count; });
  }
  // Returns a copy and leaves the lines in place, so later totals include them.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

std::string Json(const Variant& value) {
  return base::json::VariantToJsonStr(value);
}

// Returns the model's own answer, which tells whether the call was taken, not how it ended.
// `heard` is held by reference and must outlive the replies.
bool AsyncCall(kevda::BaseModel& model,
               int method,
               const std::string& json,
               Heard& heard) {
  Variant args = json.empty() ? Variant() : base::json::JsonStrToVariant(json);
  return CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model.AsyncCall(
            method, &args,
            [&heard](Variant&& reply) { heard.Add("reply " + Json(reply)); },
            nullptr);
      },
      false);
}

class AgentSkillBizModelTest : public ::testing::Test {
 protected:
  // Logs in before the model is made, and subscribes before a test can call it, so that no event
  // is missed.
  AgentSkillBizModelTest() {
    RunOnMainLooperAndWait(FROM_HERE, [] {
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    model_ = env_.Make<AgentSkillBizModel>("kAgentSkill");
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      model_->Subscribe(1, 7, [this](const Variant* payload) {
        heard_.Add("event " + (payload ? Json(*payload) : std::string()));
      });
    });
  }
  // The wait keeps the members alive until both steps have run on the looper.
  ~AgentSkillBizModelTest() override {
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      model_->UnInit();
      kevda::PlatformLogout();
    });
  }

  void Script(const std::string& reply) {
    api_.peer.Script(std::string("{\"") + kPath + "\": " + reply + "}");
  }

  // Declared before `env_` and `model_`, so the scripted peer is built before them and destroyed
  // after them.
  test::PeerAsApiBase api_;
  Env env_;
  std::shared_ptr<AgentSkillBizModel> model_;
  Heard heard_;
};

// Actions 12 and 13 sit on either side of the limit, so an off-by-one in the filter would show.
constexpr char kFourActions[] =
    R"({"body": {"code": 0, "msg": "", "data": {
         "cat": {"sequenceId": "4", "skills": [
           {"skillId": "a", "skillAction": 3},
           {"skillId": "b", "skillAction": 12},
           {"skillId": "c", "skillAction": 13},
           {"skillId": "d", "skillAction": 40}]}}}})";

TEST_F(AgentSkillBizModelTest, CachedListFiresEventOneBeforeItsReply) {
  Script(kFourActions);
  const std::string args = R"({"agentId": "ag", "enumInputBoxStyle": 1})";
  ASSERT_TRUE(AsyncCall(*model_, 1, args, heard_));
  ASSERT_TRUE(heard_.Wait(1));
  // The same call again now finds the first answer cached and adds three lines, which makes four
  // in all.
  ASSERT_TRUE(AsyncCall(*model_, 1, args, heard_));
  ASSERT_TRUE(heard_.Wait(4));
  const std::vector<std::string> lines = heard_.Take();
  ASSERT_EQ(lines.size(), 4u);
  // Server only; then the cached list as event and reply; then the server.
  EXPECT_EQ(lines[0].rfind("reply ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("event ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("reply ", 0), 0u) << lines[2];
  // "event " and "reply " are both six characters long, so this compares the bare JSON: the event
  // carries the same payload as the reply.
  EXPECT_EQ(lines[1].substr(6), lines[2].substr(6));
  EXPECT_EQ(lines[3].rfind("reply ", 0), 0u) << lines[3];
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"skillId\":\"a\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"skillId\":\"b\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"skillId\":\"c\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"skillId\":\"d\""), std::string::npos) << line;
  }
  // One line per list with unsupported skills (three lists here).
  EXPECT_GE(env_.log().Count("found an unsupported type: 2 skills left out"),
            2u);
  // The body reached the server with the defaults of the missing keys.
  bool seen = false;
  // Requests for other paths are passed over; `seen` makes sure that the checks in the loop ran at
  // least once.
  for (const base::json::JsonValue& request : api_.peer.Requests()) {
    if (request["path"].AsString() != kPath)
      continue;
    base::json::JsonValue body;
    const std::string text = request["body"].AsString();
    ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
    EXPECT_EQ(body["category"].AsString(), "");
    EXPECT_FALSE(body["isTemporary"].AsBoolean());
    seen = true;
  }
  EXPECT_TRUE(seen);
}

// `data` is {} here, where a call refused for its arguments gives null.
TEST_F(AgentSkillBizModelTest, FailuresReplyAnEmptyDataMap) {
  Script(R"({"status": 500, "body": {}})");
  ASSERT_TRUE(AsyncCall(*model_, 1, R"({"agentId": "ag"})", heard_));
  ASSERT_TRUE(heard_.Wait(1));
  EXPECT_EQ(heard_.Take()[0],
            R"(reply {"suc":false,"data":{},"code":-2,"msg":""})");
}

TEST_F(AgentSkillBizModelTest, RefusedCallsAnswerFalse) {
  Heard refused;
  // Without an agentId the call returns false and also replies. No wait is needed, because the
  // reply has come by the time the call returns.
  EXPECT_FALSE(AsyncCall(*model_, 1, R"({"token": "t"})", refused));
  ASSERT_EQ(refused.Take().size(), 1u);
  EXPECT_EQ(refused.Take()[0],
            R"(reply {"suc":false,"data":null,"code":-1,"msg":""})");
  Heard other;
  // Method 2 is refused without a reply, so only the return value tells the caller.
  EXPECT_FALSE(AsyncCall(*model_, 2, R"({"agentId": "ag"})", other));
  EXPECT_TRUE(other.Take().empty());

  const struct {
    const char* args;
    bool answer;
    const char* line;
  } reports[] = {
      {R"({"action": 1, "banner_id_list": [0, "x", true]})", false,
       "banner_id_list is empty"},
      {R"({"action": 1, "banner_id_list": 5})", false, "params error"},
      {R"({"banner_id_list": [5]})", false, "params error"},
      {R"({"action": 1, "banner_id_list": [0, 5, "x", 6]})", true,
       "banner_id_list:"},
  };
  // The log keeps growing and two rows look for the same text, so each row checks that its own
  // call added a line.
  for (const auto& r : reports) {
    SCOPED_TRACE(r.args);
    const size_t before = env_.log().Count(r.line);
    EXPECT_EQ(Env::Call(*model_, 1, r.args), r.answer);
    EXPECT_GT(env_.log().Count(r.line), before);
  }
  EXPECT_FALSE(Env::Call(*model_, 2, R"({"action": 1})"));
}

// Whole JSON texts are compared, so the key order z, a, m counts as well. "note" goes because it
// is no list, while "m" stays as an empty one.
TEST(FilterSupportedSkillsTest, KeepsListsInOrderAndLogsOnlyACount) {
  test::BizModelEnvForTest env;
  const struct {
    const char* data;
    const char* kept;
  } cases[] = {
      {"null", "{}"},
      {"[1, 2]", "{}"},
      {R"({"z": [{"skillId": "a", "skillAction": 1, "n": [1, {"x": "y"}]},
                 {"skillId": "b", "skillAction": 13,
                  "skillPrompt": "prompt-of-b"}],
           "note": "not a list",
           "a": [{"skillId": "c", "skillAction": 12}],
           "m": [{"skillId": "d", "skillAction": 99,
                  "skillPrompt": "prompt-of-d"}]})",
       R"({"z":[{"skillId":"a","skillAction":1,"n":[1,{"x":"y"}]}],)"
       R"("a":[{"skillId":"c","skillAction":12}],"m":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Json(FilterSupportedSkills(base::json::JsonStrToVariant(c.data))),
              c.kept);
  }
  // Skills b and d are dropped from two different lists but logged as one count; the first two
  // cases add no such line.
  EXPECT_EQ(env.log().Count("found an unsupported type: 2 skills left out"),
            1u);
  // A skill's text never reaches the log, at any level.
  EXPECT_EQ(env.log().Count("prompt-of-"), 0u);
}

TEST(AgentSkillAndCacheWithoutServicesTest, AnswerTheirFailureReplies) {
  // No runtime: neither service can be found, and the callers still hear.
  Heard heard;
  auto skills = std::make_shared<AgentSkillBizModel>();
  skills->SetType("kAgentSkill");
  // Null arguments are refused here, whereas kCache takes them for its method 1 below.
  EXPECT_TRUE(skills->AsyncCall(
                  1, nullptr, [&](Variant&&) {}, nullptr) == false);
  Variant args = base::json::JsonStrToVariant(R"({"agentId": "ag"})");
  // True although the reply reports failure: the call was taken, and its outcome comes through the
  // callback.
  EXPECT_TRUE(skills->AsyncCall(
      1, &args, [&](Variant&& reply) { heard.Add(Json(reply)); }, nullptr));
  auto cache = std::make_shared<CacheBizModel>();
  cache->SetType("kCache");
  EXPECT_TRUE(cache->AsyncCall(
      1, nullptr, [&](Variant&& reply) { heard.Add(Json(reply)); }, nullptr));
  const std::vector<std::string> lines = heard.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"suc":false,"data":null,"code":-1,)"
                      R"("msg":"service nil"})");
  EXPECT_EQ(lines[1], R"({"suc":false,"code":-1})");
}

TEST(CacheBizModelTest, OnlyTheAsynchronousClearReachesTheService) {
  test::BizModelEnvForTest env;
  auto cache = env.Make<CacheBizModel>("kCache");
  EXPECT_FALSE(test::BizModelEnvForTest::Call(*cache, 1, "{}"));
  EXPECT_GE(env.log().Count("direct call is not supported, async please"), 1u);
  Heard heard;
  // This refused call must not reply: the check at the end allows a single line, that of the
  // clear.
  EXPECT_FALSE(AsyncCall(*cache, 2, "{}", heard));
  // The clean-up reaches the cache service, which answers once every
  // registered task has cleared its (empty) database.
  EXPECT_TRUE(AsyncCall(*cache, 1, "{}", heard));
  ASSERT_TRUE(heard.Wait(1));
  EXPECT_EQ(heard.Take(),
            std::vector<std::string>{R"(reply {"suc":true,"code":0})"});
}

}  // namespace
}  // namespace agent_skill_biz_model_test
}  // namespace tv
