// The projects page through the real shell, libquenmark.so and the service
// stand-in: a probe in the chat page moves, pins and copies conversations of
// the history pane and follows the pane's link to the projects page, where a
// second probe creates, renames, pins, searches, sets a prompt and deletes
// as a person would. Where a step needs the server to refuse, the test
// changes the stand-in's script while the probe waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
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

constexpr char kMarkupName[] =
    "Garden <img src=x onerror=alert(1)> & <b>beds</b>";
constexpr char kRefusal[] = "这个名称已被使用";

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The lines the probes and the pages wrote, for a failure's message.
std::string PageLines(const std::string& logs) {
  std::string out;
  size_t start = 0;
  while (start < logs.size()) {
    size_t end = logs.find('\n', start);
    if (end == std::string::npos)
      end = logs.size();
    const std::string line = logs.substr(start, end - start);
    if (line.find("chat_road") != std::string::npos ||
        line.find("webview") != std::string::npos ||
        line.find("console") != std::string::npos)
      out += line.substr(0, 600) + "\n";
    start = end + 1;
  }
  return Tail(out, 8000);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ProjectsPageTest, ProjectsAndConversationsChangeAsAPersonAsks) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    InsertScripts(kProbes, dir, "chat.html",
                  {"road_probe.js", "projects_history_probe.js"});
    InsertScripts(kProbes, dir, "projects.html",
                  {"road_probe.js", "projects_probe.js"});
  });
  std::string error;
  ASSERT_TRUE(run.Start(Json("{}"), Json(R"({"run": "projects"})"), &error))
      << error;

  // The probe's requests for a server that refuses, in its order.
  const std::string refusal =
      std::string(R"({"projects": {"ops": {"update": {"code": 10001, )"
                  R"("message": ")") +
      kRefusal + "\"}}}}";
  const std::vector<std::pair<std::string, std::string>> controls = {
      {"list_fails",
       R"({"projects": {"ops": {"get-user-projects": {"status": 500}}}})"},
      {"clear", "{}"},
      {"rename_refused", refusal},
      {"clear", "{}"},
  };
  const std::string control_file = run.root() + "/standin/chat_road.json";
  size_t clears = 0;
  for (const auto& [name, control] : controls) {
    const std::string mark = "\"name\":\"" + name + "\"";
    const size_t wanted = name == "clear" ? ++clears : 1;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (Occurrences(run.Logs(), mark) < wanted) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "the probe never asked for " << name << "\n"
          << PageLines(run.Logs()) << Tail(run.Output());
      std::this_thread::sleep_for(200ms);
    }
    std::ofstream(control_file, std::ios::trunc) << control;
  }
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << PageLines(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());
  ASSERT_EQ(page.states.size(), 2u);
  // Each page hands out its own record; the two lines may reach the log in
  // either order.
  const bool history_first = page.states[0]["page"].AsString() == "history";
  ASSERT_EQ(page.states[history_first ? 1 : 0]["page"].AsString(), "projects");

  // The history pane.
  const JsonValue& history = page.states[history_first ? 0 : 1];
  ASSERT_EQ(history["page"].AsString(), "history");
  EXPECT_EQ(history["problems"].Size(), 0u) << history.ToCompactString();
  const JsonValue& pane = history["steps"];
  ASSERT_EQ(pane.Size(), 4u) << history.ToCompactString();
  const std::string moved = history["moved"].AsString();
  const std::string pinned = history["pinned"].AsString();
  const std::string copied = history["copied"].AsString();
  EXPECT_TRUE(Has(Strings(pane[0]["ids"]), moved));
  EXPECT_FALSE(Has(Strings(pane[1]["ids"]), moved)) << "the moved one stays";
  {
    const auto ids = Strings(pane[2]["ids"]);
    const auto at = std::find(ids.begin(), ids.end(), pinned);
    ASSERT_NE(at, ids.end());
    EXPECT_TRUE(
        pane[2]["pinned"][static_cast<int>(at - ids.begin())].AsBoolean());
  }
  EXPECT_TRUE(Has(Strings(pane[3]["ids"]), copied)) << "a copy leaves it";

  // The projects page, step by step.
  const JsonValue& record = page.states[history_first ? 1 : 0];
  EXPECT_EQ(record["problems"].Size(), 0u) << record.ToCompactString();
  const JsonValue& steps = record["steps"];
  ASSERT_EQ(steps.Size(), 10u) << record.ToCompactString();
  auto step = [&](const char* name) -> const JsonValue& {
    for (size_t i = 0; i < steps.Size(); ++i) {
      if (steps[static_cast<int>(i)]["name"].AsString() == name)
        return steps[static_cast<int>(i)];
    }
    ADD_FAILURE() << "no step " << name;
    return steps[0];
  };
  for (size_t i = 0; i < steps.Size(); ++i) {
    EXPECT_EQ(steps[static_cast<int>(i)]["foreign"].AsInteger(), 0)
        << steps[static_cast<int>(i)]["name"].AsString()
        << ": server text as markup";
  }
  const std::vector<std::string> seeded = {"Thesis", "Recipes", "Travel plans"};
  struct Case {
    const char* step;
    std::vector<std::string> names;
    bool list_error;
    bool error;
  } cases[] = {
      {"loaded", seeded, false, false},
      {"refresh failed", seeded, true, false},
      {"created",
       {"Thesis", kMarkupName, "Recipes", "Travel plans"},
       false,
       false},
      {"renamed",
       {"Thesis", "Vegetable garden", "Recipes", "Travel plans"},
       false,
       false},
      {"rename refused",
       {"Thesis", "Vegetable garden", "Recipes", "Travel plans"},
       false,
       true},
      {"pinned",
       {"Recipes", "Thesis", "Vegetable garden", "Travel plans"},
       false,
       false},
      {"deleted", {"Recipes", "Thesis", "Travel plans"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const JsonValue& s = step(c.step);
    EXPECT_EQ(Strings(s["names"]), c.names);
    EXPECT_EQ(s["list_error"].AsBoolean(), c.list_error)
        << s["list_status"].AsString();
    EXPECT_EQ(s["error"].AsBoolean(), c.error) << s["status"].AsString();
  }
  EXPECT_EQ(step("created")["title"].AsString(), kMarkupName);
  EXPECT_EQ(step("rename refused")["status"].AsString(), kRefusal);
  EXPECT_EQ(step("rename refused")["title"].AsString(), "Vegetable garden");
  EXPECT_TRUE(step("pinned")["pinned"][0].AsBoolean());
  // The conversation moved out of the history pane is in its project.
  EXPECT_TRUE(Has(Strings(step("recipes")["conversations"]), moved));
  // Each of its conversations opens in the chat, as a history row does.
  const std::vector<std::string> ids =
      Strings(step("recipes")["conversations"]);
  std::vector<std::string> opens;
  for (const std::string& id : ids)
    opens.push_back("chat.html?conversation=" + id);
  EXPECT_EQ(Strings(step("recipes")["opens"]), opens);
  EXPECT_EQ(step("searched")["hit_opens"].Size(), 1u);
  EXPECT_EQ(step("searched")["hit_opens"][0].AsString().rfind(
                "chat.html?conversation=", 0),
            0u);
  // Search hits with their labels and the matched part marked.
  EXPECT_EQ(Strings(step("searched")["hits"]),
            std::vector<std::string>{"Train times to the coast"});
  EXPECT_EQ(Strings(step("searched")["marked"]),
            std::vector<std::string>{"coast"});
  EXPECT_EQ(step("searched")["hit_labels"].Size(), 1u);
  EXPECT_FALSE(step("searched")["hit_labels"][0].AsString().empty());
  // The prompt read back, its markup as text; the templates recommended.
  EXPECT_EQ(step("prompt set")["prompt"].AsString(),
            "Answer as a strict reviewer of <chapters>.");
  EXPECT_EQ(Strings(step("recipes")["templates"]).size(), 2u);
  // Deleting the open project closes it.
  EXPECT_EQ(step("deleted")["open"].AsString(), "");
  EXPECT_FALSE(step("deleted")["open_shown"].AsBoolean());

  // What reached the stand-in: the refused rename changed nothing there
  // either, and the move and the copy named their projects.
  int moves = 0, copies = 0, refused = 0;
  for (const JsonValue& entry : run.StandinRecord()) {
    const std::string op = entry["op"].AsString();
    moves += op == "move";
    copies += op == "copy";
    refused += op == "update" && entry["step"]["code"].AsInteger() == 10001;
  }
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace chat_road
