// "kProjectVelmoPartner" over the real partner binding and project services
// and the API peer; the guide cache and the answers without services on a
// model of its own.
#include "quenmark/models/project/project_velmo_partner_biz_model.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quenmark/models/project/guide_models_env_for_test.h"
#include "quenmark/models/project/project_novice_guidance_biz_model.h"

namespace tv::test {
namespace project_velmo_partner_biz_model_test {
namespace {

constexpr char kGray[] = "api/v5/projectLogic/velmoContact/gray";
constexpr char kCreate[] = "api/v5/projectLogic/project/create";
constexpr char kHome[] = "api/v5/projectLogic/project/project-home-page";
constexpr char kTemplates[] = "api/v5/projectLogic/prompt/get-prompt-templates";
constexpr char kSetPrompt[] = "api/v5/projectLogic/prompt/set-project-prompt";
constexpr char kLink[] = "api/v5/accountLogic/auth/link";
constexpr char kPartner[] = R"({"project_id": "velmo_contact"})";

constexpr char kCreated[] = R"({"body": {"code": 0, "msg": "ok", "data": {
    "project_id": "velmo_contact", "name": "Velmo", "type": 1,
    "create_time": 5, "update_time": 5}}})";
constexpr char kHomePage[] = R"({"body": {"code": 0, "msg": "ok", "data": {
    "project_info": {"project_id": "velmo_contact", "name": "Velmo",
                     "type": 1, "create_time": 5, "update_time": 5,
                     "need_project_guide": true},
    "knowledge": {}}}})";
constexpr char kThreeTemplates[] = R"({"body": {"code": 0, "msg": "ok",
    "data": {"template_list": [
      {"prompt_key": "A", "template_type": 1, "example_url": "https://e/a",
       "dark_example_url": "https://e/a-dark", "questions": ["qa1", "qa2"]},
      {"prompt_key": "B", "template_type": 1, "example_url": "https://e/b",
       "questions": ["qb"]},
      {"prompt_key": "C", "example_url": "https://e/c", "questions": []}]}}})";

class PartnerModelTest : public GuideModelsTest {
 protected:
  void SetUp() override {
    Script({{kGray, R"({"body": {"code": 0, "data": {"gray": true}}})"}});
    ASSERT_NO_FATAL_FAILURE(Begin());
    // Made, subscribed and asking in one turn of the main looper: the gray
    // answer cannot come in between.
    OnMain([this] {
      model_ = BizModelOf("kProjectVelmoPartner");
      ASSERT_NE(model_, nullptr);
      model_->Subscribe(1, 92, [this](const Variant* payload) {
        std::lock_guard lock(mutex_);
        events_.push_back(payload ? *payload : Variant());
      });
    });
    ASSERT_NE(model_, nullptr);
  }
  // Index in the guide cache of the lookup, -1 when refused.
  int64_t Lookup(int method, const std::string& json) {
    Variant result;
    if (!Call(model_, method, json, &result))
      return -1;
    return result.GetInteger("index", -2);
  }

  kevda::BaseModel* model_ = nullptr;
};

TEST_F(PartnerModelTest, TheGrayAnswerBecomesOneBareEvent) {
  ASSERT_TRUE(Wait([&] { return !Events().empty(); }));
  std::vector<Variant> events = Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].IsBoolean());
  EXPECT_TRUE(events[0].AsBoolean());
  Variant visible;
  ASSERT_TRUE(Call(model_, 4, "", &visible));
  EXPECT_TRUE(visible.AsBoolean());

  OnMain([] { kevda::PlatformLogout(); });
  ASSERT_TRUE(Wait([&] { return Events().size() == 2; }));
  EXPECT_FALSE(Events()[1].AsBoolean());
  ASSERT_TRUE(Call(model_, 4, "", &visible));
  EXPECT_FALSE(visible.AsBoolean());
}

