/*
 * Tests the command authority through its public calls: capability JSON goes in by
 * AddCapabilityJson, and what a page may do is read back by Decide. GoogleTest builds a new
 * fixture for each test, and with it a new built-in authority, so additions made in one test do
 * not reach the next. The tests go from the built-in tables to added capabilities, scope values,
 * denials, remote pages, web views, failed additions and threads. Many expected keys and counts
 * rest on the contents of the built-in catalogue, so a change there can require changes here.
 */
#include "config/command_authority.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/permission_naming.h"

namespace tavelin::config {
namespace {

using base::json::JsonValue;

// A desktop capability as the shell's start-up adds it.
constexpr char kDesktopCapability[] = R"({
  "identifier": "desktop-capability-with-remote",
  "platforms": ["macOS", "windows", "linux"],
  "windows": ["main", "setting", "guide", "launchbox*", "third-page*", "tips"],
  "permissions": [
    "core:default",
    "core:window:allow-set-size",
    "core:window:allow-close",
    {"identifier": "core:window:allow-set-min-size", "windows": ["main"]},
    {"identifier": "core:window:allow-set-fullscreen", "windows": ["main", "setting"]},
    "log:allow-log",
    "clipboard:read-all",
    {"identifier": "fs:allow-read-file", "allow": [{"path": "$TEMP/**"}]},
    {"identifier": "fs:allow-write-file", "allow": []},
    {"identifier": "opener:allow-open-url", "windows": ["main", "mivoLogin"],
     "allow": [{"url": "https://*"}, {"url": "http://*"}]}
  ],
  "local": true
})";

// A third-page capability: local pages and three remote origins.
constexpr char kThirdPageCapability[] = R"({
  "identifier": "thirdpage-capability-with-remote",
  "platforms": ["macOS", "windows", "linux"],
  "windows": ["mivoLogin", "third-page*"],
  "permissions": [
    "core:event:allow-emit",
    "core:app:allow-version",
    "core:window:allow-theme",
    {"identifier": "core:window:allow-close", "windows": ["mivoLogin"]}
  ],
  "remote": {"urls": ["https://portal.example.com/", "https://help.example.com/"]},
  "local": true
})";

class CommandAuthorityTest : public testing::Test {
 protected:
  // Passes one label as both window and web view, so a match may come from either kind of pattern.
  // Tests that must tell the two apart call Decide themselves. The default origin is one of the
  // shell's own pages.
  bool Allowed(
      std::string_view window,
      std::string_view key,
      const PageOrigin& origin = PageOrigin::Local("tavelin://main/")) {
    return authority_.Decide(window, window, origin, key).allowed;
  }
  // A failed ASSERT_TRUE returns from this helper only, not from the test that called it. The test
  // is marked as failed but runs on without the capability, so later failures may just follow from
  // the first.
  void Add(const char* json) {
    std::string error;
    ASSERT_TRUE(authority_.AddCapabilityJson(json, &error)) << error;
  }
  // Every command key of the catalogue.
  std::vector<std::string> AllCommandKeys() const {
    // A set, since several permissions may name the same command. Denied lists are read too, so
    // that a command named only by a deny permission is also asked about.
    std::set<std::string> keys;
    for (const auto& [plugin, manifest] : authority_.catalogue().manifests()) {
      for (const auto& [id, entry] : manifest.permissions) {
        for (const std::string& c : entry.allowed_commands)
          keys.insert(CommandKey(plugin, c));
        for (const std::string& c : entry.denied_commands)
          keys.insert(CommandKey(plugin, c));
      }
    }
    return {keys.begin(), keys.end()};
  }
  // Asks about every key of the catalogue instead of a chosen few, so a grant that nobody expected
  // shows up in the result as well.
  std::set<std::string> AllowedFor(std::string_view window,
                                   const PageOrigin& origin) {
    std::set<std::string> out;
    for (const std::string& key : AllCommandKeys()) {
      if (Allowed(window, key, origin))
        out.insert(key);
    }
    return out;
  }

  CommandAuthority authority_ = BuildBuiltinCommandAuthority();
};

