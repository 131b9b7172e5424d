// The page's first business calls right after its sign-in, through the real
// shell, libquenmark.so and the service stand-in: a probe signs in with the
// shell's sign-in command and, in the continuation where its answer
// arrives, asks kFavorite, kMemory and kProject for the user's data once
// each, without a retry. The sign-in command answers only once the library
// holds the user on its main looper, so every call finds the user: each
// answer holds the stand-in's seeded data, and the requests whose header
// names the stand-in records carried the account's. Had the command
// answered before the library held the user, the calls would reach the
// models first and go out without the login, or be refused for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "chat_road_harness.h"
#include "page_probe_for_test.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

const std::string kProbes =
    std::string(TAVELIN_SOURCE_DIR) + "/tests/sign_in_window";

constexpr char kFavoritesPath[] = "/api/user/agent/favorite/list";
constexpr char kMemoriesPath[] = "/api/memory/list";
constexpr char kProjectsPath[] =
    "/api/v5/projectLogic/project/get-user-projects";

bool Names(const JsonValue& request, const std::string& header) {
  const JsonValue& names = request["headers"];
  for (size_t i = 0; i < names.Size(); ++i) {
    if (names[i].IsString() && names[i].AsString() == header)
      return true;
  }
  return false;
}

// A number as the view models' JSON adapters write it: plain, or as
// {"_value": text, "_type": ...} for the wide unsigned types.
int64_t NumberOf(const JsonValue& value) {
  if (value.IsInteger())
    return value.AsInteger();
  if (value.IsObject() && value["_value"].IsString())
    return std::stoll(value["_value"].AsString());
  return -1;
}

// The texts of member `key` of each object of `list`.
std::vector<std::string> Members(const JsonValue& list,
                                 const std::string& key) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.Size(); ++i)
    out.push_back(list[i][key].IsString() ? list[i][key].AsString() : "?");
  return out;
}

TEST(SignInWindowTest, TheFirstCallsAfterTheSignInAnswerFindTheUser) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    InsertScripts(kProbes, dir, "chat.html", {"probe.js"});
  });
  std::string error;
  ASSERT_TRUE(run.Start(Json("{}"), Json(R"({"run": "sign_in"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "sign_in_window", "signed_in.png"), 20u)
      << "the window looks blank";
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  const std::string logs = run.Logs();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());
  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& seen = page.states[0];
  SCOPED_TRACE(seen.ToCompactString().substr(0, 1500));
  for (const char* name : {"favorites", "memories", "projects"}) {
    EXPECT_FALSE(seen[name].Contain("refused"))
        << name << ": " << seen[name]["refused"].AsString();
  }

  // The stand-in's favorites of type 1, newest first: a page of 20.
  const JsonValue& favorites = seen["favorites"]["answer"];
  EXPECT_TRUE(favorites["suc"].AsBoolean());
  EXPECT_EQ(favorites["code"].AsInteger(), 0);
  const std::vector<std::string> favorite_ids =
      Members(favorites["data"], "favorite_id");
  ASSERT_EQ(favorite_ids.size(), 20u);
  EXPECT_EQ(favorite_ids.front(), "fav-1045");
  EXPECT_EQ(favorite_ids.back(), "fav-1026");

  // The stand-in's recorded memories, newest first, and how many it keeps,
  // as the memory list's view model gives them over kMemory.
  const JsonValue& memories = seen["memories"]["answer"]["memory_list"];
  EXPECT_EQ(NumberOf(memories["total_count"]), 45)
      << seen["memories"].ToCompactString().substr(0, 600);
  const std::vector<std::string> memory_ids =
      Members(memories["memory_list"], "memory_id");
  ASSERT_EQ(memory_ids.size(), 20u);
  EXPECT_EQ(memory_ids.front(), "mem-01");
  EXPECT_EQ(memory_ids.back(), "mem-20");

  // The stand-in's three projects, the pinned one first.
  const JsonValue& projects = seen["projects"]["answer"];
  EXPECT_TRUE(projects["success"].AsBoolean());
  EXPECT_EQ(projects["code"].AsInteger(), 0);
  const std::vector<std::string> names = Members(projects["data"], "name");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.front(), "Thesis");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"Thesis", "Travel plans", "Recipes"}));

  // One request of each, without a retry; the favorites and memory roads
  // record the header names, and those requests carried the account's
  // (the projects road records none for its operations).
  std::map<std::string, std::vector<JsonValue>> requests;
  for (JsonValue& entry : run.StandinRecord()) {
    const std::string path = entry["path"].AsString();
    if (path == kFavoritesPath || path == kMemoriesPath ||
        path == kProjectsPath)
      requests[path].push_back(std::move(entry));
  }
  for (const char* path : {kFavoritesPath, kMemoriesPath, kProjectsPath}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(requests[path].size(), 1u);
  }
  for (const char* path : {kFavoritesPath, kMemoriesPath}) {
    const JsonValue& request = requests[path][0];
    SCOPED_TRACE(request.ToCompactString());
    EXPECT_TRUE(Names(request, "x-token"));
    EXPECT_TRUE(Names(request, "x-id"));
  }
  // The sign-in's token reached no log.
  EXPECT_FALSE(std::regex_search(logs, std::regex("standin-[0-9a-f]{32}")));
}

}  // namespace
}  // namespace chat_road
