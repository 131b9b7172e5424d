// "kProjectNoviceGuidance" over the real novice-guidance and project
// services: the guidance text from the fake remote configuration, the guide
// project from the API peer's project list, the per-user store in the data
// root.
#include "quenmark/models/project/project_novice_guidance_biz_model.h"

#include <string>

#include <gtest/gtest.h>

#include "kevda/services/localization/localization_service.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "quenmark/models/project/guide_models_env_for_test.h"

namespace tv::test {
namespace {

constexpr char kList[] = "api/v5/projectLogic/project/get-user-projects";
constexpr char kUpdate[] = "api/v5/projectLogic/project/update";
constexpr char kSetPrompt[] = "api/v5/projectLogic/prompt/set-project-prompt";
constexpr char kOk[] = R"({"body": {"code": 0, "msg": "ok", "data": {}}})";
constexpr char kGuide[] = R"({"project_id": "newer_guide"})";

constexpr char kConfig[] = R"([
  {"icon_light": "l1", "icon_dark": "d1",
   "zh-CN": {"title": "Trip", "prompt": "p-trip", "question": "q-trip"}},
  {"zh-CN": {"title": "Essay", "prompt": "p-essay", "question": "q-essay"},
   "en-US": {"title": "Essay EN", "prompt": "p-en", "question": "q-en"}}
])";

std::string ListReply(bool server_needs_guide) {
  return std::string(R"({"body": {"code": 0, "msg": "ok", "data": {"items": [
      {"project_id": "newer_guide", "name": "Guide", "type": 3,
       "create_time": 1, "update_time": 1, "need_project_guide": )") +
         (server_needs_guide ? "true" : "false") + R"(},
      {"project_id": "p1", "name": "Mine", "type": 2, "create_time": 2,
       "update_time": 2, "need_project_guide": false}]}}})";
}

class NoviceGuidanceModelTest : public GuideModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Begin([this] {
      env_.remote().Set("project_novice_guidance_info", std::string(kConfig));
    }));
    OnMain([] {
      dynamic_cast<kevda::LocalizationServiceImpl*>(
          kevda::QueryLocalizationService())
          ->SetCurrentLanguageTag("zh-CN");
    });
    model_ = Model("kProjectNoviceGuidance");
    ASSERT_NE(model_, nullptr);
  }

  // Reads the project list, as the projects page does; its parsing sets the
  // guidance switch.
  Variant LoadProjects(bool server_needs_guide) {
    Script({{kList, ListReply(server_needs_guide)},
            {kUpdate, kOk},
            {kSetPrompt, kOk}});
    Variant list;
    std::atomic<bool> done{false};
    OnMain([&] {
      kevda::QueryProjectBizService()->GetProjectList(
          false, 0, 20,
          [&](bool, const kevda::project::GetProjectListResult& result) {
            list = result.data;
            done = true;
          });
    });
    EXPECT_TRUE(Wait([&] { return done.load(); }));
    OnMain([] {});
    return list;
  }
  // "guidance_status" and the titles offered, or "refused".
  std::string Offer() {
    Variant result;
    if (!Call(model_, 1, kGuide, &result))
      return "refused";
    std::string text = std::to_string(result.GetInt32("guidance_status", -9));
    for (const Variant& entry : result["guidance_list"].AsArray())
      text += " " + entry.GetString("title");
    return text;
  }
  // A refused asynchronous call still answers, once, with the failure: the
  // page never waits for a reply that cannot come.
  void ExpectRefused(int method, const std::string& json) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Async(model_, method, json));
    EXPECT_EQ(Reply().ToString(),
              Variant(base::json::JsonStrToVariant(
                          R"({"success": false, "data": null, "code": -1,
                              "msg": ""})"))
                  .ToString());
  }
  int32_t StoredStatus() {
    int32_t status = -9;
    OnMain([&] {
      status = kevda::QueryProjectNoviceGuidanceBizService()
                   ->GetNoviceGuidanceStatus();
    });
    return status;
  }

  kevda::BaseModel* model_ = nullptr;
};