// Resolves the three default names against the catalogue and requires that Decide allows the main
// window exactly the commands they reach, no more and no fewer.
TEST_F(CommandAuthorityTest, BuiltinCapabilityGrantsTheMainWindowItsDefaults) {
  std::set<std::string> expected;
  for (const char* name : {"core:default", "log:default", "updater:default"}) {
    std::vector<ReachedPermission> reached;
    ASSERT_TRUE(authority_.catalogue().Resolve(name, &reached, nullptr));
    for (const ReachedPermission& r : reached) {
      for (const std::string& c : r.entry->allowed_commands)
        expected.insert(CommandKey(r.plugin_key, c));
    }
  }
  const std::set<std::string> main = AllowedFor("main", PageOrigin::Local());
  // The fixed number notices a change that alters the catalogue and the built-in table in step,
  // which the comparison of the two sets would let pass.
  EXPECT_EQ(main.size(), 88u);
  EXPECT_EQ(main, expected);
  EXPECT_FALSE(main.contains("plugin:window|destroy"));

  // These three windows get one command each and none of the main window's defaults, while the
  // main window in turn lacks this one.
  const std::set<std::string> destroy_only = {"plugin:window|destroy"};
  for (const char* window :
       {"guide", "launchbox-more-actions", "launchbox/quillbay"}) {
    EXPECT_EQ(AllowedFor(window, PageOrigin::Local()), destroy_only) << window;
  }
  // The labels launchbox and mainx are near misses of granted ones, and the last label is empty.
  // Built-in patterns must therefore match a whole label and not just its beginning.
  for (const char* window : {"setting", "tips", "launchbox", "mainx", ""})
    EXPECT_TRUE(AllowedFor(window, PageOrigin::Local()).empty()) << window;
  // Every built-in entry is for the shell's own pages.
  EXPECT_TRUE(
      AllowedFor("main", PageOrigin::Remote("https://portal.example.com/"))
          .empty());
}

