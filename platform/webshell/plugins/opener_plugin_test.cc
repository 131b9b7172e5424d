// The opener commands invoked from real pages. The programs they start are
// fakes first on PATH that only write down how they were called.
#include "webshell/plugins/opener_plugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/file/temp_dir_for_test.h"
#include "webshell/plugins/path_scope.h"
#include "webshell/plugins/plugin_page_test_fixture.h"

namespace webshell {
namespace {

using testing::RunMainLoopUntil;

// Runs the opener commands through a page of a started app and compares both the answer and what
// was started. The suite setup puts two small scripts first on PATH; each appends its name and
// first argument to a record file. Before each test a fresh directory tree is built, the record is
// removed and the plugin is registered with options_. The tests then feed tables of cases to
// RunCases, which sets the scope, invokes the command, waits for an expected start and finally
// compares the whole record.
class OpenerPluginTest : public testing::PluginPageTest {
 protected:
  // Runs once per suite, so the derived handler suite gets its own run of it. Everything allocated
  // here is released by the matching TearDownTestSuite before the next suite assigns the static
  // pointers again.
  static void SetUpTestSuite() {
    tools_ = new util::file::TempDirForTest();
    for (const char* name : {"xdg-open", "fake-app"}) {
      std::string path = tools_->Write(
          std::string("bin/") + name,
          "#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$1\" >> '" +
              tools_->Path("record") + "'\n");
      // The plugin executes these files directly after a PATH search, which needs the execute
      // permission.
      chmod(path.c_str(), 0755);
    }
    const char* path = getenv("PATH");
    // The value is copied because a later setenv may invalidate the pointer getenv returned. The
    // fallback covers an unset PATH.
    saved_path_ = new std::string(path ? path : "/usr/bin:/bin");
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Null stands for "was not set", which is different from set but empty; teardown uses it to
    // choose between setenv and unsetenv.
    saved_bus_ = bus ? new std::string(bus) : nullptr;
    // The fakes must come before any real xdg-open, or a test would open things on the developer's
    // desktop. The old PATH stays behind them because the scripts themselves call basename.
    setenv("PATH", (tools_->Path("bin") + ":" + *saved_path_).c_str(), 1);
    // No session bus: revealing falls back to opening the folder.
    setenv("DBUS_SESSION_BUS_ADDRESS",
           ("unix:path=" + tools_->Path("no-bus")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    setenv("PATH", saved_path_->c_str(), 1);
    delete saved_path_;
    if (saved_bus_)
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    delete saved_bus_;
    delete tools_;
  }

  void SetUp() override {
    std::string error;
    // The plugin matches and starts programs with the resolved path. If the temporary directory is
    // itself reached through a link, expectations built from its unresolved name would not match
    // the record.
    auto real = plugins::ResolveRealPath(dir_.path(), true, &error);
    ASSERT_TRUE(real) << error;
    root_ = *real + "/root";
    outside_ = *real + "/outside";
    dir_.Write("root/doc.txt", "d");
    dir_.Write("outside/secret.txt", "s");
    // A path below out-link begins with root_ as text but resolves into outside_, so it tells
    // apart matching the requested text from matching the real file.
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out-link").c_str()), 0);
    // The record lives in the suite-wide directory, so lines of an earlier test would count as
    // starts of this one. A missing file is fine, hence the ignored result.
    unlink(tools_->Path("record").c_str());
    StartApp({"opener.js"}, CorePluginOptions());
    ASSERT_TRUE(app_);
    // Reads options_ here, after the constructors have run, so a derived fixture has to fill it in
    // its constructor; a change made in a test body comes too late.
    RegisterOpenerPlugin(*app_, options_);
  }

  // Rereads the file on every call, so it can be polled. Before the first start there is no file,
  // the stream fails to open and the result is empty.
  static std::vector<std::string> Record() {
    std::ifstream in(tools_->Path("record"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // One call and its outcome. allow and deny are JSON texts, "null" meaning no entries; args is
  // the object literal passed to the command.
  struct Case {
    std::string allow;
    std::string deny;
    std::string command;
    std::string args;
    std::string expected;
    // The program line the call leaves, or "" when none may start.
    std::string started;
  };

  // Runs the cases in order; each started program is waited for, and in the
  // end the record holds exactly the expected starts, so a refused call that
  // started something shows up.
  void RunCases(Window& window, const std::vector<Case>& cases) {
    std::vector<std::string> expected_record;
    for (const auto& c : cases) {
      // Replaces the scope left by the previous case, so no case depends on the entries of
      // another.
      authorizer_->scopes["*"] = {c.allow, c.deny};
      EXPECT_EQ(Invoke(window, "plugin:opener|" + c.command, c.args),
                c.expected)
          << c.command << " " << c.args << " allow " << c.allow;
      if (c.started.empty())
        continue;
      expected_record.push_back(c.started);
      // The command answers once the process is launched, before the script has necessarily
      // written its line. Waiting here also fixes the order of the lines, as two scripts running
      // together could append in either order. The test is >= so that a surplus line does not
      // stall the wait; the final comparison reports it.
      EXPECT_TRUE(RunMainLoopUntil([&] {
        return Record().size() >= expected_record.size();
      })) << c.command
          << " " << c.args << " started nothing";
    }
    // Compares from the first line of the file, so the record must be empty when RunCases is
    // entered.
    EXPECT_EQ(Record(), expected_record);
  }

  // What the plugin is registered with (a derived fixture sets them).
  OpenerPluginOptions options_;
  static util::file::TempDirForTest* tools_;
  static std::string* saved_path_;
  static std::string* saved_bus_;
  util::file::TempDirForTest dir_;
  std::string root_, outside_;
};

util::file::TempDirForTest* OpenerPluginTest::tools_ = nullptr;
std::string* OpenerPluginTest::saved_path_ = nullptr;
std::string* OpenerPluginTest::saved_bus_ = nullptr;

TEST_F(OpenerPluginTest, EveryCatalogueCommandIsRegistered) {
  // The three are open_url, open_path and reveal_item_in_dir; a command added to the plugin
  // changes this number.
  EXPECT_EQ(testing::ExpectCatalogueCommandsRegistered(*app_, "opener"), 3u);
}

TEST_F(OpenerPluginTest, UrlsOpenOnlyAsTheScopeAllows) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string https = R"([{"url": "https://*"}])";
  // The query and fragment show that the URL reaches the program whole, as a single argument.
  const std::string url = "https://example.com/a?b=1#c";
  // An empty `with` leaves the key out of the arguments, which is how a page asks for no
  // particular application.
  auto open = [](const std::string& u, const std::string& with = "") {
    return "{url: " + Quote(u) +
           (with.empty() ? "" : ", with: " + Quote(with)) + "}";
  };
  const std::string app_entry = R"([{"url": "https://*", "app": "fake-app"}])";
  // With true the page's own name is passed on, so the form check on program names decides:
  // "--help" fails on its leading dash, "fake-app; rm -rf x" on its spaces and "bin/fake-app" on a
  // slash that is not at the start.
  const std::string any_app = R"([{"url": "https://*", "app": true}])";
  RunCases(
      *main,
      {
          {https, "null", "open_url", open(url), Ok("null"), "xdg-open " + url},
          {https, "null", "open_url", open("http://example.com/"),
           Err("url not allowed by the opener scope: http://example.com/"), ""},
          {R"([{"url": "mailto:*"}, {"url": "tel:*"}])", "null", "open_url",
           open("mailto:a@example.com"), Ok("null"),
           "xdg-open mailto:a@example.com"},
          {https, R"([{"url": "https://evil.*"}])", "open_url",
           open("https://evil.example/"),
           Err("url not allowed by the opener scope: https://evil.example/"),
           ""},
          // A star in the host stays in the host.
          {R"([{"url": "https://*.example.com/docs/*"}])", "null", "open_url",
           open("https://a.example.com/docs/x"), Ok("null"),
           "xdg-open https://a.example.com/docs/x"},
          {R"([{"url": "https://*.example.com/docs/*"}])", "null", "open_url",
           open("https://evil.test/a.example.com/docs/x"),
           Err("url not allowed by the opener scope: "
               "https://evil.test/a.example.com/docs/x"),
           ""},
          {R"([{"url": "https://*.example.com/docs/*"}])", "null", "open_url",
           open("https://a.example.com@evil.test/docs/x"),
           Err("url not allowed by the opener scope: "
               "https://a.example.com@evil.test/docs/x"),
           ""},
          {"null", "null", "open_url", open(url),
           Err("url not allowed by the opener scope: " + url), ""},
          // Applications: none named by the entry means the default only.
          {https, "null", "open_url", open(url, "fake-app"),
           Err("application not allowed by the opener scope: fake-app"), ""},
          {app_entry, "null", "open_url", open(url, "fake-app"), Ok("null"),
           "fake-app " + url},
          {app_entry, "null", "open_url", open(url), Ok("null"),
           "fake-app " + url},
          {app_entry, "null", "open_url", open(url, "other-app"),
           Err("application not allowed by the opener scope: other-app"), ""},
          {any_app, "null", "open_url", open(url, "fake-app"), Ok("null"),
           "fake-app " + url},
          {any_app, "null", "open_url", open(url, "--help"),
           Err("invalid application: --help"), ""},
          {any_app, "null", "open_url", open(url, "fake-app; rm -rf x"),
           Err("invalid application: fake-app; rm -rf x"), ""},
          {any_app, "null", "open_url", open(url, "bin/fake-app"),
           Err("invalid application: bin/fake-app"), ""},
          // Texts that are not URLs never reach a program.
          {R"([{"url": "*"}])", "null", "open_url", open("-x"),
           Err("invalid url: -x"), ""},
          {R"([{"url": "*"}])", "null", "open_url", open("FILE:///etc/passwd"),
           Err("file URLs open through open_path: FILE:///etc/passwd"), ""},
          {R"([{"url": "*"}])", "null", "open_url", open("https://a b"),
           Err("invalid url: https://a b"), ""},
      });
}

// An embedder that opens the default application's URLs itself gets exactly
// those the checks let through, and its answer is the command's; a named
// application is still started by the plugin.
class OpenerDefaultHandlerTest : public OpenerPluginTest {
 protected:
  OpenerDefaultHandlerTest() {
    // Set in the constructor because SetUp hands options_ to the plugin. The function captures
    // this and may only be called while the fixture lives.
    options_.open_url_with_default = [this](const std::string& url) {
      handed_.push_back(url);
      // Gives one URL a failing answer, to show that the handler's error reaches the page
      // unchanged.
      if (url.find("refuse") != std::string::npos)
        return InvokeResult::Error("not opened: " + url);
      return InvokeResult::Ok();
    };
  }

  std::vector<std::string> handed_;
};

TEST_F(OpenerDefaultHandlerTest, TakesWhatTheChecksLetGoToTheDefault) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string https = R"([{"url": "https://*"}])";
  const std::string url = "https://example.com/a?b=1#c";
  auto open = [](const std::string& u, const std::string& with = "") {
    return "{url: " + Quote(u) +
           (with.empty() ? "" : ", with: " + Quote(with)) + "}";
  };
  const std::string app_entry = R"([{"url": "https://*", "app": "fake-app"}])";
  // An empty start beside an Ok answer means that the handler took the URL. With app_entry the
  // chosen program is fake-app, not xdg-open, so the handler is passed over even when the page
  // names no application.
  RunCases(
      *main,
      {
          // Handed on: nothing is started by the plugin.
          {https, "null", "open_url", open(url), Ok("null"), ""},
          {https, "null", "open_url", open("https://example.com/refuse"),
           Err("not opened: https://example.com/refuse"), ""},
          // The entry's application is started as before.
          {app_entry, "null", "open_url", open(url), Ok("null"),
           "fake-app " + url},
          {app_entry, "null", "open_url", open(url, "fake-app"), Ok("null"),
           "fake-app " + url},
          // Refused before the handler hears of them.
          {R"([{"url": "*"}])", "null", "open_url", open("file:///etc/passwd"),
           Err("file URLs open through open_path: file:///etc/passwd"), ""},
          {https, "null", "open_url", open("javascript:alert(1)"),
           Err("url not allowed by the opener scope: javascript:alert(1)"), ""},
          {https, R"([{"url": "https://evil.*"}])", "open_url",
           open("https://evil.example/"),
           Err("url not allowed by the opener scope: https://evil.example/"),
           ""},
          {"null", "null", "open_url", open(url),
           Err("url not allowed by the opener scope: " + url), ""},
      });
  // The exact list also proves the negative: no URL that was refused or went to fake-app was
  // handed over.
  EXPECT_EQ(handed_,
            (std::vector<std::string>{url, "https://example.com/refuse"}));
}

TEST_F(OpenerPluginTest, PathsOpenAndRevealInsideTheScope) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string scope = "[{\"path\": " + Quote(root_ + "/**") + "}]";
  const std::string doc = root_ + "/doc.txt";
  // Exists and lies under root_ by name, but resolves to secret.txt in outside_, which the scope
  // does not cover. The error still quotes the path as requested.
  const std::string via_link = root_ + "/out-link/secret.txt";
  auto path = [](const std::string& p) { return "{path: " + Quote(p) + "}"; };
  // The second case shows that the program receives the resolved path, not the page's text. A
  // missing file inside the scope passes the entries and fails at the later stat, hence its
  // different message. Revealing doc falls back to its parent folder, so xdg-open is given root_.
  RunCases(
      *main,
      {
          {scope, "null", "open_path", path(doc), Ok("null"),
           "xdg-open " + doc},
          {scope, "null", "open_path", path(root_ + "/sub/../doc.txt"),
           Ok("null"), "xdg-open " + doc},
          {scope, "null", "open_path", path(via_link),
           Err("path not allowed by the opener scope: " + via_link), ""},
          {scope, "null", "open_path", path(outside_ + "/secret.txt"),
           Err("path not allowed by the opener scope: " + outside_ +
               "/secret.txt"),
           ""},
          {scope, "[{\"path\": " + Quote(doc) + "}]", "open_path", path(doc),
           Err("path not allowed by the opener scope: " + doc), ""},
          // URL entries say nothing about paths.
          {R"([{"url": "*"}])", "null", "open_path", path(doc),
           Err("path not allowed by the opener scope: " + doc), ""},
          {scope, "null", "open_path", path(root_ + "/none"),
           Err("no such file or folder: " + root_ + "/none"), ""},
          {scope, "null", "open_path", path("doc.txt"),
           Err("path must be absolute: doc.txt"), ""},
          {"[{\"path\": " + Quote(root_ + "/**") + ", \"app\": \"fake-app\"}]",
           "null", "open_path", path(doc), Ok("null"), "fake-app " + doc},
          {scope, "null", "reveal_item_in_dir", path(doc), Ok("null"),
           "xdg-open " + root_},
      });
  // Revealing tells nothing of what lies outside the scope: a refused path
  // answers exactly as a missing one, and only path entries allow one (a
  // grant without any reaches no path, existing or not).
  const std::string missing = root_ + "/none";
  const std::string secret = outside_ + "/secret.txt";
  const std::string no_such = "no such file or folder: ";
  const std::string deny_doc = "[{\"path\": " + Quote(doc) + "}]";
  const std::string urls_only = R"([{"url": "https://*"}])";
  // The first table left four lines, while RunCases expects to start from an empty record.
  unlink(tools_->Path("record").c_str());
  // No case here names a start, so the closing comparison requires an empty record. The secret
  // file fails at the scope and root_/none at the stat, yet both must give the same text. Only the
  // relative path differs, as it is rejected by its form before anything is looked up.
  RunCases(
      *main,
      {
          {"null", deny_doc, "reveal_item_in_dir", path(doc),
           Err(no_such + doc), ""},
          {"null", deny_doc, "reveal_item_in_dir", path(root_ + "/doc.txt/x"),
           Err(no_such + root_ + "/doc.txt/x"), ""},
          {scope, "null", "reveal_item_in_dir", path(secret),
           Err(no_such + secret), ""},
          {scope, "null", "reveal_item_in_dir", path(via_link),
           Err(no_such + via_link), ""},
          {scope, "null", "reveal_item_in_dir", path(missing),
           Err(no_such + missing), ""},
          {scope, "null", "reveal_item_in_dir", path(outside_ + "/none"),
           Err(no_such + outside_ + "/none"), ""},
          {"null", "null", "reveal_item_in_dir", path(doc), Err(no_such + doc),
           ""},
          {"null", "null", "reveal_item_in_dir", path(missing),
           Err(no_such + missing), ""},
          // URL entries carry no path.
          {urls_only, "null", "reveal_item_in_dir", path(secret),
           Err(no_such + secret), ""},
          {urls_only, "null", "reveal_item_in_dir", path(outside_ + "/none"),
           Err(no_such + outside_ + "/none"), ""},
          {"null", "null", "reveal_item_in_dir", path("doc.txt"),
           Err("path must be absolute: doc.txt"), ""},
      });
  // The page API sends the same arguments.
  authorizer_->scopes["*"] = {scope, "null"};
  // Goes through the page's own openPath function instead of the raw command name; the path quoted
  // in the refusal shows that the argument arrived intact.
  EXPECT_EQ(
      Await(*main, std::string(kPageGlobalName) + ".opener.openPath(" +
                       Quote(outside_ + "/secret.txt") + ")"),
      Err("path not allowed by the opener scope: " + outside_ + "/secret.txt"));
}

}  // namespace
}  // namespace webshell