TEST_F(PartnerModelTest, OnlyThePartnerProjectPassesTheCheck) {
  struct Case {
    const char* args;
    bool passes;
  } cases[] = {
      {kPartner, true},
      {R"({"project_id": "p1"})", false},
      {R"({"project_id": 5})", false},
      {"{}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Variant result;
    EXPECT_EQ(Call(model_, 2, c.args, &result), c.passes) << c.args;
    if (c.passes) {
      EXPECT_TRUE(result.AsBoolean());
    }
  }
  // Only the other project's id reaches the check and names itself.
  EXPECT_EQ(env_.log().Count("[velmo_partner] select project_id fail, "
                             "invalid params: "),
            1u);
  // A numeric id never starts the completion, nor does a completion without
  // its prompt or with a mistyped field: nothing is stored for them.
  EXPECT_FALSE(Async(model_, 2, R"({"project_id": 5, "prompt": "x"})"));
  EXPECT_TRUE(env_.log().Count("[velmo_partner] project is invalid"));
  for (
      const char* args :
      {R"({"project_id": "velmo_contact"})",
       R"({"project_id": "velmo_contact", "prompt": "x", "scene": "2"})",
       R"({"project_id": "velmo_contact", "prompt": "x", "template_id": 3})"}) {
    EXPECT_FALSE(Async(model_, 2, args)) << args;
  }
  EXPECT_FALSE(Async(model_, 1, R"({"project_id": "velmo_contact",
                                    "page_size": "10"})"));
  EXPECT_EQ(env_.log().Count("[velmo_partner] invalid params: "), 4u);
  // Each refused call still answered once, with the failure.
  ASSERT_EQ(RepliesSoFar(), 5u);
  for (int i = 0; i < 5; ++i) {
    const Variant reply = Reply();
    EXPECT_FALSE(reply.GetBoolean("success", true)) << reply.ToString();
    EXPECT_EQ(reply.GetInt32("code"), -1);
    EXPECT_EQ(reply.GetString("msg", "x"), "");
  }
  EXPECT_TRUE(Bodies(kSetPrompt).empty());
  EXPECT_TRUE(Bodies(kTemplates).empty());
}

TEST_F(PartnerModelTest, CreatingThenGuidingThePartnerProject) {
  Script({{kCreate, kCreated},
          {kHome, kHomePage},
          {kTemplates, kThreeTemplates},
          {kSetPrompt, R"({"body": {"code": 0, "msg": "ok", "data": {}}})"}});
  // Nothing loaded yet: every index fails.
  EXPECT_EQ(Lookup(3, R"({"project_id": "velmo_contact", "index": 0})"), -1);

  ASSERT_TRUE(Async(model_, 3, ""));
  Variant reply = Reply();
  EXPECT_TRUE(reply.GetBoolean("success")) << reply.ToString();
  EXPECT_TRUE(reply["data"].GetBoolean("exist"));
  EXPECT_TRUE(reply["data"].GetBoolean("need_guide"));
  std::vector<Variant> creates = Bodies(kCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].GetInt32("project_type"), 1);
  ASSERT_EQ(Bodies(kHome).size(), 1u);

  // Known now: answered from the cache, nothing sent.
  ASSERT_TRUE(Async(model_, 3, ""));
  reply = Reply();
  EXPECT_TRUE(reply["data"].GetBoolean("exist"));
  EXPECT_EQ(reply.GetInt32("code", -9), 0);
  EXPECT_EQ(Bodies(kCreate).size(), 1u);

  Variant show;
  ASSERT_TRUE(Call(model_, 1, "", &show));
  EXPECT_TRUE(show.AsBoolean());

  ASSERT_TRUE(Async(model_, 1, kPartner));
  reply = Reply();
  ASSERT_TRUE(reply["data"].IsArray()) << reply.ToString();
  EXPECT_EQ(reply["data"].AsArray().size(), 3u);
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(Lookup(3, R"({"project_id": "velmo_contact", "index": )" +
                            std::to_string(index) + "}"),
              index);
  }
  // Past the end, another project, and an index the page did not give as a
  // number of the lookup's width: refused, never read as entry 0.
  for (const char* args :
       {R"({"project_id": "velmo_contact", "index": 3})",
        R"({"project_id": "p1", "index": 0})",
        R"({"project_id": "velmo_contact"})",
        R"({"project_id": "velmo_contact", "index": "1"})",
        R"({"project_id": "velmo_contact", "index": -4294967296})",
        R"({"project_id": "velmo_contact", "index": 4294967296})"}) {
    EXPECT_EQ(Lookup(3, args), -1) << args;
  }
  // A mistyped type is not "no type".
  EXPECT_EQ(
      Lookup(5, R"({"project_id": "velmo_contact", "template_type": "1"})"),
      -1);
  // Two templates of type 1: the lower index; no type reads as 0.
  EXPECT_EQ(Lookup(5, R"({"project_id": "velmo_contact", "template_type": 1})"),
            0);
  EXPECT_EQ(Lookup(5, R"({"project_id": "velmo_contact"})"), 2);
  EXPECT_EQ(Lookup(5, R"({"project_id": "velmo_contact", "template_type": 7})"),
            -1);
  Variant entry;
  ASSERT_TRUE(Call(model_, 3, R"({"project_id": "velmo_contact", "index": 0})",
                   &entry));
  EXPECT_EQ(entry.GetString("example_url"), "https://e/a");
  EXPECT_EQ(entry.GetString("dark_example_url"), "https://e/a-dark");
  EXPECT_EQ(entry["questions"].AsArray().size(), 2u);

  ASSERT_TRUE(Async(model_, 2, R"({"project_id": "velmo_contact",
      "prompt": "Answer as my partner", "prompt_title": "A",
      "template_type": 1, "template_id": "tpl-1"})"));
  reply = Reply();
  EXPECT_TRUE(reply.GetBoolean("success")) << reply.ToString();
  ASSERT_EQ(Bodies(kSetPrompt).size(), 1u);
  EXPECT_NE(Bodies(kSetPrompt)[0].ToString().find("Answer as my partner"),
            std::string::npos);
  // Completed: hidden, also when the server still asks for it, until a
  // sign-out.
  ASSERT_TRUE(Call(model_, 1, "", &show));
  EXPECT_FALSE(show.AsBoolean());
  ASSERT_TRUE(Async(model_, 3, ""));
  reply = Reply();
  EXPECT_FALSE(reply["data"].GetBoolean("need_guide", true));
}

