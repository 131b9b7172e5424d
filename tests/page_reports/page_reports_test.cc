// What pages report and ask of the desktop, in real windows: the real
// tavelin with the real libquenmark.so under Xvfb against the service
// stand-in, the built-in content package with a probe added to its chat
// page.
//
// Outside addresses: the page opens addresses through window.open and the
// opener's page interface. What the opener's checks let through goes to the
// library's kOpenUrl, which hands it to the desktop's handler for its
// scheme (a handler of the test's own, in the run's XDG folders, that
// writes down what it was given); file: and javascript: addresses are
// refused before the library sees them.
//
// Lag and web-view memory: the page's frames are held up by its own work;
// the shared page script sends the lag to the library's performance
// service, whose lag report (its period set short by the remote
// configuration) reaches the lag-monitoring host of the network settings
// (the stand-in) with the lag in it. The shell tells the service its open
// web views; the remote configuration sets the web-process limit low, and
// the page's web process passes it: the alarm names the web views.
//
// Page errors: what a page did not catch (a script error, a rejection
// nobody heard) goes through the bridge to the performance model's custom
// error report and on to the crash agent, whose report files land in the
// run's cache folder; a page failing in a loop is held to twenty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/test_time_factor.h"
#include "tavelin/build_info.h"
#include "window_harness.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace page_reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::JsonValue;
using chat_window::WindowRun;

// The window tests' one poll: the shell and its log are another process's.
// `limit` is stretched by the build's test time factor.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit,
               std::chrono::milliseconds pause = 200ms) {
  const auto end = std::chrono::steady_clock::now() +
                   base::threading::test::ScaledForBuild(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

JsonValue Parse(const std::string& text) {
  JsonValue value;
  if (value.ParseFromJson(text.data(), text.size()) != 0)
    return JsonValue();
  return value;
}

// Copies the built-in content package where the shell looks first, with
// `files` (name, text) added beside its pages and `scripts` loaded at the
// end of the chat page; read at the shell's next start.
void InstallIntoChatPage(
    const std::vector<std::pair<std::string, std::string>>& files,
    const std::vector<std::string>& scripts) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const fs::path package = fs::path(data_home) / "com.halvenor.tavelin" /
                           "Global" / "Packages" / "content.pkg";
  std::error_code ec;
  fs::remove_all(package, ec);
  fs::create_directories(package);
  fs::copy(TAVELIN_CONTENT_DIR, package, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& [name, text] : files)
    std::ofstream(package / name, std::ios::trunc) << text;
  const fs::path page = package / "chat.html";
  std::string html = ReadWhole(page);
  const size_t end = html.rfind("</body>");
  ASSERT_NE(end, std::string::npos) << page;
  std::string tags;
  for (const std::string& script : scripts)
    tags += "<script src=\"" + script + "\"></script>\n";
  html.insert(end, tags);
  std::ofstream(page, std::ios::trunc) << html;
}

std::string SourceFile(const std::string& name) {
  return ReadWhole(fs::path(TAVELIN_SOURCE_DIR) / "tests" / "page_reports" /
                   name);
}

// The outcomes the probe logged under `mark`, by case id.
std::map<std::string, JsonValue> Outcomes(const std::string& lines,
                                          const std::string& mark) {
  std::map<std::string, JsonValue> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos)
      continue;
    JsonValue value = Parse(line.substr(at + mark.size()));
    if (value["id"].IsString())
      out[value["id"].AsString()] = value;
  }
  return out;
}

// A handler for the https scheme in the run's own XDG folders, as a desktop
// installs a browser: it writes each address it is started with, one a
// line, into `record`.
void InstallDesktopHandler(const fs::path& record) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(data_home, nullptr);
  ASSERT_NE(config_home, nullptr);
  const fs::path applications = fs::path(data_home) / "applications";
  fs::create_directories(applications);
  fs::create_directories(config_home);
  const fs::path script = applications / "outside-recorder.sh";
  std::ofstream(script, std::ios::trunc)
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(applications / "outside-recorder.desktop", std::ios::trunc)
      << "[Desktop Entry]\nType=Application\nName=Outside recorder\n"
         "Exec="
      << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(fs::path(config_home) / "mimeapps.list", std::ios::trunc)
      << "[Default Applications]\n"
         "x-scheme-handler/https=outside-recorder.desktop\n";
}