TEST_F(CommandAuthorityTest, DecidesWithTheBuiltinTables) {
  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  };
  // Command keys carry a core plugin's name without its prefix, so plugin:window|title is allowed
  // while plugin:core:window|title is refused. The key biz_model_call does not have the plugin
  // form at all and is refused like any key that the allowed table does not hold.
  const Case kCases[] = {
      {"main", "plugin:log|log", true},
      {"main", "plugin:window|title", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:window|toggle_maximize", false},
      {"main", "plugin:window|destroy", false},
      {"guide", "plugin:window|destroy", true},
      {"guide", "plugin:window|title", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:updater|install", true},
      {"setting", "plugin:updater|install", false},
      {"setting", "plugin:updater|download_and_install", false},
      {"main", "plugin:autostart|is_enabled", false},
      {"main", "plugin:app|webshell_version", true},
      {"main", "plugin:app|app_hide", false},
      {"main", "plugin:menu|set_as_windows_menu_for_nsapp", true},
      {"main", "plugin:resources|close", true},
      {"main", "plugin:global-shortcut|register", false},
      {"main", "plugin:core:window|title", false},
      {"main", "biz_model_call", false},
  };
  for (const Case& c : kCases) {
    CommandDecision d =
        authority_.Decide(c.window, c.window, PageOrigin::Local(), c.key);
    EXPECT_EQ(d.allowed, c.allowed) << c.window << " " << c.key;
    // A refusal text must be there exactly when the call is refused, since it is what the page's
    // call fails with.
    EXPECT_EQ(d.refusal.empty(), c.allowed) << c.window << " " << c.key;
    if (!c.allowed) {
      // Both kinds of refusal reached here, an unknown key and a page without a matching entry,
      // have to name the command.
      EXPECT_NE(d.refusal.find(c.key), std::string::npos) << d.refusal;
    }
  }
}

TEST_F(CommandAuthorityTest, DesktopCapabilityExtendsTheTables) {
  // Shows that the two calls are refused beforehand, so that their success in the cases below is
  // due to the added capability.
  EXPECT_FALSE(Allowed("main", "plugin:window|set_size"));
  EXPECT_FALSE(Allowed("tips", "plugin:log|log"));
  Add(kDesktopCapability);

  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  };
  // The pattern launchbox* also covers launchbox/quillbay, so a star reaches across a slash, while
  // the label third is too short for third-page*. The window mivoLogin is named by the opener
  // permission but not by the capability, so narrowing drops it and the call stays refused.
  const Case kCases[] = {
      {"main", "plugin:window|set_size", true},
      {"tips", "plugin:log|log", true},
      {"tips", "plugin:window|title", true},
      // Window globs.
      {"launchbox", "plugin:window|close", true},
      {"launchbox/quillbay", "plugin:window|close", true},
      {"third-page/login", "plugin:window|close", true},
      {"third", "plugin:window|close", false},
      // A permission's own window list narrows the capability's.
      {"main", "plugin:window|set_min_size", true},
      {"setting", "plugin:window|set_min_size", false},
      {"setting", "plugin:window|set_fullscreen", true},
      {"tips", "plugin:window|set_fullscreen", false},
      {"main", "plugin:opener|open_url", true},
      {"mivoLogin", "plugin:opener|open_url", false},
      // What the capability does not name stays refused.
      {"main", "plugin:window|set_size_constraints", false},
      {"main", "plugin:clipboard|start_monitor", false},
      {"main", "plugin:clipboard|clear", false},
      {"main", "plugin:clipboard|read_text", true},
      {"main", "plugin:fs|read_text_file", false},
      {"main", "plugin:autostart|enable", false},
      // The built-in entries stay.
      {"guide", "plugin:window|destroy", true},
      {"main", "plugin:window|destroy", false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Allowed(c.window, c.key), c.allowed) << c.window << " " << c.key;
}

TEST_F(CommandAuthorityTest, ScopesComeFromEntriesAndPlugins) {
  Add(kDesktopCapability);
  CommandDecision read = authority_.Decide("main", "main", PageOrigin::Local(),
                                           "plugin:fs|read_file");
  ASSERT_TRUE(read.allowed);
  // The one value is the one written in the capability, so the permission itself brings none.
  ASSERT_EQ(read.command_scope.allow.size(), 1u);
  EXPECT_EQ(read.command_scope.allow[0]["path"].AsString(), "$TEMP/**");
  // The value came with a permission that has commands, so it belongs to the command's scope and
  // not to that of the whole plugin.
  EXPECT_TRUE(read.global_scope.empty());

  // An empty "allow" list brings no scope value.
  CommandDecision write =
      authority_.Decide("main", "main", PageOrigin::Local(), "plugin:fs|write");
  ASSERT_TRUE(write.allowed);
  EXPECT_TRUE(write.command_scope.empty());

  CommandDecision open = authority_.Decide("main", "main", PageOrigin::Local(),
                                           "plugin:opener|open_url");
  ASSERT_TRUE(open.allowed);
  // Both values are kept, in the order of the JSON list.
  ASSERT_EQ(open.command_scope.allow.size(), 2u);
  EXPECT_EQ(open.command_scope.allow[0]["url"].AsString(), "https://*");
  EXPECT_EQ(open.command_scope.allow[1]["url"].AsString(), "http://*");

  // Scope-only permissions reached through groups apply to the whole plugin.
  Add(R"({"identifier": "files", "windows": ["files"],
          "permissions": ["fs:allow-app-read", "opener:default"]})");
  CommandDecision app_read = authority_.Decide(
      "files", "files", PageOrigin::Local(), "plugin:fs|read_file");
  ASSERT_TRUE(app_read.allowed);
  EXPECT_TRUE(app_read.command_scope.empty());
  // These values arrive as global scope because the permissions that hold them name no commands.
  // The count and the first value fix both the content and the order in which they are gathered.
  ASSERT_EQ(app_read.global_scope.allow.size(), 10u);
  EXPECT_EQ(app_read.global_scope.allow[0]["path"].AsString(), "$APPCONFIG");
  CommandDecision open_default = authority_.Decide(
      "files", "files", PageOrigin::Local(), "plugin:opener|open_url");
  ASSERT_TRUE(open_default.allowed);
  ASSERT_EQ(open_default.global_scope.allow.size(), 4u);
  EXPECT_EQ(open_default.global_scope.allow[0]["url"].AsString(), "mailto:*");
  // The group allows open_url only; its URL scope does not bring the plugin's other commands with
  // it.
  EXPECT_FALSE(authority_
                   .Decide("files", "files", PageOrigin::Local(),
                           "plugin:opener|open_path")
                   .allowed);
}