TEST_F(PartnerModelTest, ACreationWhoseFetchFailsAnswersTheFetchsCode) {
  Script({{kCreate, kCreated},
          {kHome, R"({"body": {"code": 10004, "msg": "no such project"}})"}});
  ASSERT_TRUE(Async(model_, 3, ""));
  const Variant reply = Reply();
  EXPECT_FALSE(reply.GetBoolean("success", true));
  EXPECT_EQ(reply.GetInt32("code"), 10004);
}

TEST_F(PartnerModelTest, BindAnswersWithTheNickName) {
  Script({{kLink, R"({"body": {"code": 200, "msg": "ok",
                      "data": {"nickName": "Ada"}}})"}});
  ASSERT_TRUE(Async(model_, 4, ""));
  const Variant reply = Reply();
  EXPECT_TRUE(reply.GetBoolean("success"));
  EXPECT_EQ(reply.GetInt32("code"), 200);
  EXPECT_EQ(reply["data"].GetString("nick_name"), "Ada");
  EXPECT_FALSE(Async(model_, 6, ""));
}

// The guide cache on its own: no runtime, no services.
TEST(PartnerGuideCacheTest, RebuiltFromArraysKeptOtherwise) {
  auto model = std::make_shared<ProjectVelmoPartnerBizModel>();
  const auto cache = [&] { return model->guide_info_list().ToString(); };
  EXPECT_EQ(cache(), "[]");
  model->HandleGetProjectVelmoPartnerGuideInfo(base::json::JsonStrToVariant(
      R"([{"template_type": 3, "example_url": "u", "questions": ["q"],
           "title": "dropped"}, {"questions": "not an array"}])"));
  const kevda::Variant& list = model->guide_info_list();
  ASSERT_EQ(list.AsArray().size(), 2u);
  EXPECT_EQ(list.AsArray()[0].GetInteger("index", -1), 0);
  EXPECT_EQ(list.AsArray()[0].GetInt32("template_type"), 3);
  EXPECT_FALSE(list.AsArray()[0].Has("title"));
  EXPECT_EQ(list.AsArray()[1].GetInteger("index", -1), 1);
  EXPECT_EQ(list.AsArray()[1].GetInt32("template_type", -1), 0);
  EXPECT_TRUE(list.AsArray()[1]["questions"].AsArray().empty());

  const std::string two = cache();
  for (const char* not_an_array : {"null", "{}", "\"x\"", "4"}) {
    model->HandleGetProjectVelmoPartnerGuideInfo(
        base::json::JsonStrToVariant(not_an_array));
    EXPECT_EQ(cache(), two) << not_an_array;
  }
  model->HandleGetProjectVelmoPartnerGuideInfo(
      base::json::JsonStrToVariant("[]"));
  EXPECT_EQ(cache(), "[]");
}

