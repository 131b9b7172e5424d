#include "kevda/services/agent_skill/agent_skill_biz_service_impl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "kevda/services/localization/localization_service.h"

namespace kevda::test {
namespace agent_skill_biz_service_test {
namespace {

using base::variant::Variant;

constexpr char kPath[] = "api/inputguide/v3/agentskills";
constexpr char kSkillFile[] = "skills_info_zkv_file";

struct Delivery {
  bool success = false;
  int32_t code = 0;
  std::string message;
  bool from_cache = false;
  Variant data;
  // Whether the delivery came inside FetchAgentSkillList.
  bool inside_call = false;
};

struct Deliveries {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Delivery> list;
  bool in_call = false;

  AgentSkillBizService::FetchCallback Callback() {
    return [this](bool success, const FetchAgentSkillListResult* result) {
      std::lock_guard lock(mutex);
      list.push_back({success, result->code, result->message,
                      result->from_cache, result->data, in_call});
      cv.notify_all();
    };
  }
  bool Wait(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return list.size() >= count; });
  }
  std::vector<Delivery> Take() {
    std::lock_guard lock(mutex);
    return list;
  }
};

std::string ListReply(const std::string& sequence,
                      const std::string& skills,
                      int code = 0) {
  return R"({"body": {"code": )" + std::to_string(code) +
         R"(, "msg": "m", "data": {"cat": {"sequenceId": ")" + sequence +
         R"(", "skills": [)" + skills + "]}}}}";
}

class AgentSkillServiceTest : public AgentRuntimeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  // On the main looper only.
  static AgentSkillBizServiceImpl* Service() {
    return dynamic_cast<AgentSkillBizServiceImpl*>(QueryAgentSkillBizService());
  }

  // `sequence_after`, when given, is the service's sequence id as the call
  // returns, read in the same turn of the looper: the server's answer may
  // land on the next one.
  void Fetch(Deliveries& out,
             const std::string& agent,
             int style,
             const std::string& token = "",
             int64_t* sequence_after = nullptr) {
    OnMain([&] {
      {
        std::lock_guard lock(out.mutex);
        out.in_call = true;
      }
      Service()->FetchAgentSkillList(agent, "ad", token, false, style,
                                     out.Callback());
      if (sequence_after)
        *sequence_after = Service()->GetSequenceId();
      std::lock_guard lock(out.mutex);
      out.in_call = false;
    });
  }

  static std::string CacheKey(const std::string& agent) {
    std::string language;
    OnMain([&] { language = utils::GetCurrentLanguageTag(); });
    return "skills_list_info_" + agent + "_" + language;
  }
};

TEST_F(AgentSkillServiceTest, InputBoxListIsCachedAndServedFirstNextTime) {
  Script({{kPath, ListReply("21", R"({"skillId": "s1", "skillAction": 1})")}});
  Deliveries first;
  Fetch(first, "a1", 1);
  ASSERT_TRUE(first.Wait(1));
  ASSERT_EQ(first.Take().size(), 1u);
  EXPECT_FALSE(first.Take()[0].from_cache);
  EXPECT_TRUE(first.Take()[0].success);
  const std::string stored = StoredText(PrefsFile(kSkillFile), CacheKey("a1"));
  EXPECT_NE(stored.find("\"s1\""), std::string::npos) << stored;

  const std::vector<base::json::JsonValue> bodies = BodiesTo(kPath);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["agentId"].AsString(), "a1");
  EXPECT_EQ(bodies[0]["category"].AsString(), "ad");
  EXPECT_FALSE(bodies[0]["isTemporary"].AsBoolean());
  EXPECT_EQ(bodies[0]["enumInputBoxStyle"].AsInteger(), 1);

  Script({{kPath, ListReply("22", R"({"skillId": "s2"})")}});
  Deliveries second;
  int64_t after_cache = -1;
  Fetch(second, "a1", 1, "", &after_cache);
  EXPECT_EQ(after_cache, 21);
  ASSERT_TRUE(second.Wait(2));
  const std::vector<Delivery> got = second.Take();
  EXPECT_TRUE(got[0].from_cache);
  EXPECT_TRUE(got[0].inside_call);
  EXPECT_EQ(got[0].data["cat"].AsArray()[0]["skillId"].AsStr(), "s1");
  EXPECT_FALSE(got[1].from_cache);
  EXPECT_FALSE(got[1].inside_call);
  EXPECT_EQ(got[1].data["cat"].AsArray()[0]["skillId"].AsStr(), "s2");
  OnMain([&] { EXPECT_EQ(Service()->GetSequenceId(), 22); });
}

