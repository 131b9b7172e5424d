// The framework's plugins as the shell registers them, invoked by a real
// page of the main window under the shell's own capabilities: what the
// capabilities grant works, the rest and everything outside a grant's scope
// is refused before the plugin acts.
#include "startup/framework_plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "startup/run_hooks.h"
#include "tavelin/build_info.h"
#include "util/test_page_for_test.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/updater.h"

namespace tavelin::startup {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

const auto* const kDisplay = webshell::testing::AddDisplayEnvironment();

constexpr char kIdentifier[] = "com.example.frameworkplugins";

// Each case is [name, command, arguments]; the page answers every outcome
// to "report" in one object.
constexpr char kPageScript[] = R"(
const shell = window.__WEBSHELL__;
(async () => {
  const out = {};
  for (const [name, command, args] of CASES) {
    try {
      out[name] = {ok: true, value: await shell.invoke(command, args)};
    } catch (e) {
      out[name] = {ok: false, error: String(e)};
    }
  }
  await shell.invoke("report", out);
})();
)";

TEST(FrameworkPluginsTest, PagesReachWhatTheCapabilitiesGrantAndNothingElse) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(runtime_dir && home);
  // $TEMP of this application, which the main window may read.
  const fs::path temp = fs::path(runtime_dir) / kIdentifier;
  fs::create_directories(temp);
  ::chmod(temp.c_str(), 0700);
  std::ofstream(temp / "note.txt") << "hi";
  std::ofstream(fs::path(home) / "private.txt") << "no";

  const std::string cases =
      R"([
  ["version", "plugin:app|version", {}],
  ["write", "plugin:clipboard-manager|write_text", {"text": "from the page"}],
  ["read", "plugin:clipboard-manager|read_text", {}],
  ["read_again", "plugin:clipboard|read_text", {}],
  ["shortcut", "plugin:global-shortcut|is_registered",
   {"shortcut": "Ctrl+Shift+F12"}],
  ["temp_file", "plugin:fs|read_file", {"path": ")" +
      (temp / "note.txt").string() + R"(", "options": {}}],
  ["home_file", "plugin:fs|read_file", {"path": ")" +
      (fs::path(home) / "private.txt").string() + R"(", "options": {}}],
  ["write_file", "plugin:fs|write_text_file", {"path": ")" +
      (temp / "new.txt").string() + R"(", "data": "x", "options": {}}],
  ["fetch", "plugin:http|fetch", {"clientConfig": {"method": "GET",
   "url": "https://example.invalid/", "headers": [], "data": null}}],
  ["open_ftp", "plugin:opener|open_url", {"url": "ftp://example.invalid/x"}],
  ["os", "plugin:os|platform", {}],
  ["autostart", "plugin:autostart|enable", {}],
  ["install", "plugin:updater|install", {"rid": 424242}],
  ["check", "plugin:updater|check", {}],
  ["unknown", "plugin:nothing|here", {}]
])";

  std::string error;
  webshell::AppOptions app_options;
  app_options.identifier = kIdentifier;
  std::unique_ptr<webshell::App> app =
      webshell::App::Create(app_options, &error);
  ASSERT_TRUE(app) << error;
  config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  add_capabilities(authority);
  auto authorizer =
      std::make_shared<config::ShellCommandAuthorizer>(&authority);
  app->SetCommandAuthorizer(authorizer);
  register_framework_plugins(*app, authorizer);

  JsonValue report;
  webshell::App* app_ptr = app.get();
  app->commands().Register(
      "report", [&report, app_ptr](const webshell::Invocation& call,
                                   webshell::CommandResponder responder) {
        report = call.args;
        responder.Resolve();
        app_ptr->Exit(0);
      });
  const std::string page = "<!DOCTYPE html><script>const CASES = " + cases +
                           ";" + kPageScript + "</script>";
  tavelin::testing::RunTestPage(*app, page,
                                "the page did not report within 60 s");
  ASSERT_TRUE(report.IsObject());

  auto ok = [&report](const char* name) {
    return report[name]["ok"].AsBoolean();
  };
  EXPECT_EQ(report["version"]["value"].AsString(), build_info::kAppVersion);
  EXPECT_TRUE(ok("write")) << report["write"]["error"].AsString();
  EXPECT_EQ(report["read"]["value"].AsString(), "from the page");
  EXPECT_EQ(report["read_again"]["value"].AsString(), "from the page");
  EXPECT_TRUE(ok("shortcut")) << report["shortcut"]["error"].AsString();
  EXPECT_FALSE(report["shortcut"]["value"].AsBoolean());
  ASSERT_TRUE(ok("temp_file")) << report["temp_file"]["error"].AsString();
  const JsonValue& bytes = report["temp_file"]["value"];
  ASSERT_EQ(bytes.Size(), 2u);
  EXPECT_EQ(bytes[0].AsInteger(), 'h');
  EXPECT_EQ(bytes[1].AsInteger(), 'i');
  for (const char* refused : {"home_file", "write_file", "fetch", "open_ftp",
                              "os", "autostart", "unknown"}) {
    EXPECT_FALSE(ok(refused)) << refused;
    EXPECT_NE(report[refused]["error"].AsString().find("not allowed"),
              std::string::npos)
        << refused << ": " << report[refused]["error"].AsString();
  }
  EXPECT_FALSE(fs::exists(temp / "new.txt"));
  // The main window may drive the updater (a check would ask the maker's
  // server, out of reach here): an update it never checked for is unknown.
  EXPECT_FALSE(ok("install"));
  EXPECT_EQ(report["install"]["error"].AsString().find("not allowed"),
            std::string::npos)
      << report["install"]["error"].AsString();
  // No settings publish a key here: the check says so instead of asking.
  EXPECT_FALSE(ok("check"));
  EXPECT_EQ(report["check"]["error"].AsString(),
            std::string("Error: ") + webshell::updater::kNoPublicKeyText);
}

}  // namespace
}  // namespace tavelin::startup
