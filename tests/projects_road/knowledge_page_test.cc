// The knowledge page of a project through the real shell, libquenmark.so and
// the service stand-in: probes sign in on the chat page, open "Thesis" on
// the projects page and follow its link to the knowledge page, where a third
// probe reads the list, adds a file through the shell's file dialog (which
// this test answers with xdotool), sees why its upload failed, retries it
// and deletes two files. No object store stands behind the stand-in, so
// every upload ends as failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "chat_road_harness.h"
#include "page_probe_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

// Where the probe scripts added to the package copy live.
const std::string kProbes =
    std::string(TAVELIN_SOURCE_DIR) + "/tests/projects_road";

std::vector<int64_t> Numbers(const JsonValue& array) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < array.Size(); ++i)
    out.push_back(array[static_cast<int>(i)].AsInteger());
  return out;
}

// The library's lines about uploads, for a failure's message.
std::string UploadLines(const std::string& logs) {
  std::string out;
  size_t start = 0;
  while (start < logs.size()) {
    size_t end = logs.find('\n', start);
    if (end == std::string::npos)
      end = logs.size();
    const std::string line = logs.substr(start, end - start);
    if (line.find("upload") != std::string::npos)
      out += line.substr(0, 400) + "\n";
    start = end + 1;
  }
  return Tail(out, 6000);
}

const JsonValue& Step(const JsonValue& steps, const char* name) {
  for (size_t i = 0; i < steps.Size(); ++i) {
    if (steps[static_cast<int>(i)]["name"].AsString() == name)
      return steps[static_cast<int>(i)];
  }
  ADD_FAILURE() << "no step " << name;
  return steps[0];
}

// The status shown for `id` in a step, or -1.
int64_t StatusOf(const JsonValue& step, const std::string& id) {
  const auto ids = Strings(step["ids"]);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id)
      return step["statuses"][static_cast<int>(i)].AsInteger();
  }
  return -1;
}

// Runs `command` (its words already quoted for the shell); its output.
std::string Output(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    out.append(buffer, n);
  *status = ::pclose(pipe);
  return out;
}