// Outside the kevda runtime no service exists: every asynchronous call whose
// arguments pass its checks must still give the page one reply.
TEST(GuideModelsWithoutServicesTest,
     AcceptedCallsAnswerThatTheServiceIsMissing) {
  auto guidance = std::make_shared<ProjectNoviceGuidanceBizModel>();
  auto partner = std::make_shared<ProjectVelmoPartnerBizModel>();
  guidance->Init();
  partner->Init();
  constexpr char kGuide[] = R"({"project_id": "newer_guide"})";
  constexpr char kPick[] = R"({"project_id": "newer_guide", "title": "Trip"})";
  constexpr char kGuideInfo[] = R"({"project_id": "velmo_contact"})";
  constexpr char kComplete[] =
      R"({"project_id": "velmo_contact", "prompt": "p"})";
  struct Case {
    kevda::BaseModel* model;
    int method;
    const char* args;
    const char* msg;
  } cases[] = {
      {guidance.get(), 1, kPick, "novice guidance service not found"},
      {guidance.get(), 2, kGuide, "project service not found"},
      {partner.get(), 1, kGuideInfo, "project service not found"},
      {partner.get(), 2, kComplete, "project service not found"},
      {partner.get(), 3, kGuide, "project service not found"},
      {partner.get(), 4, kGuide, "velmo partner service not found"},
      {partner.get(), 5, kGuide, "velmo partner service not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.msg);
    const kevda::Variant args = base::json::JsonStrToVariant(c.args);
    int calls = 0;
    kevda::Variant reply;
    EXPECT_TRUE(c.model->AsyncCall(
        c.method, &args,
        [&](kevda::Variant&& r) {
          ++calls;
          reply = std::move(r);
        },
        nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(reply.GetBoolean("success", true));
    EXPECT_TRUE(reply["data"].IsNull());
    EXPECT_EQ(reply.GetInt32("code"), -1);
    EXPECT_EQ(reply.GetString("msg"), c.msg);
  }
  // A synchronous call that needs a service refuses without one.
  kevda::Variant result;
  const kevda::Variant guide = base::json::JsonStrToVariant(kGuide);
  EXPECT_FALSE(guidance->Call(1, &guide, &result));
  // The bind entry is the partner service's to tell: without it there is
  // no answer, not a made-up one.
  EXPECT_FALSE(partner->Call(4, nullptr, &result));
  EXPECT_TRUE(result.IsNull());
  // The guide is not to be shown while the project service that would ask
  // for it is absent: that is an answer.
  EXPECT_TRUE(partner->Call(1, nullptr, &result));
  EXPECT_TRUE(result.IsBoolean());
  EXPECT_FALSE(result.AsBoolean());
  guidance->UnInit();
  partner->UnInit();
}

}  // namespace
}  // namespace project_velmo_partner_biz_model_test
}  // namespace tv::test