struct OpenCase {
  const char* id;
  const char* how;  // "window.open" or "openUrl"
  const char* url;
  bool opened;
  const char* error;  // the start of a refusal's message
};

// One remote configuration item as the stand-in serves it: a text value.
JsonValue ConfigItem(const std::string& key, const std::string& value) {
  JsonValue inner(base::json::kJsonObject);
  inner.SetJsonObject("config_value_type", JsonValue(1));
  inner.SetJsonObject("config_value", JsonValue(value));
  JsonValue item(base::json::kJsonObject);
  item.SetJsonObject("key", JsonValue(key));
  item.SetJsonObject("op", JsonValue(1));
  item.SetJsonObject("value", JsonValue(inner.ToCompactString()));
  return item;
}

// The numbers after `mark` in `lines`, one per line that holds it.
std::vector<long long> NumbersAfter(const std::string& lines,
                                    const std::string& mark) {
  std::vector<long long> numbers;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at != std::string::npos)
      numbers.push_back(std::atoll(line.c_str() + at + mark.size()));
  }
  return numbers;
}

// Under either app id: release or development, as the run's build says.
size_t LagReportsAtTheStandin(const WindowRun& run) {
  const std::string requests =
      ReadWhole(fs::path(run.standin_dir()) / "requests.jsonl");
  return CountOf(requests, "\"/v1/3d91e2f04a/upload-json\"") +
         CountOf(requests, "\"/v1/7e3c9d52b8/upload-json\"");
}

