// The history pane through the real shell, libquenmark.so and the service
// stand-in: the probe drives the pane of the built-in chat page as a person
// would and hands out what it showed after each step; the stand-in records
// every list request it answered and what it sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat_road_harness.h"
#include "kevda/services/project/project_biz_service.h"
#include "page_probe_for_test.h"
#include "util/time/time_util.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kListPath[] = "/api/user/agent/conversation/v3/list";
constexpr char kNewId[] = "hd-new";
constexpr char kMarkupTitle[] =
    "<b>Bold</b> & <img src=x onerror=alert(1)> in a title";

std::vector<bool> Flags(const JsonValue& array) {
  std::vector<bool> out;
  for (size_t i = 0; i < array.Size(); ++i)
    out.push_back(array[static_cast<int>(i)].AsBoolean());
  return out;
}

// The pane's label of a recency tag.
std::string LabelOf(const std::string& tag) {
  static const std::map<std::string, std::string> labels = {
      {"thisWeek", "This week"},
      {"thisMonth", "This month"},
      {"earlier", "Earlier"}};
  auto it = labels.find(tag);
  return it == labels.end() ? tag : it->second;
}

// Whether `label` writes the time of the tag "HH:MM" on a 24-hour or a
// 12-hour clock ("14:05", "2:05 PM", "02.05").
bool TimeLabelOf(const std::string& tag, const std::string& label) {
  const int hour = std::atoi(tag.substr(0, tag.find(':')).c_str());
  const std::string minutes = tag.substr(tag.find(':') + 1);
  const int twelve = hour % 12 == 0 ? 12 : hour % 12;
  for (int h : {hour, twelve}) {
    const std::regex written("^0?" + std::to_string(h) + "[^0-9]" + minutes +
                             "([^0-9].*)?$");
    if (std::regex_match(label, written))
      return true;
  }
  return false;
}

