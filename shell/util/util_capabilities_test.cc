/*
 * Checks the runtime capabilities at three depths. The first tests load the real templates into
 * the built-in authority and ask it for decisions directly; the next feeds add_capability small
 * templates and compares the logged counts with what was added. The last puts the same authority
 * behind a running application, where a script in each page invokes commands and reports which
 * ones were allowed.
 */
#include "util/util_capabilities.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "util/app_test_fixture.h"
#include "util/core_test_support.h"
#include "webshell/app.h"
#include "webshell/command_args.h"
#include "webshell/testing/main_loop.h"

namespace tavelin::util {
namespace {

using base::json::JsonValue;
using config::CommandAuthority;
using config::PageOrigin;
using tavelin::testing::LogLines;

// A parse failure is recorded but does not stop the test; the caller goes on with whatever value
// the parser left.
JsonValue Parse(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
  return json;
}

TEST(RuntimeCapabilitiesTest, BothTemplatesResolveInTheCatalogue) {
  CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  LogLines lines;
  add_runtime_capabilities(authority);
  // The streamed front() is evaluated only when the check fails, which is when the list has an
  // entry to show.
  EXPECT_TRUE(lines.With("Failed to add capabilities").empty())
      << lines.With("Failed to add capabilities").front();
  EXPECT_EQ(lines.With("Added capabilities").size(), 2u);
  // These counts come from the template files, so adding or removing a window or permission there
  // means changing the number here. A single window entry that is not a text would show as
  // "windows: 0".
  EXPECT_EQ(lines
                .With("Found capabilities identifier: "
                      "desktop-capability-with-remote, platforms: 3, "
                      "windows: 22, permissions: 47")
                .size(),
            1u);
  EXPECT_EQ(lines
                .With("Found capabilities identifier: "
                      "thirdpage-capability-with-remote, platforms: 3, "
                      "windows: 5, permissions: 7")
                .size(),
            1u);
  // The hosts are filled in: no placeholder is left.
  for (const std::string& text :
       {desktop_capability_template(), thirdpage_capability_template()}) {
    EXPECT_EQ(text.find("${"), std::string::npos);
  }
}

// Neighbouring cases mostly differ in one thing, the window, the page origin or the command, so a
// failure points at the part of the decision that changed. The cases hold pointers to the three
// origins above, which therefore have to stay alive through the loop.
TEST(RuntimeCapabilitiesTest, SetsGoToTheirWindowsAndPages) {
  CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  add_runtime_capabilities(authority);
  const PageOrigin local = PageOrigin::Local("halvenor://tavelin/index.html");
  // The first remote URL stands for the whole list; the other entries are not tried here.
  const PageOrigin portal = PageOrigin::Remote(thirdpage_remote_urls()[0]);
  const PageOrigin elsewhere = PageOrigin::Remote("https://example.invalid/");
  struct Case {
    const char* window;
    const PageOrigin* origin;
    const char* key;
    bool allowed;
  } cases[] = {
      {"main", &local, "plugin:window|set_size", true},
      {"launchbox-tips", &local, "plugin:window|set_size", true},
      {"main", &local, "plugin:window|set_min_size", true},
      {"setting", &local, "plugin:window|set_min_size", false},
      {"setting", &local, "plugin:window|set_fullscreen", true},
      {"main", &local, "plugin:opener|open_url", true},
      {"setting", &local, "plugin:opener|open_url", false},
      {"main", &local, "plugin:fs|read_file", true},
      {"unlisted", &local, "plugin:window|set_size", false},
      // The third-page set, for its remote origins.
      {"third-page-1", &portal, "plugin:event|emit", true},
      {"third-page-1", &portal, "plugin:app|version", true},
      {"third-page-1", &portal, "plugin:window|set_size", false},
      {"third-page-1", &portal, "plugin:opener|open_url", false},
      {"third-page-1", &elsewhere, "plugin:event|emit", false},
      {"mivoLogin", &portal, "plugin:window|close", true},
      {"share-to-velmo", &portal, "plugin:window|close", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authority.Decide(c.window, c.window, *c.origin, c.key).allowed,
              c.allowed)
        << c.window << " " << c.origin->url << " " << c.key;
  }
  // Fetches are scoped to the maker's hosts.
  const config::CommandDecision fetch =
      authority.Decide("main", "main", local, "plugin:http|fetch");
  // Both checks are ASSERTs because the code below indexes the second allow entry, which exists
  // only if the fetch was allowed with its scopes. That entry is picked by position, so reordering
  // the template's scopes can break the test.
  ASSERT_TRUE(fetch.allowed);
  ASSERT_EQ(fetch.command_scope.allow.size(), 4u);
  EXPECT_TRUE(
      fetch.command_scope.allow[1]["url"].AsString().starts_with("https://*."));
}

// The first three cases end at add_capability's check for empty lists. The unknown permission
// passes that check with counts 1, 1, 1 and is refused by the authority instead, so equal counts
// can still end in different results.
TEST(RuntimeCapabilitiesTest, TemplateListsDecideWhatIsAdded) {
  struct Case {
    const char* name;
    const char* capability;
    const char* counts;
    bool added;
  } cases[] = {
      {"permissions not a list",
       R"({"identifier":"own","platforms":["linux"],"windows":["w"],
           "permissions":"core:app:allow-version"})",
       "platforms: 1, windows: 1, permissions: 0", false},
      {"a window that is no text",
       R"({"platforms":["linux"],"windows":["w",7],
           "permissions":["core:app:allow-version"]})",
       "platforms: 1, windows: 0, permissions: 1", false},
      {"no platforms",
       R"({"windows":["w"],"permissions":["core:app:allow-version"]})",
       "platforms: 0, windows: 1, permissions: 1", false},
      {"a permission the catalogue lacks",
       R"({"platforms":["linux"],"windows":["w"],
           "permissions":["core:app:allow-everything"]})",
       "platforms: 1, windows: 1, permissions: 1", false},
      // The template's own identifier is not used.
      {"complete",
       R"({"identifier":"own","platforms":["linux"],"windows":["w"],
           "permissions":["core:app:allow-version"]})",
       "platforms: 1, windows: 1, permissions: 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh authority and log for each case, so that neither a capability nor a log line from an
    // earlier case counts in a later one.
    CommandAuthority authority = config::BuildBuiltinCommandAuthority();
    LogLines lines;
    add_capability(authority, Parse(c.capability), {}, "given-id");
    EXPECT_EQ(lines
                  .With(std::string("Found capabilities identifier: "
                                    "given-id, ") +
                        c.counts)
                  .size(),
              1u);
    EXPECT_EQ(lines.With("Added capabilities").size(), c.added ? 1u : 0u);
    // The decision is asked as well as the log, to show that a set left out grants nothing: window
    // "w" gets the command only through the complete template.
    EXPECT_EQ(
        authority.Decide("w", "w", PageOrigin::Local(), "plugin:app|version")
            .allowed,
        c.added);
  }
}