// Asks for the same commands from different windows and origins and compares the global scope each
// one gets, so a value that leaks from one grant to another page is noticed.
TEST_F(CommandAuthorityTest, PluginScopesStayWithThePagesTheyWereGrantedTo) {
  // Two windows, each with its own grant of a scope-only permission, and a
  // remote origin of the helper window with one more.
  Add(R"({"identifier": "main-files", "windows": ["main"],
          "permissions": ["fs:allow-read-file", "fs:allow-app-read",
                          "opener:allow-open-url"]})");
  Add(R"({"identifier": "helper-files", "windows": ["helper"],
          "permissions": ["fs:allow-read-file",
                          "fs:allow-home-read-recursive",
                          "opener:allow-open-url",
                          "opener:allow-default-urls"]})");
  Add(R"({"identifier": "helper-remote", "windows": ["helper"],
          "local": false, "remote": {"urls": ["https://portal.example.com/"]},
          "permissions": [{"identifier": "fs:allow-read-file",
                           "allow": [{"path": "$TEMP/**"}]},
                          "fs:allow-temp-read"]})");
  // A permission narrowed to one of a capability's windows carries its
  // plugin scope there only.
  Add(R"({"identifier": "narrowed", "windows": ["main", "helper"],
          "permissions": [{"identifier": "fs:allow-download-read",
                           "windows": ["helper"]}]})");

  // Collects global scope values only; command-scope values are left out. File values are keyed by
  // path and opener values by url, hence the choice below. The check that the call is allowed
  // matters, because a refused call also has an empty scope and could pass for a correct result.
  auto scope_paths = [&](std::string_view window, const PageOrigin& origin,
                         std::string_view key) {
    CommandDecision d = authority_.Decide(window, window, origin, key);
    EXPECT_TRUE(d.allowed) << window << " " << key << ": " << d.refusal;
    std::set<std::string> out;
    for (const JsonValue& value : d.global_scope.allow) {
      out.insert(value.Contain("path") ? value["path"].AsString()
                                       : value["url"].AsString());
    }
    return out;
  };
  const PageOrigin local = PageOrigin::Local("tavelin://app/");
  const PageOrigin portal = PageOrigin::Remote("https://portal.example.com/");

  const std::set<std::string> main_reads =
      scope_paths("main", local, "plugin:fs|read_file");
  EXPECT_TRUE(main_reads.contains("$APPCONFIG"));
  EXPECT_FALSE(main_reads.contains("$HOME/**"));
  EXPECT_FALSE(main_reads.contains("$TEMP/**"));
  // The narrowed capability names main as well, but its permission lists only helper, so this
  // value must not reach main.
  EXPECT_FALSE(main_reads.contains("$DOWNLOAD"));

  const std::set<std::string> helper_reads =
      scope_paths("helper", local, "plugin:fs|read_file");
  EXPECT_TRUE(helper_reads.contains("$HOME/**"));
  EXPECT_FALSE(helper_reads.contains("$APPCONFIG"));
  EXPECT_FALSE(helper_reads.contains("$TEMP/**"));
  EXPECT_TRUE(helper_reads.contains("$DOWNLOAD"));

  // The remote grant holds for the remote page only, and not the local
  // grant's scope.
  const std::set<std::string> portal_reads =
      scope_paths("helper", portal, "plugin:fs|read_file");
  EXPECT_TRUE(portal_reads.contains("$TEMP"));
  EXPECT_FALSE(portal_reads.contains("$HOME/**"));
  // The window is the same as for the portal page, so only the origin keeps this value away from
  // the local page.
  EXPECT_FALSE(helper_reads.contains("$TEMP"));
  // Nor does a window the grants do not name get any plugin scope.
  CommandDecision other =
      authority_.Decide("other", "other", local, "plugin:fs|read_file");
  EXPECT_FALSE(other.allowed);
  EXPECT_TRUE(other.global_scope.empty());

  // The window main may call the command but was not given the URL permission, so its scope is
  // empty even though helper holds four values for the same plugin.
  EXPECT_TRUE(scope_paths("main", local, "plugin:opener|open_url").empty());
  EXPECT_EQ(
      scope_paths("helper", local, "plugin:opener|open_url"),
      (std::set<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST_F(CommandAuthorityTest, DeniedTableComesFirstForEveryWindow) {
  Add(kDesktopCapability);
  // Makes sure the command is allowed first, so that the refusal below can only come from the
  // denial.
  ASSERT_TRUE(Allowed("main", "plugin:fs|read_file"));
  Add(R"({"identifier": "no-reads", "windows": ["other"],
          "permissions": ["fs:deny-read-file"]})");
  // The denial was added for the window other, yet the question is asked for main: the denied
  // table is checked by key alone.
  CommandDecision d = authority_.Decide("main", "main", PageOrigin::Local(),
                                        "plugin:fs|read_file");
  EXPECT_FALSE(d.allowed);
  // Tells this refusal from the one for a command without a matching grant, whose text says "not
  // allowed".
  EXPECT_NE(d.refusal.find("denied"), std::string::npos);
  // Other commands of the plugin are untouched.
  EXPECT_TRUE(Allowed("main", "plugin:fs|write_file"));
}

TEST_F(CommandAuthorityTest, RemoteOriginsMatchTheirPatterns) {
  Add(kThirdPageCapability);
  struct Case {
    const char* window;
    PageOrigin origin;
    const char* key;
    bool allowed;
  };
  // The pattern for the portal's root also covers /login?x=1, so it is not limited to that one
  // address. The refused cases vary the host, the scheme, the window or the command, which shows
  // that all of them must fit at once. The close command is narrowed to mivoLogin, and the
  // narrowing holds for remote pages as well.
  const Case kCases[] = {
      {"mivoLogin", PageOrigin::Remote("https://portal.example.com/login?x=1"),
       "plugin:event|emit", true},
      {"third-page/a", PageOrigin::Remote("https://help.example.com/"),
       "plugin:app|version", true},
      {"mivoLogin", PageOrigin::Local(), "plugin:event|emit", true},
      {"mivoLogin", PageOrigin::Remote("https://evil.example.org/"),
       "plugin:event|emit", false},
      {"mivoLogin", PageOrigin::Remote("http://portal.example.com/"),
       "plugin:event|emit", false},
      {"main", PageOrigin::Remote("https://portal.example.com/"),
       "plugin:event|emit", false},
      {"mivoLogin", PageOrigin::Remote("https://portal.example.com/"),
       "plugin:window|close", true},
      {"third-page/a", PageOrigin::Remote("https://portal.example.com/"),
       "plugin:window|close", false},
      {"mivoLogin", PageOrigin::Remote("https://portal.example.com/"),
       "plugin:app|name", false},
      {"mivoLogin", PageOrigin::Remote("https://portal.example.com/"),
       "plugin:event|listen", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Allowed(c.window, c.key, c.origin), c.allowed)
        << c.window << " " << c.origin.url << " " << c.key;
  }
}

TEST_F(CommandAuthorityTest, WebViewPatternsMatchInAnyWindow) {
  Add(R"({"identifier": "panels", "webviews": ["panel-*"],
          "permissions": ["dialog:allow-message"]})");
  // Calls Decide directly because the two labels must differ. The name any-window appears in no
  // capability, so the web-view pattern alone allows the call.
  EXPECT_TRUE(authority_
                  .Decide("any-window", "panel-3", PageOrigin::Local(),
                          "plugin:dialog|message")
                  .allowed);
  // The labels are swapped: panel-3 is now the window, and a web-view pattern must not match a
  // window label.
  EXPECT_FALSE(authority_
                   .Decide("panel-3", "other", PageOrigin::Local(),
                           "plugin:dialog|message")
                   .allowed);
}