TEST_F(AgentSkillServiceTest, OtherStylesNeitherReadNorWriteTheCache) {
  Script({{kPath, ListReply("3", R"({"skillId": "s1"})")}});
  Deliveries first;
  Fetch(first, "a2", 0);
  ASSERT_TRUE(first.Wait(1));
  EXPECT_EQ(StoredText(PrefsFile(kSkillFile), CacheKey("a2")), "");
  Deliveries style_one;
  Fetch(style_one, "a2", 1);
  ASSERT_TRUE(style_one.Wait(1));
  Deliveries style_two;
  Fetch(style_two, "a2", 2);
  ASSERT_TRUE(style_two.Wait(1));
  for (const Delivery& d : style_two.Take())
    EXPECT_FALSE(d.from_cache);
}

TEST_F(AgentSkillServiceTest, OnlyTheSameNonEmptyTokenSupersedes) {
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    size_t answers;
  } cases[] = {
      {"t u t", {"t", "u", "t"}, 3},
      {"t t", {"t", "t"}, 1},
      {"empty empty", {"", ""}, 2},
  };
  Script({{kPath, R"({"delay_ms": 300, "body": {"code": 0, "data": {}}})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries answers;
    for (const std::string& token : c.tokens)
      Fetch(answers, "a3", 0, token);
    ASSERT_TRUE(answers.Wait(c.answers));
    // A request of a token of its own, sent after the case's and answered as
    // slowly: a superseded answer, had it been passed on, would have come
    // before this one.
    Deliveries sentinel;
    Fetch(sentinel, "a3", 0, "sentinel");
    ASSERT_TRUE(sentinel.Wait(1));
    OnMain([] {});
    EXPECT_EQ(answers.Take().size(), c.answers);
  }
}

TEST_F(AgentSkillServiceTest, RepliesMapToResultsAndKeepTheCacheOnFailure) {
  Script({{kPath, ListReply("8", R"({"skillId": "kept"})")}});
  Deliveries seed;
  Fetch(seed, "a4", 1);
  ASSERT_TRUE(seed.Wait(1));
  const std::string cached = StoredText(PrefsFile(kSkillFile), CacheKey("a4"));

  const struct {
    const char* name;
    std::string reply;
    bool success;
    int32_t code;
    const char* message;
  } cases[] = {
      {"status 500", R"({"status": 500, "body": {}})", false, -2, ""},
      {"status 404", R"({"status": 404, "body": {}})", false, -2, ""},
      {"code 200 accepted", ListReply("9", "", 200), true, 200, "m"},
      {"code 7 refused", ListReply("9", "", 7), false, 7, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({{kPath, c.reply}});
    Deliveries answers;
    Fetch(answers, "a4", 0);
    ASSERT_TRUE(answers.Wait(1));
    const Delivery d = answers.Take()[0];
    EXPECT_EQ(d.success, c.success);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.data.IsNull(), !c.success);
    if (c.success) {
      // An empty skills array still names its category.
      ASSERT_TRUE(d.data["cat"].IsArray());
      EXPECT_TRUE(d.data["cat"].AsArray().empty());
    }
  }
  OnMain([&] { EXPECT_EQ(Service()->GetSequenceId(), 9); });
  EXPECT_EQ(StoredText(PrefsFile(kSkillFile), CacheKey("a4")), cached);

  // A 500 for the input box: the cached list, then the failure.
  Script({{kPath, R"({"status": 500, "body": {}})"}});
  Deliveries input_box;
  Fetch(input_box, "a4", 1);
  ASSERT_TRUE(input_box.Wait(2))
      << input_box.Take().size() << " delivered; cached text: " << cached;
  EXPECT_TRUE(input_box.Take()[0].success);
  EXPECT_FALSE(input_box.Take()[1].success);
  EXPECT_EQ(StoredText(PrefsFile(kSkillFile), CacheKey("a4")), cached);
}

TEST_F(AgentSkillServiceTest, SkillMapsCarryEveryKeyWithTheColourKeysRenamed) {
  Script({{kPath, ListReply("1", R"({"skillId": "s", "skillAction": 4,
                              "skillDetail": {"backGroundColorDark": "#111"}},
                             {"skillId": "bare"})")}});
  Deliveries answers;
  Fetch(answers, "a5", 0);
  ASSERT_TRUE(answers.Wait(1));
  const Variant data = answers.Take()[0].data;
  const Variant& skill = data["cat"].AsArray()[0];
  EXPECT_EQ(skill["skillAction"].GetType(), base::variant::kVariantTypeInt32);
  EXPECT_EQ(skill["bannerId"].GetType(), base::variant::kVariantTypeInt64);
  EXPECT_EQ(skill["skillDetail"]["skillBackgroundColorDark"].AsStr(), "#111");
  EXPECT_FALSE(skill["skillDetail"].Has("backGroundColorDark"));
  const Variant& bare = data["cat"].AsArray()[1];
  for (const char* key :
       {"skillType", "skillAction", "skillId", "skillIcon", "skillName",
        "pluginId", "modelId", "cmsId", "bannerId", "tabExp", "skillStyle",
        "pinned", "pinnedIndex", "notSupportControl", "functionList",
        "skillDetail"}) {
    EXPECT_TRUE(bare.Has(key)) << key;
  }
  const Variant& detail = bare["skillDetail"];
  for (const char* key :
       {"skillTitle", "skillPrompt", "skillSubtitle", "skillTitleIconLight",
        "skillTitleIconDark", "skillBackgroundColorLight",
        "skillBackgroundColorDark", "skillTitleImageLight",
        "skillTitleImageDark", "defaultData", "placeHolder", "needPreload",
        "dataApiId", "skillExt", "bannerId", "multimedia"}) {
    EXPECT_TRUE(detail.Has(key)) << key;
  }
  EXPECT_TRUE(detail["multimedia"].IsArray());
  EXPECT_FALSE(detail["needPreload"].AsBoolean());
}

TEST_F(AgentSkillServiceTest, AccountSwitchCachesInTheNewAccountsFile) {
  Script({{kPath, ListReply("1", R"({"skillId": "first"})")}});
  Deliveries first;
  Fetch(first, "a6", 1);
  ASSERT_TRUE(first.Wait(1));
  const std::string first_file = PrefsFile(kSkillFile);
  const std::string first_text = StoredText(first_file, CacheKey("a6"));
  ASSERT_FALSE(first_text.empty());

  Login("u2");
  Script({{kPath, ListReply("2", R"({"skillId": "second"})")}});
  Deliveries second;
  Fetch(second, "a6", 1);
  ASSERT_TRUE(second.Wait(1));
  // The new account has no list of its own yet: nothing from the first.
  EXPECT_FALSE(second.Take()[0].from_cache);
  EXPECT_EQ(StoredText(first_file, CacheKey("a6")), first_text);
  const std::string second_text =
      StoredText(PrefsFile(kSkillFile), CacheKey("a6"));
  EXPECT_NE(second_text.find("\"second\""), std::string::npos) << second_text;
}

TEST_F(AgentSkillServiceTest, ExposureReportSendsTheBannerIds) {
  Script({{"api/v5/banner/activity_banner_mark",
           R"({"body": {"code": 200, "msg": "ok"}})"}});
  OnMain([&] {
    Service()->ReportAgentSkillExposureData(AgentSkillExposureAction::kExposure,
                                            {Variant(5), Variant(6)});
    Service()->ReportAgentSkillExposureData(AgentSkillExposureAction::kExposure,
                                            {});
  });
  ASSERT_TRUE(WaitForLog("report agent skill response success", 2));
  const std::vector<base::json::JsonValue> bodies =
      BodiesTo("api/v5/banner/activity_banner_mark");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["action"].AsInteger(), 1);
  EXPECT_EQ(bodies[0]["banner_id"].ToCompactString(), "[5,6]");
  EXPECT_EQ(bodies[1]["banner_id"].ToCompactString(), "[]");
}

class SignedOutAgentSkillTest : public AgentRuntimeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(false)); }
};

TEST_F(SignedOutAgentSkillTest, FetchFailsWithoutTokenAndCacheIsClosed) {
  Deliveries answers;
  OnMain([&] {
    QueryAgentSkillBizService()->FetchAgentSkillList("a", "", "", false, 1,
                                                     answers.Callback());
  });
  ASSERT_TRUE(answers.Wait(1));
  const Delivery d = answers.Take()[0];
  EXPECT_FALSE(d.success);
  EXPECT_EQ(d.code, -2);
  EXPECT_TRUE(WaitForLog("zkv uninit"));
}

}  // namespace
}  // namespace agent_skill_biz_service_test
}  // namespace kevda::test