// Whether the window titled `title` has gone within `limit`. Each look
// starts a process: the looks are paced, not spun.
bool DialogGone(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const std::string found = Output(
        "xdotool search --onlyvisible --name '^" + title + "$'", &status);
    if (status != 0 || found.empty())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Answers the shell's open dialog titled `title` with `path`, as a person
// would: the location bar, the path, Enter; done once the dialog has gone.
// Keys that come before the location bar is shown (under load it shows
// late) miss it, and the path taken may be cut: the answer is given again,
// the bar's text replaced, until the dialog goes.
bool AnswerFileDialog(const std::string& title, const std::string& path) {
  int status = 0;
  const std::string found = Output(
      "timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$'",
      &status);
  if (status != 0 || found.empty())
    return false;
  const std::string window = found.substr(0, found.find('\n'));
  for (int attempt = 0; attempt < 5; ++attempt) {
    Output("xdotool windowfocus --sync " + window +
               " key --clearmodifiers ctrl+l key --clearmodifiers ctrl+a "
               "type --delay 40 '" +
               path + "'",
           &status);
    if (status == 0)
      Output("xdotool key Return", &status);
    if (DialogGone(title, 20s))
      return true;
  }
  return false;
}

TEST(KnowledgePageTest, FilesAreListedAddedRetriedAndDeleted) {
  util::file::TempDirForTest files;
  const std::string added = files.Path("reading-list.md");
  std::ofstream(added) << "# Reading list\n";
  JsonValue scenario = Json(R"({"run": "projects"})");
  scenario.SetJsonObject("file", JsonValue(added));

  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [&run](const std::string& dir) {
    // The toolkit's file chooser keeps its caches (allocated in GLib, whose
    // frames the leak check cannot unwind past) for the life of the process.
    std::ofstream(run.root() + "/lsan.supp", std::ios::app)
        << "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\n";
    InsertScripts(kProbes, dir, "chat.html", {"knowledge_chat_probe.js"});
    InsertScripts(kProbes, dir, "projects.html",
                  {"knowledge_projects_probe.js"});
    InsertScripts(kProbes, dir, "project-knowledge.html",
                  {"scenario.js", "road_probe.js", "knowledge_probe.js"});
  });
  std::string error;
  ASSERT_TRUE(run.Start(Json("{}"), scenario, &error)) << error;
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return run.Logs().find("\"name\":\"dialog\"") != std::string::npos;
      },
      90000))
      << "the probe never opened the dialog\n"
      << Tail(run.Logs(), 6000) << Tail(run.Output(), 6000);
  EXPECT_TRUE(AnswerFileDialog("Add files to the knowledge base", added));
  EXPECT_GT(ShotWhenAsked(run, "projects_road", "knowledge_page.png"), 20u)
      << "looks blank";
  PageRecord page = run.WaitForPage(240s);
  ASSERT_TRUE(page.done) << Tail(run.Logs(), 6000) << Tail(run.Output(), 6000);
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  const std::string logs = run.Logs();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output(), 6000);
  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& record = page.states[0];
  EXPECT_EQ(record["problems"].Size(), 0u) << record.ToCompactString();
  const JsonValue& steps = record["steps"];

  // Server statuses 1, 3, 4 and 5 show as ready, parsing and parse failed;
  // the name with markup is text.
  const JsonValue& listed = Step(steps, "listed");
  EXPECT_EQ(Strings(listed["ids"]),
            (std::vector<std::string>{"kr-1", "kr-2", "kr-3", "kr-4", "kr-5"}));
  EXPECT_EQ(Numbers(listed["statuses"]), (std::vector<int64_t>{7, 5, 6, 6, 7}));
  EXPECT_EQ(Strings(listed["labels"])[1], "Parsing 42%");
  EXPECT_EQ(Strings(listed["names"])[4],
            "Notes <img src=x onerror=alert(1)> & <b>ref</b>.md");
  EXPECT_EQ(listed["foreign"].AsInteger(), 0);
  EXPECT_EQ(listed["project"].AsString(), "Thesis");
  EXPECT_NE(listed["capacity"].AsString().find("left"), std::string::npos);

  // The picked file waits, then its upload fails and the page says so: the
  // stand-in has no object store behind it.
  const std::vector<std::string> seen = Strings(record["file_statuses"]);
  const size_t retry_at = static_cast<size_t>(record["retry_at"].AsInteger());
  ASSERT_LE(retry_at, seen.size()) << record.ToCompactString();
  const std::vector<std::string> first(seen.begin(), seen.begin() + retry_at);
  ASSERT_GE(first.size(), 3u) << record.ToCompactString();
  EXPECT_EQ(first[0], "gone");
  EXPECT_EQ(first[1], "1") << record.ToCompactString();
  EXPECT_EQ(first.back(), "3") << UploadLines(logs);
  const JsonValue& failed = Step(steps, "upload failed");
  EXPECT_EQ(StatusOf(failed, added), 3);
  EXPECT_EQ(Strings(failed["ids"])[0], added) << "local files come first";
  EXPECT_TRUE(failed["error"].AsBoolean());
  EXPECT_NE(failed["status"].AsString().find("could not be uploaded"),
            std::string::npos);
  EXPECT_EQ(Strings(failed["retry"]), std::vector<std::string>{added});
  // The row says why, in the server's words when the upload was refused
  // (the stand-in's credential answer), as text.
  EXPECT_EQ(Strings(failed["failures"])[0], "uploads are not served here")
      << record.ToCompactString() << UploadLines(logs);
  for (size_t i = 1; i < failed["failures"].Size(); ++i)
    EXPECT_EQ(failed["failures"][static_cast<int>(i)].AsString(), "");

  // The retried one goes back to waiting, then fails again.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + retry_at, seen.end()),
            (std::vector<std::string>{"1", "3"}));

  // Two files deleted on the page and at the server.
  const JsonValue& deleted = Step(steps, "deleted");
  EXPECT_EQ(StatusOf(deleted, "kr-3"), -1);
  EXPECT_EQ(StatusOf(deleted, "kr-4"), -1);
  EXPECT_EQ(StatusOf(Step(steps, "refreshed"), "kr-3"), -1);
  EXPECT_EQ(StatusOf(Step(steps, "refreshed"), "kr-1"), 7);
  int deletes = 0;
  for (const JsonValue& entry : run.StandinRecord()) {
    if (entry["op"].AsString() != "delete-resources")
      continue;
    ++deletes;
    EXPECT_EQ(entry["body"]["delete_op"].AsInteger(), 3);
    EXPECT_EQ(Strings(entry["body"]["resource_ids"]),
              (std::vector<std::string>{"kr-3", "kr-4"}));
  }
  EXPECT_EQ(deletes, 1);
}

}  // namespace
}  // namespace chat_road
