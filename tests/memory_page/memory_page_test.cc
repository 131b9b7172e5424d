// The memory page through the real shell, libquenmark.so and the service
// stand-in: a probe follows the history pane's link from the chat page,
// another drives the memory page as a person would and hands out what it
// showed after each step; the stand-in records every memory request it
// answered and what it sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
    std::string(TAVELIN_SOURCE_DIR) + "/tests/memory_page";

constexpr char kListPath[] = "/api/memory/list";
constexpr char kSearchPath[] = "/api/memory/search";
constexpr char kDeletePath[] = "/api/memory/delete";
constexpr char kUpdatePath[] = "/api/userinfo/update_user_memory_config";
constexpr char kMarkupText[] =
    "Uses <b>bold</b> & <script>alert('x')</script> markers in notes";

// The ids of the stand-in's recorded memories `first` to `last`.
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n)
    out.push_back((n < 10 ? "mem-0" : "mem-") + std::to_string(n));
  return out;
}

TEST(MemoryPageTest, PagesSelectsDeletesSearchesAndSwitches) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    InsertScripts(kProbes, dir, "chat.html", {"chat_probe.js"});
    InsertScripts(kProbes, dir, "memory.html", {"probe.js"});
  });
  // List requests: the first page, a further one the stand-in fails, then
  // the pages after it.
  std::string error;
  ASSERT_TRUE(
      run.Start(Json(R"({"memory": {"list": [null, {"status": 500}]}})"),
                Json(R"({"run": "memory"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "memory_page", "memory_page.png"), 20u)
      << "the memory page looks blank";
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());

  std::vector<JsonValue> lists, searches, deletes, updates;
  for (JsonValue& entry : run.StandinRecord()) {
    const std::string path = entry["path"].AsString();
    if (path == kListPath)
      lists.push_back(std::move(entry));
    else if (path == kSearchPath)
      searches.push_back(std::move(entry));
    else if (path == kDeletePath)
      deletes.push_back(std::move(entry));
    else if (path == kUpdatePath)
      updates.push_back(std::move(entry));
  }
  // The failed page is asked again; nothing is asked past the end.
  ASSERT_EQ(lists.size(), 4u);
  const char* cursors[] = {"", "upd-20", "upd-20", "upd-40"};
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i]["body"]["lastUpdateId"].AsString(), cursors[i]) << i;
    EXPECT_EQ(lists[i]["body"]["pageSize"].AsInteger(), 20) << i;
  }
  // Three keys within the delay make one search; its text is not recorded.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["body"]["searchContent"].AsInteger(), 3);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0]["body"]["deleteOp"].AsInteger(), 2);
  EXPECT_EQ(Strings(deletes[0]["body"]["memoryIdList"]), Ids(1, 1));
  EXPECT_EQ(deletes[1]["body"]["deleteOp"].AsInteger(), 3);
  EXPECT_EQ(Strings(deletes[1]["body"]["memoryIdList"]), Ids(1, 1));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[0]["body"]["closeMemorySwitch"].AsBoolean());
  EXPECT_FALSE(updates[1]["body"]["closeMemorySwitch"].AsBoolean());

  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& steps = page.states[0]["steps"];
  ASSERT_EQ(steps.Size(), 8u) << page.states[0].ToCompactString();
  auto step = [&](int i) -> const JsonValue& { return steps[i]; };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(step(i)["name"].AsString());
    EXPECT_EQ(step(i)["foreign"].AsInteger(), 0) << "memory text as markup";
  }
  EXPECT_EQ(Strings(step(0)["ids"]), Ids(1, 20));
  EXPECT_EQ(step(0)["total"].AsString(), "45");
  // The failed page: a toast, the rows kept.
  EXPECT_EQ(Strings(step(1)["ids"]), Ids(1, 20));
  EXPECT_NE(step(1)["toast"].AsString(), "");
  // Every memory once, in order; the markup shown as text.
  EXPECT_EQ(Strings(step(2)["ids"]), Ids(1, 45));
  EXPECT_EQ(Strings(step(2)["texts"]).back(), kMarkupText);
  EXPECT_EQ(step(3)["selected"].AsString(), "44");
  EXPECT_EQ(step(3)["editing"].AsString(), "true");
  EXPECT_EQ(Strings(step(4)["ids"]), Ids(1, 1));
  EXPECT_EQ(step(4)["total"].AsString(), "1");
  EXPECT_EQ(step(4)["editing"].AsString(), "false");
  EXPECT_EQ(Strings(step(5)["results"]), Ids(1, 1));
  EXPECT_TRUE(Strings(step(6)["ids"]).empty());
  EXPECT_EQ(step(7)["memory_on"].AsString(), "true");
}

}  // namespace
}  // namespace chat_road
