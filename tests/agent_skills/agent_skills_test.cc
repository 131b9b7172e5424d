// The agent's skills in the chat page's input area, as a person sees them:
// the real tavelin with its built-in content package against the service
// stand-in's agent road, keys pressed through the X server (xdotool), what
// the page shows read back from a probe added to the page. Screenshots of
// each step are kept under <build>/artifacts/agent_skills/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "chat_road_harness.h"

namespace agent_skills {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kMarker[] = "agent_skills_mark ";

// Six skills: two of actions the page cannot handle (13 and 40).
constexpr char kFirstList[] =
    R"([{"skillId": "w", "skillName": "Write", "skillAction": 1,
         "bannerId": 11},
        {"skillId": "t", "skillName": "Translate", "skillAction": 12,
         "bannerId": 12},
        {"skillId": "c", "skillName": "Voice call", "skillAction": 13},
        {"skillId": "f", "skillName": "Future", "skillAction": 40},
        {"skillId": "h", "skillName": "<b>Bold</b>", "skillAction": 2}])";
constexpr char kSecondList[] =
    R"([{"skillId": "s", "skillName": "Summarize", "skillAction": 3}])";

std::vector<JsonValue> Marks(const chat_road::ChatRoadRun& run) {
  std::vector<JsonValue> marks;
  std::istringstream lines(run.Logs());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(kMarker);
    if (at == std::string::npos)
      continue;
    JsonValue value;
    const std::string text = line.substr(at + std::strlen(kMarker));
    if (value.ParseFromJson(text.data(), text.size()) == 0)
      marks.push_back(std::move(value));
  }
  std::stable_sort(marks.begin(), marks.end(),
                   [](const JsonValue& a, const JsonValue& b) {
                     return a["t"].AsInteger() < b["t"].AsInteger();
                   });
  return marks;
}

std::vector<std::string> Names(const JsonValue& mark) {
  std::vector<std::string> names;
  const JsonValue& skills = mark["skills"];
  for (size_t i = 0; i < skills.Size(); ++i)
    names.push_back(skills[i].AsString());
  return names;
}

class AgentSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(TAVELIN_BINARY_DIR) / "artifacts" / "agent_skills";
    fs::create_directories(folder_);
  }

  // Every report so far, and the first that satisfies `ready` (null data
  // after `limit`).
  JsonValue WaitFor(const std::string& what,
                    std::function<bool(const JsonValue&)> ready,
                    std::chrono::milliseconds limit = 40s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    JsonValue newest;
    do {
      for (JsonValue& mark : Marks(run_)) {
        if (mark["t"].AsInteger() <= after_)
          continue;
        newest = mark;
        if (ready(mark)) {
          after_ = mark["t"].AsInteger();
          return mark;
        }
      }
      // The reports are the page's, read from the log of another process:
      // read again a moment later.
      std::this_thread::sleep_for(150ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "timed out waiting for " << what
                  << "; last report: " << newest.ToCompactString();
    return JsonValue();
  }

  std::string Window() {
    if (!window_.empty())
      return window_;
    const std::string command = "xdotool search --sync --onlyvisible --pid " +
                                std::to_string(run_.shell_pid()) +
                                " 2>/dev/null | head -1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[64] = {};
    if (pipe) {
      if (!fgets(buffer, sizeof buffer, pipe))
        buffer[0] = 0;
      pclose(pipe);
    }
    window_ = buffer;
    while (!window_.empty() && window_.back() == '\n')
      window_.pop_back();
    EXPECT_FALSE(window_.empty()) << "no window of tavelin";
    return window_;
  }

  void Key(const std::string& keys) {
    const std::string command = "xdotool windowfocus --sync " + Window() +
                                " key --clearmodifiers " + keys +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  void Shot(const std::string& name) {
    const fs::path file = folder_ / name;
    const std::string command =
        "import -window root '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The lists the stand-in hands out, fetch by fetch.
  void WriteLists(const std::string& steps) {
    std::ofstream(run_.root() + "/standin/agent_road.json", std::ios::trunc)
        << "{\"lists\": " << steps << "}";
  }

  std::vector<JsonValue> AgentRequests(const std::string& path) {
    std::vector<JsonValue> found;
    for (JsonValue& entry : run_.StandinRecord()) {
      if (entry["kind"].AsString() == "agent" &&
          entry["path"].AsString() == path)
        found.push_back(std::move(entry));
    }
    return found;
  }

  chat_road::ChatRoadRun run_;
  fs::path folder_;
  std::string window_;
  int64_t after_ = 0;
};

TEST_F(AgentSkillsTest, ServerListThenCachedListFirstAndFailureKeepsIt) {
  run_.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    fs::copy_file(fs::path(TAVELIN_SOURCE_DIR) / "tests" / "agent_skills" /
                      "agent_skills_probe.js",
                  fs::path(dir) / "agent_skills_probe.js",
                  fs::copy_options::overwrite_existing);
    std::ifstream in(dir + "/chat.html");
    std::string html((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const size_t body_end = html.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    html.insert(body_end, "<script src=\"agent_skills_probe.js\"></script>\n");
    std::ofstream(dir + "/chat.html", std::ios::trunc) << html;
  });
  std::string error;
  ASSERT_TRUE(run_.Start(JsonValue(base::json::kJsonObject),
                         JsonValue(base::json::kJsonObject), &error))
      << error;
  // First fetch: the first list; second: a slow second list; third: 500.
  WriteLists(std::string("[{\"skills\": ") + kFirstList +
             "}, {\"delay_ms\": 4000, \"skills\": " + kSecondList +
             "}, {\"status\": 500}]");

  ASSERT_TRUE(WaitFor(
                  "the sign-in",
                  [](const JsonValue& m) {
                    return m["signin"].AsBoolean() &&
                           m["focused"].AsString() == "standin-sign-in";
                  },
                  60s)
                  .IsObject());
  Key("Return");

  // The first open: nothing cached, the server's list, without the skills
  // of action 13 and 40, names shown as text.
  JsonValue now = WaitFor("the server's list", [](const JsonValue& m) {
    return m["origin"].AsString() == "server" && m["skills"].Size() > 0;
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(Names(now),
            (std::vector<std::string>{"Write", "Translate", "<b>Bold</b>"}));
  EXPECT_EQ(now["html"].AsInteger(), 0);
  Shot("01_server_list.png");
  const std::vector<JsonValue> fetches =
      AgentRequests("/api/inputguide/v3/agentskills");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["body"]["enumInputBoxStyle"].AsInteger(), 1);
  // The banners shown are reported once.
  base::threading::test::WaitUntil(
      [&] {
        return !AgentRequests("/api/v5/banner/activity_banner_mark").empty();
      },
      5000);
  const std::vector<JsonValue> reports =
      AgentRequests("/api/v5/banner/activity_banner_mark");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["body"]["banner_id"].ToCompactString(), "[11,12]");

  // A new conversation asks again: the cached list at once, while the
  // server takes its time, then the server's.
  Key("ctrl+n");
  now = WaitFor("the cached list", [](const JsonValue& m) {
    return m["origin"].AsString() == "cache";
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(Names(now),
            (std::vector<std::string>{"Write", "Translate", "<b>Bold</b>"}));
  EXPECT_EQ(AgentRequests("/api/inputguide/v3/agentskills").size(), 2u);
  Shot("02_cached_list.png");
  now = WaitFor("the second server list", [](const JsonValue& m) {
    return m["origin"].AsString() == "server";
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(Names(now), std::vector<std::string>{"Summarize"});

  // A 500: the cached list stays and the failure is shown.
  Key("ctrl+n");
  now = WaitFor("the failure", [](const JsonValue& m) {
    return !m["status"].AsString().empty();
  });
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(Names(now), std::vector<std::string>{"Summarize"});
  EXPECT_EQ(now["origin"].AsString(), "cache");
  EXPECT_NE(now["status"].AsString().find("could not be refreshed"),
            std::string::npos);
  Shot("03_server_failure.png");
  std::string why;
  EXPECT_TRUE(run_.EndShell(&why)) << why;
}

}  // namespace
}  // namespace agent_skills