TEST(PageReportsTest, PagesLagAndAWebProcessOverItsLimitReachTheService) {
  ASSERT_TRUE(WindowRun::BuildPullsRemoteConfig())
      << "this build pulls no remote configuration, which sets the lag "
         "report's period and the web-process limit for the test";
  JsonValue configs(base::json::kJsonArray);
  configs.AddaJsonObject(ConfigItem("perf_lag_report_interval_ms", "3000"));
  configs.AddaJsonObject(
      ConfigItem("perf_webview_process_memory_limit_mb", "1"));
  JsonValue document(base::json::kJsonObject);
  document.SetJsonObject("configs", configs);
  document.SetJsonObject("context", JsonValue("page-reports"));
  WindowRun::Options options;
  options.accessibility = false;
  options.remote_config = document.ToCompactString();
  WindowRun run;
  std::string error;
  ASSERT_TRUE(run.Start(options, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return run.MainWindow() != 0; }, 120s))
      << Tail(run.Output());
  ASSERT_EQ(run.StopShell(), 0) << Tail(run.Output());

  // The stand-in as the lag-monitoring host, read at the next start.
  const fs::path settings_file = fs::path(run.root()) / "net_settings.json";
  JsonValue settings = Parse(ReadWhole(settings_file));
  ASSERT_TRUE(settings.IsObject()) << ReadWhole(settings_file);
  JsonValue lag(base::json::kJsonObject);
  lag.SetJsonObject("host",
                    JsonValue("127.0.0.1:" + std::to_string(run.port())));
  lag.SetJsonObject("bundle_id", JsonValue("app.tavelin"));
  lag.SetJsonObject("bundle_id_dev", JsonValue("app.tavelin"));
  settings.SetJsonObject("lag_report", lag);
  std::ofstream(settings_file, std::ios::trunc) << settings.ToCompactString();
  ASSERT_NO_FATAL_FAILURE(InstallIntoChatPage(
      {{"lag_probe.js", SourceFile("lag_probe.js")}}, {"lag_probe.js"}));
  ASSERT_TRUE(run.StartShell(&error)) << error;

  ASSERT_TRUE(WaitUntil([&] { return !run.LogLines("lag_probe_done").empty(); },
                        180s, 1s))
      << Tail(run.Output()) << Tail(run.PageLog());
  // The page's lag is in a report that reached the host.
  const std::string sent = "lag report sent, hitches_ms: ";
  auto lagged = [&] {
    for (long long hitches : NumbersAfter(run.LogLines(sent), sent)) {
      if (hitches > 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(lagged, 120s, 1s))
      << Tail(run.LogLines("lag")) << Tail(run.LogLines("PERFORMANCE"));
  EXPECT_GE(LagReportsAtTheStandin(run), 1u)
      << Tail(ReadWhole(fs::path(run.standin_dir()) / "requests.jsonl"));

  // A web process of the pages is over the 1 MB limit: the alarm names the
  // web views the shell told of.
  const std::string alarm = "report quorvin, tag: Webview memory, ";
  EXPECT_TRUE(WaitUntil([&] { return !run.LogLines(alarm).empty(); }, 180s, 1s))
      << Tail(run.LogLines("web process")) << Tail(run.LogLines("WV: "));
  const std::string line = run.LogLines(alarm);
  EXPECT_EQ(CountOf(line, alarm), 1u) << line;
  EXPECT_NE(line.find(", limit: 1, pid: "), std::string::npos) << line;
  // The names are the last field: "; "-joined labels.
  const size_t names_at = line.rfind(", name: ");
  ASSERT_NE(names_at, std::string::npos) << line;
  std::vector<std::string> names;
  std::istringstream list(line.substr(names_at + 8));
  for (std::string name; std::getline(list, name, ';');) {
    const size_t start = name.find_first_not_of(" \n");
    const size_t end = name.find_last_not_of(" \n");
    if (start != std::string::npos)
      names.push_back(name.substr(start, end - start + 1));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end()) << line;
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
}

TEST(PageReportsTest, OutsideAddressesGoThroughTheLibraryPastTheChecks) {
  const OpenCase cases[] = {
      {"https by window.open", "window.open",
       "https://outside.test/page?from=probe", true, ""},
      {"https by the opener", "openUrl", "https://outside.test/second", true,
       ""},
      {"file", "openUrl", "file:///etc/passwd", false,
       "file URLs open through open_path"},
      {"javascript by window.open", "window.open", "javascript:alert(1)", false,
       "url not allowed by the opener scope"},
      {"javascript by the opener", "openUrl", "javascript:void(0)", false,
       "url not allowed by the opener scope"},
  };
  WindowRun run;
  std::string error;
  WindowRun::Options options;
  options.accessibility = false;
  ASSERT_TRUE(run.Start(options, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return run.MainWindow() != 0; }, 120s))
      << Tail(run.Output());
  ASSERT_EQ(run.StopShell(), 0) << Tail(run.Output());

  const fs::path record = fs::path(run.root()) / "opened-by-the-desktop.txt";
  ASSERT_NO_FATAL_FAILURE(InstallDesktopHandler(record));
  JsonValue table(base::json::kJsonArray);
  for (const OpenCase& c : cases) {
    JsonValue entry(base::json::kJsonObject);
    entry.SetJsonObject("id", JsonValue(c.id));
    entry.SetJsonObject("how", JsonValue(c.how));
    entry.SetJsonObject("url", JsonValue(c.url));
    table.AddaJsonObject(entry);
  }
  ASSERT_NO_FATAL_FAILURE(InstallIntoChatPage(
      {{"opener_cases.js",
        "window.openerProbeCases = " + table.ToCompactString() + ";\n"},
       {"opener_probe.js", SourceFile("opener_probe.js")}},
      {"opener_cases.js", "opener_probe.js"}));
  ASSERT_TRUE(run.StartShell(&error)) << error;

  ASSERT_TRUE(WaitUntil(
      [&] { return !run.LogLines("opener_probe_done").empty(); }, 180s, 1s))
      << Tail(run.Output()) << Tail(run.LogLines("opener_probe"));
  EXPECT_NE(run.LogLines("opener_probe_done").find("{\"count\":5}"),
            std::string::npos)
      << run.LogLines("opener_probe_done");
  const std::map<std::string, JsonValue> outcomes =
      Outcomes(run.LogLines("opener_probe_outcome "), "opener_probe_outcome ");
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = outcomes.find(c.id);
    ASSERT_NE(found, outcomes.end());
    const JsonValue& outcome = found->second;
    EXPECT_EQ(
        outcome["answered"].IsBoolean() && outcome["answered"].AsBoolean(),
        c.opened)
        << outcome.ToCompactString();
    if (!c.opened) {
      EXPECT_EQ(outcome["error"].AsString().rfind(c.error, 0), 0u)
          << outcome.ToCompactString();
    }
  }
  // The library took the two addresses the checks let through, and only
  // those: a refused address never reached it.
  const std::string taken = "open url with the default handler, scheme: ";
  EXPECT_TRUE(
      WaitUntil([&] { return CountOf(run.LogLines(taken), taken) >= 2; }, 30s))
      << Tail(run.LogLines("open url"));
  EXPECT_EQ(CountOf(run.LogLines(taken), taken + "https"), 2u)
      << run.LogLines("open url");
  EXPECT_EQ(run.LogLines("open url refused"), "");
  // And handed them to the desktop's handler for the scheme.
  EXPECT_TRUE(
      WaitUntil([&] { return CountOf(ReadWhole(record), "\n") >= 2; }, 30s))
      << ReadWhole(record) << Tail(run.LogLines("open:"));
  const std::string opened = ReadWhole(record);
  EXPECT_NE(opened.find("https://outside.test/page?from=probe\n"),
            std::string::npos)
      << opened;
  EXPECT_NE(opened.find("https://outside.test/second\n"), std::string::npos)
      << opened;
  EXPECT_EQ(opened.find("passwd"), std::string::npos) << opened;
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
}

