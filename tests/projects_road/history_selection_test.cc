// The history pane's selection mode through the real shell, libquenmark.so
// and the service stand-in: the probe ticks, selects all, deletes, moves and
// starts a new conversation as a person would and hands out what the pane
// showed after each step; the stand-in records the requests that reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

constexpr char kCreatePath[] = "/api/user/agent/conversation/create";
constexpr char kBatchMovePath[] = "/api/user/agent/conversation/batchMove";
constexpr char kClearPath[] =
    "/api/user/agent/conversation/v1/batchHistoryConversationClear";
constexpr char kClearRefusal[] = "history cannot be cleared now";

TEST(HistorySelectionTest, TicksSelectsAllDeletesMovesAndStartsAConversation) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    std::ifstream probe(std::string(TAVELIN_SOURCE_DIR) +
                            "/tests/projects_road/history_selection_probe.js",
                        std::ios::binary);
    std::ofstream(dir + "/probe.js", std::ios::binary | std::ios::trunc)
        << probe.rdbuf();
    std::ifstream in(dir + "/chat.html");
    std::string html((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const size_t body_end = html.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    html.insert(body_end, "<script src=\"probe.js\"></script>\n");
    std::ofstream(dir + "/chat.html", std::ios::trunc) << html;
  });
  std::string error;
  // The chat road keeps the bodies: the creation's agent, the detail's id.
  // The server refuses the clear, so that the rows stay for the move below.
  ASSERT_TRUE(run.Start(Json(std::string(R"({"projects": {"ops": {)"
                                         R"("batchHistoryConversationClear": )"
                                         R"({"code": 10001, "message": ")") +
                             kClearRefusal + R"("}}}, "record_bodies": true})"),
                        Json(R"({"run": "history"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "projects_road", "history_selection.png", 120s),
            20u)
      << "no picture of the selection, or a blank one";
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());

  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& steps = page.states[0]["steps"];
  ASSERT_EQ(steps.Size(), 6u) << page.states[0].ToCompactString();
  auto step = [&](int i) -> const JsonValue& { return steps[i]; };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(step(i)["name"].AsString());
    EXPECT_EQ(step(i)["foreign"].AsInteger(), 0) << "server text as markup";
  }

  // Three ticked rows: count 3, and exactly those rows shown ticked.
  EXPECT_EQ(step(0)["count"].AsInteger(), 3);
  EXPECT_EQ(step(0)["count_text"].AsString(), "3 selected");
  EXPECT_EQ(step(0)["boxes"].AsInteger(), 3);
  const std::vector<std::string> ids = Strings(step(0)["ids"]);
  const std::vector<std::string> ticked = Strings(step(0)["ticked"]);
  ASSERT_EQ(ticked.size(), 3u);
  const int64_t total = step(0)["total"].AsInteger();
  EXPECT_EQ(total, 45) << "the pane hands the model the list's total";

  // Select all gives the total, and every shown row ticked.
  EXPECT_EQ(step(1)["count"].AsInteger(), total);
  EXPECT_TRUE(step(1)["all_ticked"].AsBoolean());
  EXPECT_EQ(step(1)["ticked"].Size(), step(1)["ids"].Size());

  // Unticking one: the total less one.
  EXPECT_EQ(step(2)["count"].AsInteger(), total - 1);
  EXPECT_EQ(step(2)["ticked"].Size() + 1, step(2)["ids"].Size());
  EXPECT_FALSE(step(2)["all_ticked"].AsBoolean());

  // Delete: the server refuses it, the pane shows its message and removes
  // nothing.
  EXPECT_TRUE(step(3)["error"].AsBoolean());
  EXPECT_NE(step(3)["status"].AsString().find(kClearRefusal), std::string::npos)
      << step(3)["status"].AsString();
  EXPECT_EQ(Strings(step(3)["ids"]), Strings(step(2)["ids"]));

  std::vector<JsonValue> creates;
  std::vector<JsonValue> moves;
  std::vector<JsonValue> clears;
  for (JsonValue& entry : run.StandinRecord()) {
    if (entry["path"].AsString() == kCreatePath)
      creates.push_back(std::move(entry));
    else if (entry["path"].AsString() == kBatchMovePath)
      moves.push_back(std::move(entry));
    else if (entry["path"].AsString() == kClearPath)
      clears.push_back(std::move(entry));
  }

  // All but one selected: every conversation of the home drawer except the
  // unticked one (operate type 2).
  ASSERT_EQ(clears.size(), 1u);
  {
    const JsonValue& clear = clears[0]["body"];
    const std::vector<std::string> shown = Strings(step(2)["ids"]);
    const std::vector<std::string> kept = Strings(step(2)["ticked"]);
    std::vector<std::string> unticked;
    for (const std::string& id : shown) {
      if (std::find(kept.begin(), kept.end(), id) == kept.end())
        unticked.push_back(id);
    }
    EXPECT_EQ(clear["operate_type"].AsInteger(), 2);
    EXPECT_EQ(clear["project_id"].AsString(), "");
    EXPECT_EQ(Strings(clear["cid_list"]), unticked);
  }

  // Three rows moved into a project: their ids went as "source_cids", the
  // pane dropped them, and the project's list holds them.
  const std::vector<std::string> moved = Strings(page.states[0]["moved"]);
  ASSERT_EQ(moved.size(), 3u);
  ASSERT_EQ(moves.size(), 1u)
      << "projects offered: " << page.states[0]["options"].ToCompactString();
  const JsonValue& move = moves[0]["body"];
  const std::vector<std::string> sent = Strings(move["source_cids"]);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()),
            std::set<std::string>(moved.begin(), moved.end()));
  EXPECT_EQ(move["target_project_id"].AsString(),
            page.states[0]["project"].AsString());
  EXPECT_EQ(move["source_project_id"].AsString(), "");
  EXPECT_EQ(move["operation_type"].AsInteger(), 1);
  const std::vector<std::string> after = Strings(step(4)["ids"]);
  for (const std::string& id : moved) {
    EXPECT_EQ(std::find(after.begin(), after.end(), id), after.end()) << id;
  }
  EXPECT_EQ(after.size() + 3, Strings(step(3)["ids"]).size());
  EXPECT_FALSE(step(4)["error"].AsBoolean()) << step(4)["status"].AsString();
  const std::vector<std::string> in_project =
      Strings(page.states[0]["project_ids"]);
  for (const std::string& id : moved) {
    EXPECT_NE(std::find(in_project.begin(), in_project.end(), id),
              in_project.end())
        << id << " is not in the project";
  }

  // One control starts a conversation, under one name: the list's head
  // has no second "New". It starts afresh in the chat, with nothing open
  // and nothing made at the service before a question is asked.
  EXPECT_EQ(Strings(step(5)["starters"]),
            std::vector<std::string>{"New conversation"});
  EXPECT_EQ(step(5)["open_rows"].AsInteger(), 0);
  EXPECT_TRUE(creates.empty());
  EXPECT_TRUE(Strings(page.states[0]["opened"]).empty());
}

}  // namespace
}  // namespace chat_road