// Gives one bad capability after another to the same authority. Entries left behind by any of them
// would also show up in the cases after it.
TEST_F(CommandAuthorityTest, FailedAdditionsAddNothing) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // In the first two cases a valid permission stands before the bad one, so the test fails if
  // entries are stored before the whole list has resolved. The later ones cover patterns that do
  // not compile, a capability that names no window or no page, values of the wrong type, absent
  // identifiers and text that is not complete JSON.
  const Case kCases[] = {
      {R"({"identifier": "c", "windows": ["w"],
           "permissions": ["dialog:allow-message", "dialog:allow-nothing"]})",
       "dialog:allow-nothing"},
      {R"({"identifier": "c", "windows": ["w"],
           "permissions": ["dialog:allow-message", "clipboard:default"]})",
       "clipboard:default"},
      {R"({"identifier": "c", "windows": ["[w"],
           "permissions": ["dialog:allow-message"]})",
       "[w"},
      {R"({"identifier": "c", "windows": ["w"], "remote": {"urls": ["nope"]},
           "permissions": ["dialog:allow-message"]})",
       "nope"},
      {R"({"identifier": "c", "permissions": ["dialog:allow-message"]})",
       "no window"},
      {R"({"identifier": "c", "windows": ["w"], "local": false,
           "permissions": ["dialog:allow-message"]})",
       "no page"},
      {R"({"identifier": "c", "windows": ["w"], "permissions": "dialog:default"})",
       "permissions"},
      {R"({"identifier": "c", "windows": ["w", 3], "permissions": []})",
       "windows"},
      {R"({"windows": ["w"], "permissions": []})", "identifier"},
      {R"({"identifier": "c", "windows": ["w"], "permissions": [{"allow": []}]})",
       "identifier"},
      {R"(["not an object"])", "object"},
      {R"({"identifier": )", "JSON"},
  };
  for (const Case& c : kCases) {
    std::string error;
    EXPECT_FALSE(authority_.AddCapabilityJson(c.json, &error)) << c.json;
    // Compares only the name or word that points to the cause, which leaves the wording around it
    // free to change.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_FALSE(Allowed("w", "plugin:dialog|message")) << c.json;
  }
}