// One custom error report of the crash agent, by its fields.
struct CustomReport {
  std::string message, name, call_stack, thread_name;
};

// The crash agent's custom error reports in the run's cache folder.
std::vector<CustomReport> CustomReports() {
  std::vector<CustomReport> reports;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache == nullptr)
    return reports;
  const fs::path folder = fs::path(cache) / "Halvenor" / "tavelin" / "crashes";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind("custom_", 0) != 0 || it->path().extension() != ".txt")
      continue;
    CustomReport report;
    std::istringstream in(ReadWhole(it->path()));
    const std::pair<const char*, std::string*> fields[] = {
        {"message=", &report.message},
        {"name=", &report.name},
        {"call_stack=", &report.call_stack},
        {"thread_name=", &report.thread_name}};
    for (std::string line; std::getline(in, line);) {
      for (const auto& [key, value] : fields) {
        if (line.rfind(key, 0) == 0)
          *value = line.substr(std::strlen(key));
      }
    }
    reports.push_back(report);
  }
  return reports;
}

std::string Describe(const std::vector<CustomReport>& reports) {
  std::string text;
  for (const CustomReport& r : reports)
    text += r.thread_name + " | " + r.name + " | " + r.message + "\n";
  return Tail(text);
}

// The build's program as it is installed, in a folder of the run: the
// crash agent in the version folder beside the program, where the library
// start and the performance model look for it (and where the build and the
// installation put it). The program itself is a real file there (its
// folder is read from /proc/self/exe); the libraries and the shared data
// are links to the build's. Its path, or empty.
std::string InstalledProgram(const fs::path& root) {
  const fs::path built = fs::path(TAVELIN_EXECUTABLE).parent_path();
  const fs::path bin = root / "installed" / "bin";
  std::error_code ec;
  fs::create_directories(bin / tavelin::build_info::kAppFullVersion, ec);
  if (ec)
    return {};
  for (fs::directory_iterator it(built, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".so")
      fs::create_symlink(it->path(), bin / it->path().filename(), ec);
    if (ec)
      return {};
  }
  fs::create_symlink(TAVELIN_QUORVEXT_FILE,
                     bin / tavelin::build_info::kAppFullVersion /
                         fs::path(TAVELIN_QUORVEXT_FILE).filename(),
                     ec);
  if (!ec)
    fs::create_directory_symlink(built.parent_path() / "share",
                                 root / "installed" / "share", ec);
  if (ec)
    return {};
  const fs::path program = bin / "tavelin";
  fs::create_hard_link(TAVELIN_EXECUTABLE, program, ec);
  if (ec)
    fs::copy_file(TAVELIN_EXECUTABLE, program, ec);
  return ec ? std::string() : program.string();
}