TEST(ProjectsRoadTest, HistoryPanePagesRefreshesAndKeepsItsRowsOnFailures) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    std::ifstream probe(
        std::string(TAVELIN_SOURCE_DIR) + "/tests/projects_road/probe.js",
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
  // The pane tags rows by the day and week it is: a run may cross
  // midnight, so a tag may follow the time at either end of it.
  const util::time::TimeStruct started =
      util::time::MakeTime(util::time::GetTimestamp());
  // List requests: first page, next page, a failed next page, the last
  // page, then two top reloads of two requests each (the pages before and
  // after the first row): the first pair broken, the second with a new
  // conversation.
  std::string error;
  ASSERT_TRUE(run.Start(Json(R"({"projects": {"list": [null, null,
                                   {"status": 500}, null,
                                   {"broken": true}, {"broken": true}],
                                 "add_from": 7}})"),
                        Json(R"({"run": "history"})"), &error))
      << error;
  for (const char* shot : {"history_failed_page.png", "history_reloaded.png"}) {
    EXPECT_GT(ShotWhenAsked(run, "projects_road", shot), 20u)
        << shot << " looks blank";
  }
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());

  // What the stand-in answered, in order.
  std::vector<JsonValue> lists;
  for (JsonValue& entry : run.StandinRecord()) {
    if (entry["path"].AsString() == kListPath)
      lists.push_back(std::move(entry));
  }
  ASSERT_EQ(lists.size(), 8u) << "no request when scrolled at the end";
  std::map<std::string, std::pair<uint64_t, uint64_t>> times;
  for (const JsonValue& entry : lists) {
    for (const auto& member : entry["sent_times"]) {
      times[member.first] = {
          static_cast<uint64_t>(member.second[0].AsInteger()),
          static_cast<uint64_t>(member.second[1].AsInteger())};
    }
  }

  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& steps = page.states[0]["steps"];
  ASSERT_EQ(steps.Size(), 7u) << page.states[0].ToCompactString();
  auto step = [&](int i) -> const JsonValue& { return steps[i]; };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(step(i)["name"].AsString());
    EXPECT_EQ(step(i)["foreign"].AsInteger(), 0) << "server text as markup";
    const std::vector<std::string> ids = Strings(step(i)["ids"]);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
        << "a conversation shown twice";
  }

  // The first page: five pinned, then the fifteen newest, as sent.
  const std::vector<std::string> first = Strings(step(0)["ids"]);
  EXPECT_EQ(first, Strings(lists[0]["sent_ids"]));
  ASSERT_EQ(first.size(), 20u);
  std::vector<bool> pinned = Flags(step(0)["pinned"]);
  EXPECT_EQ(std::vector<bool>(pinned.begin(), pinned.begin() + 5),
            std::vector<bool>(5, true));
  EXPECT_EQ(std::vector<bool>(pinned.begin() + 5, pinned.end()),
            std::vector<bool>(15, false));
  const util::time::TimeStruct ended =
      util::time::MakeTime(util::time::GetTimestamp());
  const std::vector<std::string> tags = Strings(step(0)["tags"]);
  const std::vector<std::string> labels = Strings(step(0)["labels"]);
  std::set<std::string> kinds;
  for (size_t i = 0; i < first.size(); ++i) {
    const util::time::TimeStruct replied =
        util::time::MakeTime(static_cast<int64_t>(times[first[i]].second));
    const std::set<std::string> expected = {
        kevda::project::MakeLastRepliedTag(started, replied),
        kevda::project::MakeLastRepliedTag(ended, replied)};
    EXPECT_EQ(expected.count(tags[i]), 1u) << first[i] << ": " << tags[i];
    if (tags[i].find(':') == std::string::npos) {
      EXPECT_EQ(labels[i], LabelOf(tags[i])) << first[i];
    } else {
      // Today's rows show their time as the session's locale writes it
      // (12 or 24 hours): the tag's minutes after its hour either way.
      EXPECT_TRUE(TimeLabelOf(tags[i], labels[i]))
          << first[i] << ": " << tags[i] << " shown as " << labels[i];
    }
    kinds.insert(tags[i].find(':') != std::string::npos ? "time" : tags[i]);
  }
  // Which labels the recording spans depends on the calendar (early on a
  // Monday nothing is of this week, early on the first nothing of this
  // month); months-old rows are always earlier, and once the day is half an
  // hour old its two newest rows are of today.
  EXPECT_EQ(kinds.count("earlier"), 1u) << "the recording spans the labels";
  const bool day_under_way =
      started.day == ended.day &&
      started.hour * 3600 + started.minute * 60 + started.second > 1800;
  if (day_under_way) {
    EXPECT_EQ(kinds.count("time"), 1u) << "the recording spans the labels";
  }
  EXPECT_EQ(step(0)["last"][5].AsString().rfind("Last reply about: ", 0), 0u);

  // The next page: forty rows, asked from the last row's cursors.
  const JsonValue& asked = lists[1]["body"];
  EXPECT_EQ(asked["action"].AsInteger(), 1);
  EXPECT_EQ(static_cast<uint64_t>(asked["top_time"].AsInteger()),
            times[first.back()].first);
  EXPECT_EQ(static_cast<uint64_t>(asked["last_replied_at"].AsInteger()),
            times[first.back()].second);
  const std::vector<std::string> forty = Strings(step(1)["ids"]);
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(std::vector<std::string>(forty.begin(), forty.begin() + 20), first);

  // The failed next page keeps the forty and says why.
  EXPECT_EQ(Strings(step(2)["ids"]), forty);
  EXPECT_TRUE(step(2)["error"].AsBoolean());
  EXPECT_FALSE(step(2)["status"].AsString().empty());

  // The last page: all 45, and nothing more to load.
  const std::vector<std::string> all = Strings(step(3)["ids"]);
  ASSERT_EQ(all.size(), 45u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 40), forty);
  EXPECT_TRUE(step(3)["more_hidden"].AsBoolean());
  EXPECT_FALSE(step(3)["error"].AsBoolean());
  EXPECT_EQ(step(4)["answers"].AsInteger(), 4);
  EXPECT_EQ(Strings(step(4)["ids"]), all);

  // A broken reply removes nothing.
  EXPECT_EQ(Strings(step(5)["ids"]), all);

  // The top reload shows the new conversation first among the unpinned.
  const std::vector<std::string> reloaded = Strings(step(6)["ids"]);
  ASSERT_EQ(reloaded.size(), 46u);
  EXPECT_EQ(reloaded[5], kNewId);
  pinned = Flags(step(6)["pinned"]);
  EXPECT_TRUE(pinned[4]);
  EXPECT_FALSE(pinned[5]);
  for (int i : {4, 5, 6, 7}) {
    EXPECT_EQ(lists[i]["body"]["page_size"].AsInteger(), 20) << i;
  }

  // Server text is shown as text.
  const std::vector<std::string> titles = Strings(step(3)["titles"]);
  EXPECT_NE(std::find(titles.begin(), titles.end(), kMarkupTitle),
            titles.end());
  // The clicked conversation went to the chat.
  EXPECT_EQ(Strings(page.states[0]["opened"]),
            std::vector<std::string>{kNewId});
}

}  // namespace
}  // namespace chat_road
