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
#include "screen_capture/png_encoder.h"
#include "screen_shot.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kListPath[] = "/api/memory/list";
constexpr char kSearchPath[] = "/api/memory/search";
constexpr char kDeletePath[] = "/api/memory/delete";
constexpr char kUpdatePath[] = "/api/userinfo/update_user_memory_config";
constexpr char kMarkupText[] =
    "Uses <b>bold</b> & <script>alert('x')</script> markers in notes";

JsonValue Json(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size()), 0) << text;
  return value;
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

std::vector<std::string> Strings(const JsonValue& array) {
  std::vector<std::string> out;
  for (size_t i = 0; i < array.Size(); ++i)
    out.push_back(array[static_cast<int>(i)].AsString());
  return out;
}

// The ids of the stand-in's recorded memories `first` to `last`.
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n)
    out.push_back((n < 10 ? "mem-0" : "mem-") + std::to_string(n));
  return out;
}

// A picture of the screen as artifacts/favorites_page/`name` once the
// probe's log says it holds still for it; the number of colours it holds
// (a blank or unpainted window has a handful), or 0.
size_t ShotWhenAsked(const ChatRoadRun& run, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (run.Logs().find("\"" + name + "\"") == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the probe never held still for " << name;
      return 0;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string error;
  std::optional<first_run::ScreenPicture> picture =
      first_run::CaptureScreen(&error);
  if (!picture) {
    ADD_FAILURE() << name << ": " << error;
    return 0;
  }
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < picture->rgb.size() && colours.size() < 1000;
       i += 3) {
    colours.insert(static_cast<uint32_t>(picture->rgb[i]) << 16 |
                   static_cast<uint32_t>(picture->rgb[i + 1]) << 8 |
                   picture->rgb[i + 2]);
  }
  const auto png = tavelin::screen_capture::encode_png(
      picture->rgb.data(), picture->width, picture->height, picture->width * 3,
      3, &error);
  if (!png) {
    ADD_FAILURE() << name << ": " << error;
    return 0;
  }
  const std::filesystem::path folder =
      std::filesystem::path(TAVELIN_BINARY_DIR) / "artifacts" / "memory_page";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png->data()),
             static_cast<std::streamsize>(png->size()));
  return colours.size();
}

// Copies the test's probe `probe` into the package and loads it on `page`.
void AddProbe(const std::string& dir,
              const std::string& probe,
              const std::string& page) {
  std::ifstream in_probe(
      std::string(TAVELIN_SOURCE_DIR) + "/tests/memory_page/" + probe,
      std::ios::binary);
  std::ofstream(dir + "/" + probe, std::ios::binary | std::ios::trunc)
      << in_probe.rdbuf();
  std::ifstream in(dir + "/" + page);
  std::string html((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const size_t body_end = html.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos) << page;
  html.insert(body_end, "<script src=\"" + probe + "\"></script>\n");
  std::ofstream(dir + "/" + page, std::ios::trunc) << html;
}

TEST(MemoryPageTest, PagesSelectsDeletesSearchesAndSwitches) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    AddProbe(dir, "chat_probe.js", "chat.html");
    AddProbe(dir, "probe.js", "memory.html");
  });
  // List requests: the first page, a further one the stand-in fails, then
  // the pages after it.
  std::string error;
  ASSERT_TRUE(
      run.Start(Json(R"({"memory": {"list": [null, {"status": 500}]}})"),
                Json(R"({"run": "memory"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "memory_page.png"), 20u)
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