// Pages of the shell's own scheme and a remote page on 127.0.0.1 ask for a
// few commands through the framework; a page script reports what each got.
TEST(RuntimeCapabilitiesTest, FrameworkAppliesTheSetsToRealPages) {
  // The peer's port is known only at run time, so its root URL is passed to the overload that
  // takes the remote URLs; the production origins would not match a page on 127.0.0.1.
  base::net::test::TestPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string remote = peer.Url("/");

  // Declared before the application, so it is destroyed after it; the authorizer is given a plain
  // pointer to it.
  CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  add_runtime_capabilities(authority, {remote});
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.capabilities";
  options.remote_pages_may_invoke_app_commands = true;
  auto app = webshell::App::Create(options, &error);
  ASSERT_TRUE(app) << error;
  app->SetCommandAuthorizer(
      std::make_shared<config::ShellCommandAuthorizer>(&authority));
  app->RegisterUriScheme("halvenor", [](const webshell::SchemeRequest&,
                                        webshell::SchemeResponder responder) {
    webshell::SchemeResponse response;
    response.content_type = "text/html";
    response.body = "<p>own page</p>";
    responder.Respond(std::move(response));
  });
  // The stubs take no arguments and answer Ok, so a "no" from the page script comes from the
  // authorization and not from a command that failed.
  for (const char* command : {"plugin:window|set_size",
                              "plugin:opener|open_url", "plugin:app|version"}) {
    app->commands().Register(
        command, webshell::SyncCommand<>({}, [](const webshell::Invocation&) {
          return webshell::InvokeResult::Ok();
        }));
  }
  std::map<std::string, std::string> reports;
  app->commands().Register(
      "report",
      webshell::SyncCommand<std::string>(
          {"text"}, [&](const webshell::Invocation& inv, std::string text) {
            // Keyed by window label, since two of the windows show the same URL. The entry's
            // presence is also what ends the wait for that window below.
            reports[inv.window_label] = text;
            return webshell::InvokeResult::Ok();
          }));
  app->AddPageScript(R"js(
    // After the load: the page is complete when it asks.
    window.addEventListener("load", async () => {
      const shell = window.__WEBSHELL__;
      const out = [];
      for (const [cmd, args] of [["plugin:window|set_size", {}],
                                 ["plugin:opener|open_url", {}],
                                 ["plugin:app|version", {}],
                                 ["plugin:event|emit",
                                  {event: "probe", payload: null}]]) {
        try { await shell.invoke(cmd, args); out.push(cmd + "=yes"); }
        catch (e) { out.push(cmd + "=no"); }
      }
      await shell.invoke("report", {text: out.join(" ")});
    });
  )js",
                     webshell::ScriptFrames::kTopFrame);

  // "main" and "setting" load the same address, so a difference between their reports comes from
  // the window label alone. The third address lies under the peer's root, the one remote URL
  // granted above.
  const std::map<std::string, std::string> pages = {
      {"main", "halvenor://tavelin/index.html"},
      {"setting", "halvenor://tavelin/index.html"},
      {"third-page-1", peer.Url("/hello")},
  };
  // One page at a time: the web engine's script contexts of several pages
  // loading at once are released in a way the sanitizer's type check
  // cannot follow (the engine is built without type information).
  for (const auto& [label, url] : pages) {
    webshell::WindowOptions window;
    window.url = url;
    window.size = {200, 100};
    ASSERT_TRUE(app->CreateWindow(label, window, &error)) << error;
    // Waiting inside the loop keeps the pages one at a time. A window that never reports fails the
    // test with its label and ends it, so the comparisons below run only with all three reports
    // present.
    ASSERT_TRUE(webshell::testing::RunMainLoopUntil(
        [&, label = label] { return reports.count(label) > 0; }, 60000))
        << label;
  }
  EXPECT_EQ(reports["main"],
            "plugin:window|set_size=yes plugin:opener|open_url=yes "
            "plugin:app|version=yes plugin:event|emit=yes");
  // open_url is the one result that differs from "main", as in the direct decisions above.
  EXPECT_EQ(reports["setting"],
            "plugin:window|set_size=yes plugin:opener|open_url=no "
            "plugin:app|version=yes plugin:event|emit=yes");
  // The remote page gets the version and event commands of the third-page set, while the window
  // and opener commands that "main" may use are refused.
  EXPECT_EQ(reports["third-page-1"],
            "plugin:window|set_size=no plugin:opener|open_url=no "
            "plugin:app|version=yes plugin:event|emit=yes");
}

}  // namespace
}  // namespace tavelin::util
