// The favorites page through the real shell, libquenmark.so and the service
// stand-in: a probe follows the history pane's link from the chat page,
// another drives the favorites page as a person would and hands out what it
// showed after each step; the stand-in records every favorites request it
// answered and what it sent. A favorite saved from conversations opens the
// chat page on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "chat_road_harness.h"
#include "page_probe_for_test.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

// Where the probe scripts added to the package copy live.
const std::string kProbes =
    std::string(TAVELIN_SOURCE_DIR) + "/tests/favorites_page";

constexpr char kListPath[] = "/api/user/agent/favorite/list";
constexpr char kAddPath[] = "/api/user/agent/favorite/add";
constexpr char kDeletePath[] = "/api/user/agent/favorite/delete";
// A conversation's history, loaded as the chat opens it.
constexpr char kHistoryClearPath[] =
    "/api/user/agent/conversation/v1/batchHistoryConversationClear";
constexpr char kChatDetailPath[] = "/api/user/agent/conversation/v1/detail";
constexpr char kBusy[] = "操作频繁，请稍后再试";
constexpr char kNetworkError[] = "网络异常，操作失败";
constexpr char kMarkupTitle[] =
    "<img src=x onerror=\"document.title='pwned'\">Markup";
constexpr char kMarkupText[] = "<script>document.title='pwned'</script>";

// The JSON after the first "`tag` " line of the run's logs, once there,
// waiting at most `limit`; a failure and null when it never comes.
JsonValue LoggedLine(ChatRoadRun& run,
                     const std::string& tag,
                     std::chrono::seconds limit) {
  if (!run.WaitForLog(tag + " ", limit)) {
    ADD_FAILURE() << "no " << tag << " line: " << Tail(run.Logs());
    return JsonValue();
  }
  const std::string logs = run.Logs();
  const size_t from = logs.find(tag + " ") + tag.size() + 1;
  return Json(logs.substr(from, logs.find('\n', from) - from));
}

// The ids the stand-in's favorites from `first` down to `last` carry.
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> out;
  for (int seq = first; seq >= last; --seq)
    out.push_back("fav-" + std::to_string(seq));
  return out;
}

TEST(FavoritesPageTest, PagesOpensRemovesAndKeepsItsRowsOnFailures) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    InsertScripts(kProbes, dir, "chat.html", {"chat_probe.js"});
    InsertScripts(kProbes, dir, "favorites.html", {"probe.js"});
  });
  // The library lets one ask for more through a second: its rule reads
  // these seconds for the page's first three, the second page (let
  // through), the ask at once after it (the same second: refused) and the
  // last page (the next second), so that no loaded machine's slowness
  // carries the refused ask into the next wall second.
  run.UseShellEnvironment(
      {{"TAVELIN_FAVORITE_LIST_SECONDS", "1000,1000,1001"}});
#ifdef TAVELIN_FAVORITE_CLOCK_SWITCH
  // Where the rule reads those seconds, the second page comes after the
  // wall second turned, as on a loaded machine: the ask at once after it
  // must still be refused.
  const std::string second_page = R"({"delay_ms": 1100})";
#else
  const std::string second_page = "null";
