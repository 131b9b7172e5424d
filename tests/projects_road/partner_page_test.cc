// The projects page's partner parts through the real shell, libquenmark.so
// and the service stand-in: a probe in the projects page finds only Bind
// offered (the server's check says the account is not linked), binds,
// creates the partner project, uses a template of its guide and unbinds as
// a person would; with the stand-in refusing the partner the entry stays
// hidden. The
// guide is kept as a picture under artifacts/projects_road/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// Runs the shell with the stand-in's partner answer `gray`; the probe's
// record of the projects page.
JsonValue RunPartnerPage(bool gray, ChatRoadRun& run) {
  run.UsePackage(TAVELIN_CONTENT_DIR, [gray](const std::string& dir) {
    InsertScripts(kProbes, dir, "chat.html", {"partner_chat_probe.js"});
    InsertScripts(kProbes, dir, "projects.html",
                  {"road_probe.js", "partner_probe.js"});
    // What the probe is to expect of the bind entry.
    std::ifstream in(dir + "/projects.html");
    std::string html((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const size_t probe = html.rfind("<script src=\"partner_probe.js\"");
    ASSERT_NE(probe, std::string::npos);
    html.insert(probe, std::string("<script>window.partnerExpect = \"") +
                           (gray ? "shown" : "hidden") + "\";</script>\n");
    std::ofstream(dir + "/projects.html", std::ios::trunc) << html;
  });
  std::string error;
  const std::string control = std::string(R"({"partner": {"gray": )") +
                              (gray ? "true" : "false") + "}}";
  EXPECT_TRUE(run.Start(Json(control), Json(R"({"run": "partner"})"), &error))
      << error;
  if (gray) {
    EXPECT_GT(ShotWhenAsked(run, "projects_road", "partner_guide.png"), 20u)
        << "blank";
  }
  PageRecord page = run.WaitForPage(240s);
  EXPECT_TRUE(page.done) << Tail(run.Logs(), 6000) << Tail(run.Output(), 6000);
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output(), 6000);
  for (const JsonValue& state : page.states) {
    if (state["page"].AsString() == "partner")
      return state;
  }
  ADD_FAILURE() << "no record of the projects page";
  return JsonValue(base::json::kJsonObject);
}

TEST(PartnerPageTest, BindCreateGuideAndUnbindAsAPersonAsks) {
  ChatRoadRun run;
  const JsonValue record = RunPartnerPage(true, run);
  EXPECT_EQ(record["problems"].Size(), 0u) << record.ToCompactString();
  const JsonValue& steps = record["steps"];
  ASSERT_EQ(steps.Size(), 6u) << record.ToCompactString();
  for (size_t i = 0; i < steps.Size(); ++i) {
    EXPECT_EQ(steps[static_cast<int>(i)]["foreign"].AsInteger(), 0)
        << steps[static_cast<int>(i)]["name"].AsString()
        << ": server text as markup";
  }
  // Only the step that changes the binding is offered, from the start (the
  // server's check says the account is not linked) and after each step.
  const struct {
    size_t step;
    bool bind, unbind;
  } offered[] = {{0, true, false}, {1, false, true}, {5, true, false}};
  for (const auto& o : offered) {
    const JsonValue& step = steps[static_cast<int>(o.step)];
    EXPECT_EQ(step["bind_enabled"].AsBoolean(), o.bind)
        << step["name"].AsString();
    EXPECT_EQ(step["unbind_enabled"].AsBoolean(), o.unbind)
        << step["name"].AsString();
  }
  const JsonValue& entry = steps[0];
  EXPECT_TRUE(entry["entry_shown"].AsBoolean());
  EXPECT_FALSE(entry["guide_shown"].AsBoolean());
  EXPECT_EQ(entry["nick"].AsString(), "");

  const JsonValue& bound = steps[1];
  EXPECT_EQ(bound["nick"].AsString(), "Bound to Velmo friend");

  const JsonValue& guide = steps[2];
  EXPECT_EQ(guide["open"].AsString(), "velmo_contact");
  EXPECT_EQ(guide["title"].AsString(), "Velmo partner");
  EXPECT_TRUE(guide["guide_shown"].AsBoolean());
  EXPECT_EQ(guide["guide_kind"].AsString(), "partner");
  // The stand-in's recommended templates.
  EXPECT_EQ(Strings(guide["guide_titles"]),
            (std::vector<std::string>{"Travel planner", "Thesis reviewer"}));
  EXPECT_FALSE(Strings(guide["guide_questions"]).empty());

  const JsonValue& completed = steps[3];
  EXPECT_FALSE(completed["guide_shown"].AsBoolean());
  EXPECT_EQ(completed["prompt"].AsString(),
            "Plan trips day by day, with costs.");
  EXPECT_FALSE(steps[4]["guide_shown"].AsBoolean()) << "the guide came back";
  EXPECT_EQ(steps[4]["open"].AsString(), "velmo_contact");
  EXPECT_EQ(steps[5]["nick"].AsString(), "");
  EXPECT_EQ(steps[5]["partner_status"].AsString(), "Unbound.");

  // What reached the stand-in: the partner project was made as a system
  // project once and read back, and both links named the partner's type.
  int creates = 0, homes = 0, links = 0, gray = 0, checks = 0;
  for (const JsonValue& entry : run.StandinRecord()) {
    const std::string path = entry["path"].AsString();
    if (path == "/api/v5/projectLogic/project/create" &&
        entry["body"]["project_type"].AsInteger() == 1) {
      ++creates;
      EXPECT_EQ(entry["body"]["project_id"].AsString(), "velmo_contact");
    }
    homes += entry["op"].AsString() == "project-home-page" &&
             entry["body"]["project_id"].AsString() == "velmo_contact";
    gray += path == "/api/v5/projectLogic/velmoContact/gray";
    checks += path == "/api/v5/accountLogic/checkBindVelmo";
    if (path == "/api/v5/accountLogic/auth/link" ||
        path == "/api/v5/accountLogic/auth/unlink") {
      ++links;
      EXPECT_EQ(entry["body"]["linkType"].AsString(), "corbelin");
    }
  }
  EXPECT_EQ(creates, 1);
  EXPECT_GE(homes, 1);
  EXPECT_EQ(links, 2);
  EXPECT_GE(gray, 1);
  EXPECT_GE(checks, 1);
}

TEST(PartnerPageTest, TheEntryStaysHiddenWhenTheServerSaysNo) {
  ChatRoadRun run;
  const JsonValue record = RunPartnerPage(false, run);
  const JsonValue& steps = record["steps"];
  ASSERT_EQ(steps.Size(), 1u) << record.ToCompactString();
  EXPECT_FALSE(steps[0]["entry_shown"].AsBoolean());
  int gray = 0;
  for (const JsonValue& entry : run.StandinRecord())
    gray +=
        entry["path"].AsString() == "/api/v5/projectLogic/velmoContact/gray";
  EXPECT_GE(gray, 1) << "the page never asked";
}

}  // namespace
}  // namespace chat_road