TEST_F(CommandAuthorityTest, CapabilitiesForOtherPlatformsAddNothing) {
  std::string error;
  EXPECT_TRUE(authority_.AddCapabilityJson(
      R"({"identifier": "c", "windows": ["w"], "platforms": ["windows"],
          "permissions": ["dialog:allow-message"]})",
      &error))
      << error;
  // The successful return does not tell whether anything was stored, so the grant itself has to be
  // asked for.
  EXPECT_FALSE(Allowed("w", "plugin:dialog|message"));
}

// Four threads keep deciding while this thread adds twenty capabilities. This gives a data race or
// a deadlock the chance to show, and the checks after the join confirm that no addition was lost
// or mixed up with another.
TEST_F(CommandAuthorityTest, DecisionsRunWhileCapabilitiesAreAdded) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> allowed_seen{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The built-in capability allows this call from the start, so the count rises as soon as a
        // reader runs and does not depend on the additions.
        if (authority_
                .Decide("main", "main", PageOrigin::Local(), "plugin:log|log")
                .allowed) {
          allowed_seen.fetch_add(1);
        }
        // The answer changes from refused to allowed when w7 is added, so it is not checked here.
        // The call is made to read the very list of entries that the additions are extending.
        authority_.Decide("w7", "w7", PageOrigin::Local(),
                          "plugin:dialog|message");
      }
    });
  }
  // The additions must overlap decisions: on a loaded machine the readers
  // may not have run at all before twenty additions are done.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for four decisions in total, which may all come from one thread. The deadline ends the
  // wait if no reader gets to run.
  while (allowed_seen.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // An EXPECT and not an ASSERT, here and in the loop below: returning early would destroy threads
  // that are not joined, and std::thread then ends the process.
  EXPECT_GE(allowed_seen.load(), 4) << "the readers never decided";
  for (int i = 0; i < 20; ++i) {
    // All twenty use the identifier c, which is accepted because AddCapability does not compare
    // identifiers. Only the window labels, w0 to w19, tell them apart.
    std::string json = R"({"identifier": "c", "windows": ["w)" +
                       std::to_string(i) +
                       R"("], "permissions": ["dialog:allow-message",
                           {"identifier": "fs:allow-read-file",
                            "allow": [{"path": "$TEMP/**"}]}]})";
    std::string error;
    EXPECT_TRUE(authority_.AddCapabilityJson(json, &error)) << error;
  }
  // The readers use the fixture and this function's locals by reference, so they have to be
  // stopped and joined before the function returns.
  stop.store(true);
  for (std::thread& t : readers)
    t.join();
  EXPECT_TRUE(Allowed("w7", "plugin:dialog|message"));
  // One past the last window added. It also shows that the plain label w2 does not match w20.
  EXPECT_FALSE(Allowed("w20", "plugin:dialog|message"));
  CommandDecision d = authority_.Decide("w19", "w19", PageOrigin::Local(),
                                        "plugin:fs|read_file");
  ASSERT_TRUE(d.allowed);
  // Every addition stored a scope value under a reference of its own. Exactly one value here means
  // that w19 did not also collect those of the other windows, which hold the same text.
  EXPECT_EQ(d.command_scope.allow.size(), 1u);
}

}  // namespace
}  // namespace tavelin::config
