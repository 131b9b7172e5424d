// The projects page's novice guidance through the real shell,
// libquenmark.so and the service stand-in, as a new user meets it: the
// stand-in offers the guide project and its remote configuration carries the
// examples; a probe in the projects page opens the project, uses the first
// example, ends the guidance with its own control and opens the project
// again. The panel is kept as pictures under artifacts/projects_road/.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat_road_harness.h"
#include "page_probe_for_test.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

// Where the probe scripts added to the package copy live.
const std::string kProbes =
    std::string(TAVELIN_SOURCE_DIR) + "/tests/projects_road";

constexpr char kGuide[] = "newer_guide";
constexpr char kUpdatePath[] = "/api/v5/projectLogic/project/update";
constexpr char kSetPromptPath[] =
    "/api/v5/projectLogic/prompt/set-project-prompt";

// The examples of the stand-in's configuration, in each language the
// application reads; the page shows those of its own.
struct Examples {
  std::vector<std::string> titles;
  std::string first_prompt;
};
const Examples kExamples[] = {
    {{"旅行规划师", "读书笔记"},
     "你是一位旅行规划师：按天安排行程，并列出每天的花费。"},
    {{"旅行規劃師", "讀書筆記"},
     "你是一位旅行規劃師：按天安排行程，並列出每天的花費。"},
    {{"Trip planner", "Reading notes"},
     "You are a trip planner: plan each day and list its costs."},
};

const JsonValue* Step(const JsonValue& steps, const std::string& name) {
  for (size_t i = 0; i < steps.Size(); ++i) {
    if (steps[static_cast<int>(i)]["name"].AsString() == name)
      return &steps[static_cast<int>(i)];
  }
  ADD_FAILURE() << "no step " << name;
  return nullptr;
}

TEST(GuidancePageTest, ANewUserIsOfferedTheGuidanceOnceAndDismissesIt) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    InsertScripts(kProbes, dir, "chat.html", {"partner_chat_probe.js"});
    InsertScripts(kProbes, dir, "projects.html",
                  {"road_probe.js", "guidance_probe.js"});
  });
  // Any item of the run's own makes the stand-in serve its configuration,
  // the guidance among it; this one is read by nobody.
  run.ServeRemoteConfig({{"guidance_page_run", "1"}});
  std::string error;
  ASSERT_TRUE(run.Start(Json(R"({"projects": {"guide": true}})"),
                        Json(R"({"run": "guidance"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "projects_road", "novice_guidance.png"), 20u)
      << "blank";
  EXPECT_GT(
      ShotWhenAsked(run, "projects_road", "novice_guidance_dismissed.png"), 20u)
      << "blank";
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs(), 6000) << Tail(run.Output(), 6000);
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output(), 6000);
  // The same configuration turned on both history stores of the projects,
  // as the product's servers do.
  const std::string logs = run.Logs();
  EXPECT_NE(logs.find("enable project database cache:1 enable conversation "
                      "database cache:1"),
            std::string::npos)
      << Tail(logs, 6000);
  EXPECT_NE(logs.find("init project db by switch"), std::string::npos);
  EXPECT_NE(logs.find("init conversation db by switch"), std::string::npos);
  const JsonValue* record = nullptr;
  for (const JsonValue& state : page.states) {
    if (state["page"].AsString() == "guidance")
      record = &state;
  }
  ASSERT_NE(record, nullptr) << "no record of the projects page";
  EXPECT_EQ((*record)["problems"].Size(), 0u) << record->ToCompactString();
  const JsonValue& steps = (*record)["steps"];
  ASSERT_EQ(steps.Size(), 4u) << record->ToCompactString();
  for (size_t i = 0; i < steps.Size(); ++i) {
    EXPECT_EQ(steps[static_cast<int>(i)]["foreign"].AsInteger(), 0)
        << steps[static_cast<int>(i)]["name"].AsString()
        << ": server text as markup";
  }

  // The examples of one language, each with its button.
  const JsonValue* offered = Step(steps, "offered");
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ((*offered)["open"].AsString(), kGuide);
  EXPECT_TRUE((*offered)["guide_shown"].AsBoolean());
  EXPECT_EQ((*offered)["guide_kind"].AsString(), "guidance");
  EXPECT_EQ((*offered)["heading"].AsString(), "Start with an example");
  const std::vector<std::string> titles = Strings((*offered)["guide_titles"]);
  const Examples* language = nullptr;
  for (const Examples& examples : kExamples) {
    if (examples.titles == titles)
      language = &examples;
  }
  ASSERT_NE(language, nullptr) << offered->ToCompactString();
  EXPECT_EQ(Strings((*offered)["guide_buttons"]),
            (std::vector<std::string>{"Use this", "Use this"}));
  EXPECT_EQ((*offered)["guide_questions"].Size(), 2u);

  // The chosen example named the project and is the one left to finish.
  const JsonValue* picked = Step(steps, "picked");
  ASSERT_NE(picked, nullptr);
  EXPECT_TRUE((*picked)["guide_shown"].AsBoolean());
  EXPECT_EQ((*picked)["heading"].AsString(), "Your example project");
  EXPECT_EQ(Strings((*picked)["guide_titles"]),
            std::vector<std::string>{titles[0]});
  EXPECT_EQ(Strings((*picked)["guide_buttons"]),
            std::vector<std::string>{"I'm done"});
  EXPECT_EQ((*picked)["title"].AsString(), titles[0]);

  // Dismissed: the panel goes and the page asks for a project of one's
  // own; opened again, the project shows no guidance.
  const JsonValue* dismissed = Step(steps, "dismissed");
  ASSERT_NE(dismissed, nullptr);
  EXPECT_FALSE((*dismissed)["guide_shown"].AsBoolean());
  EXPECT_TRUE((*dismissed)["create_hint"].AsBoolean());
  const JsonValue* reopened = Step(steps, "reopened");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ((*reopened)["open"].AsString(), kGuide);
  EXPECT_FALSE((*reopened)["guide_shown"].AsBoolean()) << "it came back";

  // What reached the stand-in: the pull that brought the guidance, the
  // example's name and prompt for the guide project, and the end of the
  // guidance as the project's change to an ordinary one, once.
  int pulls = 0, renames = 0, prompts = 0, finished = 0;
  for (const JsonValue& entry : run.StandinRecord()) {
    pulls += entry["kind"].AsString() == "remote_config" &&
             entry["sign_ok"].AsBoolean();
    const std::string path = entry["path"].AsString();
    const JsonValue& body = entry["body"];
    if (body["project_id"].AsString() != kGuide)
      continue;
    if (path == kUpdatePath && body["type"].AsInteger() == 2)
      ++finished;
    else if (path == kUpdatePath && body["name"].AsString() == titles[0])
      ++renames;
    if (path == kSetPromptPath &&
        body["prompt"]["content"].AsString() == language->first_prompt)
      ++prompts;
  }
  EXPECT_GE(pulls, 1);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace chat_road