TEST_F(NoviceGuidanceModelTest, TheGuideIsOfferedOnlyWhenTheServerAsksForIt) {
  // Nothing parsed yet: the switch is off.
  EXPECT_EQ(Offer(), "refused");
  Variant list = LoadProjects(false);
  EXPECT_EQ(Offer(), "refused");

  list = LoadProjects(true);
  ASSERT_TRUE(list.IsArray());
  for (const Variant& project : list.AsArray()) {
    EXPECT_EQ(project.GetBoolean("need_project_guide"),
              project.GetString("project_id") == "newer_guide")
        << project.ToString();
  }
  Variant result;
  ASSERT_TRUE(Call(model_, 1, kGuide, &result));
  EXPECT_TRUE(result.GetBoolean("enable_show_guidance"));
  ASSERT_EQ(result["guidance_list"].AsArray().size(), 2u);
  const Variant& first = result["guidance_list"].AsArray()[0];
  EXPECT_EQ(first.GetString("prompt"), "p-trip");
  EXPECT_EQ(first.GetString("question"), "q-trip");
  EXPECT_EQ(first.GetString("icon_light"), "l1");
  EXPECT_EQ(first.GetString("icon_dark"), "d1");
  EXPECT_EQ(Offer(), "0 Trip Essay");

  // Only the guide project, and only with its key.
  for (const char* args : {R"({"project_id": "p1"})", "{}", ""})
    EXPECT_FALSE(Call(model_, 1, args)) << args;
}

TEST_F(NoviceGuidanceModelTest, PickingThenCompletingWalksTheStatusRows) {
  LoadProjects(true);
  ASSERT_EQ(Offer(), "0 Trip Essay");

  // A title of no entry, or none at all, is refused and stores nothing.
  ExpectRefused(1, R"({"project_id": "newer_guide", "title": "Nothing"})");
  ExpectRefused(1, kGuide);
  EXPECT_EQ(StoredStatus(), 0);
  EXPECT_EQ(Offer(), "0 Trip Essay");

  ASSERT_TRUE(Async(model_, 1, R"({"project_id": "newer_guide",
                                   "title": "Essay"})"));
  Variant reply = Reply();
  EXPECT_TRUE(reply.GetBoolean("success")) << reply.ToString();
  EXPECT_EQ(StoredStatus(), 1);
  EXPECT_EQ(Offer(), "1 Essay");
  ASSERT_TRUE(Wait([&] { return !Bodies(kSetPrompt).empty(); }));
  EXPECT_NE(Bodies(kSetPrompt)[0].ToString().find("p-essay"),
            std::string::npos);
  std::vector<Variant> updates = Bodies(kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].GetString("name"), "Essay");
  EXPECT_EQ(updates[0].GetString("project_id"), "newer_guide");

  // Not completed yet: no hint; another id never reads the flag.
  Variant hint;
  ASSERT_TRUE(Call(model_, 2, kGuide, &hint));
  EXPECT_FALSE(hint.AsBoolean());
  // A mistyped id or title fails the check like a missing one: nothing is
  // picked, completed or armed for it.
  for (const char* args :
       {R"({"project_id": 5})", R"({"project_id": ["newer_guide"]})"}) {
    ExpectRefused(2, args);
    EXPECT_FALSE(Call(model_, 1, args)) << args;
    EXPECT_FALSE(Call(model_, 2, args)) << args;
  }
  ExpectRefused(1, R"({"project_id": "newer_guide", "title": 5})");
  EXPECT_EQ(StoredStatus(), 1);
  EXPECT_EQ(Bodies(kUpdate).size(), 1u);
  ASSERT_TRUE(Async(model_, 2, kGuide));
  reply = Reply();
  EXPECT_TRUE(reply.GetBoolean("success")) << reply.ToString();
  updates = Bodies(kUpdate);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].GetInt32("type"), 2);
  EXPECT_EQ(StoredStatus(), 2);
  EXPECT_EQ(Offer(), "2");
  EXPECT_TRUE(
      env_.log().Count("no GuidanceInfo required, guidance status = 2"));

  EXPECT_FALSE(Call(model_, 2, R"({"project_id": "p1"})"));
  ASSERT_TRUE(Call(model_, 2, kGuide, &hint));
  EXPECT_TRUE(hint.AsBoolean());
  ASSERT_TRUE(Call(model_, 2, kGuide, &hint));
  EXPECT_FALSE(hint.AsBoolean());

  // An unknown method is refused unanswered; every reply so far was read.
  EXPECT_FALSE(Async(model_, 3, kGuide));
  EXPECT_EQ(RepliesSoFar(), read_);
}

TEST_F(NoviceGuidanceModelTest, AFailedCompletionStillAnswersWithTheFailure) {
  LoadProjects(true);
  Script({{kUpdate, R"({"status": 500, "text": "down"})"}});
  ASSERT_TRUE(Async(model_, 2, kGuide));
  const Variant reply = Reply();
  EXPECT_FALSE(reply.GetBoolean("success", true));
  EXPECT_EQ(reply.GetInt32("code"), -1);
  EXPECT_FALSE(reply.GetString("msg").empty());
  EXPECT_TRUE(reply.Has("data"));
}

}  // namespace
}  // namespace tv::test