TEST(PageReportsTest, PagesUncaughtErrorsReachTheCrashAgentTwentyAtMost) {
  WindowRun run;
  std::string error;
  WindowRun::Options options;
  options.accessibility = false;
  options.artifacts = "page_reports";
  std::string pattern =
      (fs::temp_directory_path() / "page_reports_installed_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path installed_root(pattern);
  options.executable = InstalledProgram(installed_root);
  ASSERT_FALSE(options.executable.empty()) << installed_root;
  ASSERT_TRUE(run.Start(options, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return run.MainWindow() != 0; }, 120s))
      << Tail(run.Output());
  ASSERT_EQ(run.StopShell(), 0) << Tail(run.Output());
  ASSERT_NO_FATAL_FAILURE(InstallIntoChatPage(
      {{"error_probe.js", SourceFile("error_probe.js")}}, {"error_probe.js"}));
  ASSERT_TRUE(run.StartShell(&error)) << error;

  const std::string done = "error_probe_done ";
  ASSERT_TRUE(WaitUntil([&] { return !run.LogLines(done).empty(); }, 180s, 1s))
      << Tail(run.Output()) << Tail(run.PageLog());
  EXPECT_NE(run.LogLines(done).find("{\"marked\":\"ok\"}"), std::string::npos)
      << run.LogLines(done);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const CustomReport& r : CustomReports()) {
          if (r.thread_name == "error_probe mark")
            return true;
        }
        return false;
      },
      30s))
      << Describe(CustomReports());
  EXPECT_FALSE(run.Screenshot("page_errors").empty());

  // Reported by the page's own handlers, under its label: the errors in the
  // order they came, each with its text and name, until the cap.
  std::vector<CustomReport> from_pages;
  for (const CustomReport& r : CustomReports()) {
    if (r.thread_name.rfind("page ", 0) == 0)
      from_pages.push_back(r);
  }
  EXPECT_EQ(from_pages.size(), 20u) << Describe(CustomReports());
  // By the end of its message: the engine may put the error's name before
  // a script error's text.
  auto find = [&](const std::string& end) -> const CustomReport* {
    for (const CustomReport& r : from_pages) {
      if (r.message.size() >= end.size() &&
          r.message.compare(r.message.size() - end.size(), end.size(), end) ==
              0)
        return &r;
    }
    return nullptr;
  };
  const struct {
    const char* message;
    const char* name;
  } expected[] = {
      {"error_probe thrown", "TypeError"},
      {"error_probe rejected as text", "UnhandledRejection"},
      {"error_probe rejected", "RangeError"},
      {"error_probe flood 0", "Error"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.message);
    const CustomReport* report = find(e.message);
    ASSERT_NE(report, nullptr) << Describe(from_pages);
    EXPECT_EQ(report->name, e.name);
    EXPECT_EQ(report->thread_name, "page main");
  }
  // The errors past the twentieth are not reported at all.
  EXPECT_EQ(find("error_probe flood 39"), nullptr) << Describe(from_pages);
  const CustomReport* thrown = find("error_probe thrown");
  if (thrown != nullptr)
    EXPECT_NE(thrown->call_stack.find("error_probe.js"), std::string::npos)
        << thrown->call_stack;
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
  std::error_code ignored;
  fs::remove_all(installed_root, ignored);
}

// The build's own program, as scripts/run.sh starts it: the crash agent is
// found where the build put it, and a page's report reaches it.
TEST(PageReportsTest, TheBuildsOwnProgramHandsPageReportsToTheCrashAgent) {
  WindowRun run;
  std::string error;
  WindowRun::Options options;
  options.accessibility = false;
  options.artifacts = "page_reports_build";
  ASSERT_TRUE(run.Start(options, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return run.MainWindow() != 0; }, 120s))
      << Tail(run.Output());
  ASSERT_EQ(run.StopShell(), 0) << Tail(run.Output());
  ASSERT_NO_FATAL_FAILURE(InstallIntoChatPage(
      {{"error_probe.js", SourceFile("error_probe.js")}}, {"error_probe.js"}));
  ASSERT_TRUE(run.StartShell(&error)) << error;

  const std::string done = "error_probe_done ";
  ASSERT_TRUE(WaitUntil([&] { return !run.LogLines(done).empty(); }, 180s, 1s))
      << Tail(run.Output()) << Tail(run.PageLog());
  // Answered true only because the agent took it.
  EXPECT_NE(run.LogLines(done).find("{\"marked\":\"ok\"}"), std::string::npos)
      << run.LogLines(done);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const CustomReport& r : CustomReports()) {
          if (r.thread_name == "error_probe mark" && r.name == "Mark")
            return true;
        }
        return false;
      },
      30s))
      << Describe(CustomReports());
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
}

}  // namespace
}  // namespace page_reports
