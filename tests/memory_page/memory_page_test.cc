// The memory page through the real shell, libquenmark.so and the service
// stand-in: a probe follows the history pane's link from the chat page,
// another drives the memory page as a person would and hands out what it
// showed after each step; the stand-in records every memory request it
// answered and what it sent. Nothing is deleted without the page's confirm
// dialog, and selecting during a search selects what the search found.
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

// The memories the stand-in's set holds with "tea" in their text.
const std::vector<std::string> kTea = {"mem-01", "mem-08", "mem-18", "mem-31",
                                       "mem-44"};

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
  EXPECT_GT(ShotWhenAsked(run, "memory_page", "memory_information.png"), 20u);
  EXPECT_GT(ShotWhenAsked(run, "memory_page", "memory_confirm_found.png"), 20u);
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
  // The search selected among, and three keys within the delay making one
  // search; its text is not recorded.
  ASSERT_EQ(searches.size(), 2u);
  for (const JsonValue& search : searches)
    EXPECT_EQ(search["body"]["searchContent"].AsInteger(), 3);
  // Only what was confirmed was deleted: the two memories left ticked among
  // the search's five (one request each), all but the unticked first, the
  // search's result. The Escape and the Cancel sent nothing.
  ASSERT_EQ(deletes.size(), 4u);
  std::set<std::string> found_deleted;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(deletes[i]["body"]["deleteOp"].AsInteger(), 3) << i;
    for (const std::string& id : Strings(deletes[i]["body"]["memoryIdList"]))
      found_deleted.insert(id);
  }
  EXPECT_EQ(found_deleted, (std::set<std::string>{"mem-08", "mem-18"}));
  EXPECT_EQ(deletes[2]["body"]["deleteOp"].AsInteger(), 2);
  EXPECT_EQ(Strings(deletes[2]["body"]["memoryIdList"]), Ids(1, 1));
  EXPECT_EQ(deletes[3]["body"]["deleteOp"].AsInteger(), 3);
  EXPECT_EQ(Strings(deletes[3]["body"]["memoryIdList"]), Ids(1, 1));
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
    // The selection bar, the empty text, the search's box: what is marked
    // hidden takes no room.
    EXPECT_TRUE(Strings(step(i)["leaks"]).empty())
        << step(i)["leaks"].ToCompactString();
  }
  EXPECT_EQ(Strings(step(0)["ids"]), Ids(1, 20));
  EXPECT_EQ(step(0)["total"].AsString(), "45");
  // The failed page: a toast, the rows kept.
  EXPECT_EQ(Strings(step(1)["ids"]), Ids(1, 20));
  EXPECT_NE(step(1)["toast"].AsString(), "");
  // Every memory once, in order; the markup shown as text.
  EXPECT_EQ(Strings(step(2)["ids"]), Ids(1, 45));
  EXPECT_EQ(Strings(step(2)["texts"]).back(), kMarkupText);
  // All 43 left after the search's delete, less the unticked first.
  EXPECT_EQ(step(3)["selected"].AsString(), "42");
  EXPECT_EQ(step(3)["editing"].AsString(), "true");
  EXPECT_EQ(Strings(step(4)["ids"]), Ids(1, 1));
  EXPECT_EQ(step(4)["total"].AsString(), "1");
  EXPECT_EQ(step(4)["editing"].AsString(), "false");
  EXPECT_EQ(Strings(step(5)["results"]), Ids(1, 1));
  EXPECT_TRUE(Strings(step(6)["ids"]).empty());
  EXPECT_EQ(step(7)["memory_on"].AsString(), "true");

  const JsonValue& cases = page.states[0]["cases"];
  {
    SCOPED_TRACE("more information");
    const JsonValue& info = cases["information"];
    EXPECT_EQ(info["expanded"].AsString(), "true");
    EXPECT_NE(info["text"].AsString().find("remember"), std::string::npos)
        << info["text"].AsString();
    // The limit the stand-in's configuration describes, and its help page.
    EXPECT_EQ(info["limit"].AsString(),
              "Up to 200 memories are kept; the oldest make room for new "
              "ones.");
    EXPECT_TRUE(info["help"].AsBoolean());
    EXPECT_EQ(info["closed"].AsString(), "false");
  }
  {
    SCOPED_TRACE("selecting during a search");
    const JsonValue& search = cases["search"];
    EXPECT_EQ(Strings(search["found"]), kTea);
    EXPECT_TRUE(search["bar_shown"].AsBoolean());
    EXPECT_FALSE(search["list_shown"].AsBoolean());
    EXPECT_EQ(search["all_selected"].AsString(), "5");
    EXPECT_EQ(search["all_label"].AsString(), "Select none");
    EXPECT_EQ(Strings(search["ticked"]),
              (std::vector<std::string>{"mem-08", "mem-18"}));
    const JsonValue& asked = search["asked"];
    EXPECT_TRUE(asked["shown"].AsBoolean());
    EXPECT_EQ(asked["title"].AsString(), "Delete 2 memories?");
    EXPECT_EQ(asked["focus"].AsString(), "mem-confirm-cancel");
    // Escape: the dialog goes, the search and its ticks stay.
    const JsonValue& escaped = search["escaped"];
    EXPECT_FALSE(escaped["shown"].AsBoolean());
    EXPECT_EQ(Strings(escaped["results"]), kTea);
    EXPECT_EQ(escaped["selected"].AsString(), "2");
    EXPECT_EQ(escaped["editing"].AsString(), "true");
    EXPECT_EQ(Strings(search["after"]["results"]),
              (std::vector<std::string>{"mem-01", "mem-31", "mem-44"}));
    EXPECT_EQ(search["after"]["editing"].AsString(), "false");
    EXPECT_FALSE(search["after"]["dialog"]["shown"].AsBoolean());
    // The list lost the same two.
    std::vector<std::string> left = Ids(1, 45);
    std::erase(left, "mem-08");
    std::erase(left, "mem-18");
    EXPECT_EQ(Strings(search["list_after"]), left);
    EXPECT_EQ(search["total_after"].AsString(), "43");
  }
  {
    SCOPED_TRACE("deleting the selected");
    const JsonValue& bulk = cases["bulk"];
    EXPECT_EQ(bulk["asked"]["title"].AsString(), "Delete 42 memories?");
    EXPECT_EQ(bulk["asked"]["focus"].AsString(), "mem-confirm-cancel");
    EXPECT_FALSE(bulk["cancelled"]["shown"].AsBoolean());
    EXPECT_EQ(bulk["cancelled"]["rows"].AsInteger(), 43);
    EXPECT_EQ(bulk["cancelled"]["selected"].AsString(), "42");
    EXPECT_EQ(bulk["cancelled"]["editing"].AsString(), "true");
  }
  {
    SCOPED_TRACE("deleting one");
    const JsonValue& single = cases["single"];
    EXPECT_EQ(single["title"].AsString(), "Delete this memory?");
    EXPECT_NE(single["text"].AsString().find(
                  "Prefers green tea over coffee in the morning"),
              std::string::npos)
        << single["text"].AsString();
    EXPECT_EQ(single["focus"].AsString(), "mem-confirm-cancel");
  }
}

}  // namespace
}  // namespace chat_road
