// The favorites page through the real shell, libquenmark.so and the service
// stand-in: a probe follows the history pane's link from the chat page,
// another drives the favorites page as a person would and hands out what it
// showed after each step; the stand-in records every favorites request it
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

constexpr char kListPath[] = "/api/user/agent/favorite/list";
constexpr char kAddPath[] = "/api/user/agent/favorite/add";
constexpr char kBusy[] = "操作频繁，请稍后再试";
constexpr char kNetworkError[] = "网络异常，操作失败";
constexpr char kMarkupTitle[] =
    "<img src=x onerror=\"document.title='pwned'\">Markup";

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

// The ids the stand-in's favorites from `first` down to `last` carry.
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> out;
  for (int seq = first; seq >= last; --seq)
    out.push_back("fav-" + std::to_string(seq));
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
      std::filesystem::path(TAVELIN_BINARY_DIR) / "artifacts" /
      "favorites_page";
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
      std::string(TAVELIN_SOURCE_DIR) + "/tests/favorites_page/" + probe,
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

TEST(FavoritesPageTest, PagesOpensRemovesAndKeepsItsRowsOnFailures) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    AddProbe(dir, "chat_probe.js", "chat.html");
    AddProbe(dir, "probe.js", "favorites.html");
  });
  // List requests: three pages of type 1, a refresh the stand-in fails,
  // then the conversations tab.
  std::string error;
  ASSERT_TRUE(run.Start(Json(R"({"favorites": {"list": [null, null, null,
                                   {"status": 500}, null]}})"),
                        Json(R"({"run": "favorites"})"), &error))
      << error;
  EXPECT_GT(ShotWhenAsked(run, "favorites_page.png"), 20u)
      << "the favorites page looks blank";
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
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
  EXPECT_EQ(
      step(5)["detail"].AsString(),
      std::string("The whole of \"") + kMarkupTitle + "\", as it was saved.");
  // The removed row is gone; a failed refresh keeps the rows and says why.
  EXPECT_EQ(Strings(step(6)["ids"]), Ids(1044, 1001));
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
  EXPECT_EQ(step(8)["type"].AsString(), "6");
  EXPECT_EQ(Strings(step(8)["titles"]),
            std::vector<std::string>{"3 conversations"});
}

}  // namespace
}  // namespace chat_road