#endif
  // List requests: three pages of type 1, a refresh the stand-in fails,
  // then the conversations tab. The chat's requests keep their bodies:
  // which conversation it loaded.
  const std::string control =
      R"({"record_bodies": true, "favorites": {"list": [null, )" + second_page +
      R"(, null, {"status": 500}, null]}})";
  std::string error;
  ASSERT_TRUE(run.Start(Json(control), Json(R"({"run": "favorites"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "favorites_page", "history_confirm.png"), 20u);
  EXPECT_GT(ShotWhenAsked(run, "favorites_page", "favorites_page.png"), 20u)
      << "the favorites page looks blank";
  EXPECT_GT(ShotWhenAsked(run, "favorites_page", "favorites_batch_detail.png"),
            20u);
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  // After its record the favorites page opened the batch's first
  // conversation: the chat page's probe holds still on it and tells.
  EXPECT_GT(ShotWhenAsked(run, "favorites_page", "favorite_conversation.png"),
            20u);
  const JsonValue opened = LoggedLine(run, "favorite_opened", 60s);
  // The chat loads the opened conversation's history from the server (the
  // stand-in keeps no turns for it: the chat shows it empty).
  const std::string opened_id = opened["asked"].AsString();
  auto loaded = [&] {
    for (JsonValue& entry : run.StandinRecord()) {
      if (entry["path"].AsString() == kChatDetailPath &&
          entry["body"]["conversationId"].AsString() == opened_id) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(!opened_id.empty() &&
              base::threading::test::WaitUntil(loaded, 30000ms))
      << "the chat did not open " << opened_id << ": "
      << opened.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());

  std::vector<JsonValue> lists;
  for (JsonValue& entry : run.StandinRecord()) {
    if (entry["path"].AsString() == kListPath)
      lists.push_back(std::move(entry));
  }
  ASSERT_EQ(lists.size(), 5u)
      << "a refused or a finished list must not reach the server";
  auto asked = [&](int i, const char* key) {
    return lists[i]["body"][key].AsInteger();
  };
  EXPECT_EQ(asked(0, "seq_id"), 0);
  EXPECT_EQ(asked(1, "seq_id"), 1026);
  EXPECT_EQ(asked(2, "seq_id"), 1006);
  EXPECT_EQ(asked(3, "seq_id"), 0);
  EXPECT_EQ(asked(4, "type"), 6);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(asked(i, "limit"), 20) << i;
    EXPECT_EQ(asked(i, "type"), 1) << i;
  }

  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& steps = page.states[0]["steps"];
  ASSERT_EQ(steps.Size(), 9u) << page.states[0].ToCompactString();
  auto step = [&](int i) -> const JsonValue& { return steps[i]; };
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(step(i)["name"].AsString());
    EXPECT_EQ(step(i)["foreign"].AsInteger(), 0) << "server text as markup";
    EXPECT_NE(step(i)["title"].AsString(), "pwned");
  }

  // A first page of 20, newest first; the next page; the refusal keeps it.
  EXPECT_EQ(Strings(step(0)["ids"]), Ids(1045, 1026));
  EXPECT_EQ(Strings(step(1)["ids"]), Ids(1045, 1006));
  EXPECT_EQ(Strings(step(2)["ids"]), Ids(1045, 1006));
  EXPECT_EQ(step(2)["status"].AsString(), kBusy);
  EXPECT_TRUE(step(2)["error"].AsBoolean());
  // The short last page, and nothing more to load.
  EXPECT_EQ(Strings(step(3)["ids"]), Ids(1045, 1001));
  EXPECT_TRUE(step(3)["more_hidden"].AsBoolean());
  EXPECT_FALSE(step(3)["error"].AsBoolean());
  EXPECT_EQ(step(4)["answers"].AsInteger(), 4);
  // Server text is shown as text.
  const std::vector<std::string> titles = Strings(step(3)["titles"]);
  EXPECT_EQ(titles[1], kMarkupTitle);
  // The detail of the second row.
  EXPECT_FALSE(step(5)["detail_hidden"].AsBoolean());
  // What was saved, as text.
  EXPECT_EQ(step(5)["detail"].AsString(), kMarkupText);
  // The removed row is gone, from the page and from the server: one delete
  // reached the stand-in, naming that row alone, and the stand-in had it.
  EXPECT_EQ(Strings(step(6)["ids"]), Ids(1044, 1001));
  std::vector<JsonValue> deletes;
  for (JsonValue& entry : run.StandinRecord()) {
    if (entry["path"].AsString() == kDeletePath)
      deletes.push_back(std::move(entry));
  }
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(Strings(deletes[0]["body"]["delete_list"]), Ids(1045, 1045));
  EXPECT_EQ(Strings(deletes[0]["deleted"]), Ids(1045, 1045));
  // A failed refresh keeps the rows and says why.
  EXPECT_EQ(Strings(step(7)["ids"]), Ids(1044, 1001));
  EXPECT_EQ(step(7)["status"].AsString(), kNetworkError);
  EXPECT_TRUE(step(7)["error"].AsBoolean());
  // The batch of three conversations ticked in the history pane went to
  // the server as one favorite of type 6 and is listed under its own tab.
  const std::string logs = run.Logs();
  const size_t at = logs.find("favorites_batch ");
  ASSERT_NE(at, std::string::npos) << Tail(logs);
  const size_t from = at + std::strlen("favorites_batch ");
  const JsonValue batch = Json(logs.substr(from, logs.find('\n', from) - from));
  EXPECT_EQ(batch["status"].AsString(), "Added to favorites.");
  std::vector<std::string> ticked = Strings(batch["ids"]);
  ASSERT_EQ(ticked.size(), 3u);
  // What the history pane named them, in the order they were ticked.
  const std::vector<std::string> ticked_titles = Strings(batch["titles"]);
  ASSERT_EQ(ticked_titles.size(), 3u);
  const std::vector<std::string> ticked_in_order = ticked;
  std::vector<JsonValue> adds;
  for (JsonValue& entry : run.StandinRecord()) {
    if (entry["path"].AsString() == kAddPath)
      adds.push_back(std::move(entry));
  }
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["body"]["type"].AsInteger(), 6);
  JsonValue ext;
  const std::string ext_text = adds[0]["body"]["ext"].AsString();
  ASSERT_EQ(ext.ParseFromJson(ext_text, ext_text.size()), 0) << ext_text;
  std::vector<std::string> sent = Strings(ext["conversation_ids"]);
  std::sort(sent.begin(), sent.end());
  std::sort(ticked.begin(), ticked.end());
  EXPECT_EQ(sent, ticked);
  {
    // The history pane deletes only what its dialog was told to: Escape
    // and Cancel left the row and sent nothing, Delete sent that row
    // alone.
    SCOPED_TRACE("history delete");
    const JsonValue removal = LoggedLine(run, "history_delete", 5s);
    const std::string id = removal["id"].AsString();
    const JsonValue& asked = removal["asked"];
    EXPECT_TRUE(asked["shown"].AsBoolean()) << removal.ToCompactString();
    EXPECT_EQ(asked["title"].AsString(), "Delete 1 conversation?");
    EXPECT_EQ(asked["focus"].AsString(), "history-confirm-cancel");
    for (const char* way : {"escaped", "cancelled"}) {
      const JsonValue& kept = removal[way];
      EXPECT_FALSE(kept["shown"].AsBoolean()) << way;
      EXPECT_EQ(kept["batches"].AsInteger(), 0) << way;
      EXPECT_EQ(kept["selected"].AsInteger(), 1) << way;
      EXPECT_EQ(kept["rows"].AsInteger(), asked["rows"].AsInteger()) << way;
    }
    const JsonValue& deleted = removal["deleted"];
    EXPECT_EQ(deleted["status"].AsString(), "Deleted 1 conversation.");
    EXPECT_FALSE(deleted["shown"].AsBoolean());
    const std::vector<std::string> left = Strings(deleted["ids"]);
    EXPECT_EQ(std::find(left.begin(), left.end(), id), left.end());
    std::vector<JsonValue> clears;
    for (JsonValue& entry : run.StandinRecord()) {
      if (entry["path"].AsString() == kHistoryClearPath)
        clears.push_back(std::move(entry));
    }
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0]["body"]["operate_type"].AsInteger(), 1);
    EXPECT_EQ(Strings(clears[0]["body"]["cid_list"]),
              std::vector<std::string>{id});
  }

  EXPECT_EQ(step(8)["type"].AsString(), "6");
  // Listed by the conversations' own names, not by how many there are.
  EXPECT_EQ(Strings(step(8)["titles"]),
            std::vector<std::string>{ticked_titles[0] + " and 2 more"});

  // The batch's detail offers its three conversations, in the order they
  // were saved; the first opened in the chat, the history pane marking it,
  // and the address forgot it (a reload shows the chat as it is).
  const JsonValue& offered = page.states[0]["cases"]["batch"];
  EXPECT_TRUE(offered["shown"].AsBoolean()) << offered.ToCompactString();
  const std::vector<std::string> conversations =
      Strings(offered["conversations"]);
  EXPECT_EQ(conversations, Strings(ext["conversation_ids"]));
  // Each named by its title, and the detail lists them; never "No text
  // was saved with this favorite.".
  std::vector<std::string> named;
  for (const std::string& id : conversations) {
    const auto at =
        std::find(ticked_in_order.begin(), ticked_in_order.end(), id);
    ASSERT_NE(at, ticked_in_order.end()) << id;
    named.push_back("Open \u201c" +
                    ticked_titles[at - ticked_in_order.begin()] + "\u201d");
  }
  EXPECT_EQ(Strings(offered["labels"]), named);
  const std::string detail = offered["detail"].AsString();
  EXPECT_EQ(detail.find("No text was saved"), std::string::npos) << detail;
  for (const std::string& title : ticked_titles)
    EXPECT_NE(detail.find(title), std::string::npos) << detail;
  ASSERT_FALSE(conversations.empty());
  EXPECT_EQ(opened["asked"].AsString(), conversations[0])
      << opened.ToCompactString();
  EXPECT_EQ(Strings(opened["history"]),
            std::vector<std::string>{conversations[0]})
      << opened.ToCompactString();
  EXPECT_EQ(opened["address"].AsString(), "");
}

}  // namespace
}  // namespace chat_road
