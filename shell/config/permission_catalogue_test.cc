/*
 * Checks the catalogue built from the real build-time tables against figures and names written out
 * here by hand. One catalogue is built for the suite and only read by the tests, so their order
 * does not matter. Tests either inspect manifests directly or go through the fixture's Resolve,
 * which folds the reached permissions into sets of command keys plus a list of scope values. A
 * change to the plugins' permission data can need matching changes in several of these tables.
 */
#include "config/permission_catalogue.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/permission_naming.h"

namespace tavelin::config {
namespace {

class PermissionCatalogueTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    catalogue_ = new PermissionCatalogue(BuildPermissionCatalogue());
  }
  static void TearDownTestSuite() {
    delete catalogue_;
    catalogue_ = nullptr;
  }

  // The command keys that `name` allows and denies, and its scope values.
  struct Grant {
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::vector<std::string> scope_allow;  // compact JSON
    // Reached permissions, not commands; a permission that carries only scope values counts too.
    size_t permissions = 0;
  };
  // Reports a failed lookup as a test failure but carries on; the grant is then empty, because the
  // catalogue leaves `reached` untouched on failure. An absent scope list and an empty one look
  // alike in the result.
  static Grant Resolve(const std::string& name) {
    std::vector<ReachedPermission> reached;
    std::string error;
    Grant grant;
    EXPECT_TRUE(catalogue_->Resolve(name, &reached, &error)) << error;
    grant.permissions = reached.size();
    for (const ReachedPermission& r : reached) {
      for (const std::string& c : r.entry->allowed_commands)
        grant.allowed.insert(CommandKey(r.plugin_key, c));
      for (const std::string& c : r.entry->denied_commands)
        grant.denied.insert(CommandKey(r.plugin_key, c));
      if (r.entry->scope_allow) {
        for (const base::json::JsonValue& v : *r.entry->scope_allow)
          grant.scope_allow.push_back(v.ToCompactString());
      }
    }
    return grant;
  }
  // Spells the key out instead of calling CommandKey, so an error there shows up as a mismatch. It
  // takes the plugin part, not the plugin key: "window" for `core:window`.
  static std::set<std::string> Keys(const std::string& plugin_part,
                                    std::vector<std::string> commands) {
    std::set<std::string> out;
    for (const std::string& c : commands)
      out.insert("plugin:" + plugin_part + "|" + c);
    return out;
  }

  static PermissionCatalogue* catalogue_;
};

PermissionCatalogue* PermissionCatalogueTest::catalogue_ = nullptr;

// The counts the plugins' descriptions state.
TEST_F(PermissionCatalogueTest, ManifestsHoldTheStatedCounts) {
  struct Count {
    const char* key;
    size_t permissions;
    size_t groups;
    int default_members;  // -1: no default group
    bool scope_schema;
  };
  // Rows stand in the map's order because the loop below walks both in step; a new plugin's row
  // has to go at its sorted place.
  const Count kCounts[] = {
      {"autostart", 6, 0, 3, false},
      {"clipboard", 57, 0, -1, false},
      {"clipboard-manager", 12, 0, 0, false},
      {"core", 0, 0, 9, false},
      {"core:app", 14, 0, 3, false},
      {"core:event", 8, 0, 4, false},
      {"core:image", 10, 0, 5, false},
      {"core:menu", 44, 0, 22, false},
      {"core:path", 16, 0, 8, false},
      {"core:resources", 2, 0, 1, false},
      {"core:tray", 22, 0, 11, false},
      {"core:webview", 34, 0, 4, false},
      {"core:window", 146, 0, 25, false},
      {"dialog", 10, 0, 5, false},
      {"fs", 136, 151, 3, true},
      {"global-shortcut", 10, 0, 0, false},
      {"http", 8, 0, 4, true},
      {"log", 2, 0, 1, false},
      {"opener", 7, 0, 3, true},
      {"os", 16, 0, 7, false},
      {"prevent-default", 4, 0, 2, false},
      {"updater", 8, 0, 4, false},
  };
  // Stops the test on a mismatch, since the loop advances `it` once per row and could otherwise
  // run past the end of the map.
  ASSERT_EQ(catalogue_->manifests().size(), std::size(kCounts));
  auto it = catalogue_->manifests().begin();
  for (const Count& count : kCounts) {
    SCOPED_TRACE(count.key);
    // The catalogue's own order is the byte-wise order listed here, with
    // "clipboard" before "clipboard-manager" and "core" before "core:app".
    EXPECT_EQ(it->first, count.key);
    const PluginPermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), count.permissions);
    EXPECT_EQ(m.groups.size(), count.groups);
    // -1 expects no default group, 0 expects one with no members: `clipboard` has none,
    // `clipboard-manager` has an empty one.
    EXPECT_EQ(m.default_group.has_value(), count.default_members >= 0);
    if (m.default_group) {
      EXPECT_EQ(m.default_group->identifier, "default");
      EXPECT_EQ(m.default_group->members.size(),
                static_cast<size_t>(count.default_members));
      EXPECT_FALSE(m.default_group->description.empty());
      EXPECT_FALSE(m.groups.contains("default"));
    }
    EXPECT_EQ(m.scope_schema.has_value(), count.scope_schema);
    for (const auto& [id, entry] : m.permissions)
      EXPECT_FALSE(entry.version.has_value()) << id;
    ++it;
  }
}

// Resolving "core:default" goes through two levels of groups: its members are themselves default
// groups, each of another plugin.
TEST_F(PermissionCatalogueTest, UmbrellaCoreGroupIsTheUnionOfTheNineDefaults) {
  const PluginPermissionManifest* core = catalogue_->Find("core");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->default_group->description.size(), 250u);
  // rfind with start position 0 can match only at the front, so a result of 0 means the
  // description starts with this text.
  EXPECT_EQ(
      core->default_group->description.rfind(
          "Default core plugins set which includes:\n- 'core:path:default'\n",
          0),
      0u);

  std::set<std::string> expected;
  size_t permissions = 0;
  for (const char* name :
       {"core:path:default", "core:event:default", "core:window:default",
        "core:webview:default", "core:app:default", "core:image:default",
        "core:resources:default", "core:menu:default", "core:tray:default"}) {
    // Resolved one at a time, each with a fresh visited set, so a permission shared by two of
    // these groups would be counted twice in the sum.
    Grant g = Resolve(name);
    expected.insert(g.allowed.begin(), g.allowed.end());
    permissions += g.permissions;
  }
  Grant core_default = Resolve("core:default");
  EXPECT_EQ(core_default.allowed, expected);
  // The default member counts in the table above add up to it: path 8, event 4, window 25, webview
  // 4, app 3, image 5, resources 1, menu 22 and tray 11 make 83, with one distinct command each.
  EXPECT_EQ(core_default.allowed.size(), 83u);
  // Equal only if the nine groups share no permission, as one walk over "core:default" puts out
  // each permission once.
  EXPECT_EQ(core_default.permissions, permissions);
  EXPECT_TRUE(core_default.denied.empty());
}

TEST_F(PermissionCatalogueTest, NamesResolveToTheirCommands) {
  struct Case {
    const char* name;
    std::set<std::string> allowed;
    std::set<std::string> denied;
  };
  // An allow permission need not mirror its deny twin: "fs:allow-write-file" allows three
  // commands, "fs:deny-write-file" denies one. Names with two empty sets must still resolve, such
  // as an empty default group or a permission that carries scope values but no commands.
  const Case kCases[] = {
      {"log:allow-log", Keys("log", {"log"}), {}},
      {"log:default", Keys("log", {"log"}), {}},
      {"updater:default",
       Keys("updater",
            {"check", "download", "download_and_install", "install"}),
       {}},
      {"autostart:default",
       Keys("autostart", {"enable", "disable", "is_enabled"}),
       {}},
      {"core:resources:default", Keys("resources", {"close"}), {}},
      {"core:app:default",
       Keys("app", {"name", "version", "webshell_version"}),
       {}},
      {"core:webview:default",
       Keys("webview", {"get_all_webviews", "internal_toggle_devtools",
                        "webview_position", "webview_size"}),
       {}},
      {"core:webview:allow-webview-size",
       Keys("webview", {"webview_size"}),
       {}},
      {"core:webview:allow-set-webview-size",
       Keys("webview", {"set_webview_size"}),
       {}},
      {"core:webview:allow-create-webview",
       Keys("webview", {"create_webview"}),
       {}},
      {"core:window:allow-set-size", Keys("window", {"set_size"}), {}},
      {"core:window:allow-set-title", Keys("window", {"set_title"}), {}},
      {"core:window:allow-theme", Keys("window", {"theme"}), {}},
      {"core:window:deny-close", {}, Keys("window", {"close"})},
      {"core:menu:allow-set-icon", Keys("menu", {"set_icon"}), {}},
      {"core:tray:allow-new", Keys("tray", {"new"}), {}},
      {"core:menu:allow-set-as-help-menu-for-nsapp",
       Keys("menu", {"set_as_help_menu_for_nsapp"}),
       {}},
      {"clipboard-manager:default", {}, {}},
      {"global-shortcut:default", {}, {}},
      {"global-shortcut:allow-register-all",
       Keys("global-shortcut", {"register_all"}),
       {}},
      {"dialog:default",
       Keys("dialog", {"ask", "confirm", "message", "open", "save"}),
       {}},
      {"dialog:deny-open", {}, Keys("dialog", {"open"})},
      {"http:default",
       Keys("http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}),
       {}},
      {"http:deny-fetch", {}, Keys("http", {"fetch"})},
      {"os:default",
       Keys("os", {"arch", "exe_extension", "family", "locale", "os_type",
                   "platform", "version"}),
       {}},
      {"os:allow-os-type", Keys("os", {"os_type"}), {}},
      {"prevent-default:default",
       Keys("prevent-default", {"keyboard", "pointer"}),
       {}},
      {"opener:default",
       Keys("opener", {"open_url", "reveal_item_in_dir"}),
       {}},
      {"opener:allow-default-urls", {}, {}},
      {"clipboard:read-all",
       Keys(
           "clipboard",
           {"has_text", "has_image", "has_html", "has_rtf", "has_files",
            "available_types", "read_text", "read_files", "read_files_uris",
            "read_html", "read_image_base64", "read_image_binary", "read_rtf"}),
       {}},
      {"clipboard:write-all",
       Keys("clipboard",
            {"write_text", "write_html", "write_html_and_text", "write_rtf",
             "write_image_binary", "write_image_base64", "write_files_uris",
             "write_files", "clear"}),
       {}},
      {"fs:allow-write-file", Keys("fs", {"write_file", "open", "write"}), {}},
      {"fs:deny-write-file", {}, Keys("fs", {"write_file"})},
      {"fs:allow-read-text-file-lines",
       Keys("fs", {"read_text_file_lines", "read_text_file_lines_next"}),
       {}},
      {"fs:deny-read-text-file-lines",
       {},
       Keys("fs", {"read_text_file_lines"})},
      {"fs:allow-read-file", Keys("fs", {"read_file"}), {}},
      {"fs:default",
       Keys("fs",
            {"mkdir", "read_dir", "read_file", "read_text_file",
             "read_text_file_lines", "read_text_file_lines_next", "exists"}),
       {}},
      {"fs:deny-default", {}, {}},
      {"fs:scope", {}, {}},
      {"fs:scope-temp-recursive", {}, {}},
      {"fs:allow-temp-write",
       Keys("fs",
            {"mkdir", "create", "copy_file", "remove", "rename", "truncate",
             "ftruncate", "write", "write_file", "write_text_file"}),
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Grant g = Resolve(c.name);
    // Whole sets are compared, so an extra command fails as much as a missing one.
    EXPECT_EQ(g.allowed, c.allowed);
    EXPECT_EQ(g.denied, c.denied);
  }
}

TEST_F(PermissionCatalogueTest, ScopeValuesComeWithTheirPermissions) {
  struct Case {
    const char* name;
    // In the order in which the permissions are reached and their lists written; an empty list
    // means no values at all.
    std::vector<std::string> scope_allow;
  };
  const Case kCases[] = {
      {"opener:default",
       {R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
        R"({"url":"https://*"})"}},
      {"opener:allow-open-url", {}},
      {"fs:scope-temp-index", {R"({"path":"$TEMP"})"}},
      {"fs:scope-temp", {R"({"path":"$TEMP"})", R"({"path":"$TEMP/*"})"}},
      {"fs:scope-temp-recursive",
       {R"({"path":"$TEMP"})", R"({"path":"$TEMP/**"})"}},
      {"fs:scope-app-index",
       {R"({"path":"$APPCONFIG"})", R"({"path":"$APPDATA"})",
        R"({"path":"$APPLOCALDATA"})", R"({"path":"$APPCACHE"})",
        R"({"path":"$APPLOG"})"}},
      {"fs:allow-app-read",
       {R"({"path":"$APPCONFIG"})", R"({"path":"$APPCONFIG/*"})",
        R"({"path":"$APPDATA"})", R"({"path":"$APPDATA/*"})",
        R"({"path":"$APPLOCALDATA"})", R"({"path":"$APPLOCALDATA/*"})",
        R"({"path":"$APPCACHE"})", R"({"path":"$APPCACHE/*"})",
        R"({"path":"$APPLOG"})", R"({"path":"$APPLOG/*"})"}},
      {"fs:allow-applocaldata-meta", {R"({"path":"$APPLOCALDATA"})"}},
      {"fs:allow-download-write-recursive",
       {R"({"path":"$DOWNLOAD"})", R"({"path":"$DOWNLOAD/**"})"}},
      // The application-folder permissions of the default group bring the
      // application folders along.
      {"fs:create-app-specific-dirs",
       {R"({"path":"$APPCONFIG"})", R"({"path":"$APPDATA"})",
        R"({"path":"$APPLOCALDATA"})", R"({"path":"$APPCACHE"})",
        R"({"path":"$APPLOG"})"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.name).scope_allow, c.scope_allow);
  }
}

TEST_F(PermissionCatalogueTest, DirectoryScopesAndGroupsFollowTheirRule) {
  const PluginPermissionManifest& fs = *catalogue_->Find("fs");
  size_t scopes = 0, values = 0;
  for (const auto& [id, entry] : fs.permissions) {
    // The hyphen matters: the bare name "scope" is left out of the count.
    if (!id.starts_with("scope-"))
      continue;
    ++scopes;
    values += entry.scope_allow ? entry.scope_allow->size() : 0;
    EXPECT_TRUE(entry.allowed_commands.empty()) << id;
    EXPECT_TRUE(entry.denied_commands.empty()) << id;
    EXPECT_FALSE(entry.scope_deny.has_value()) << id;
    EXPECT_FALSE(entry.platforms.has_value()) << id;
    const std::string& d = *entry.description;
    // A single-folder description quotes its folder variable once, which makes two backticks;
    // those of the application-folder scopes quote none. The prefix "scope-app-" ends in a hyphen
    // so that "scope-appcache" still needs its two.
    size_t backticks = std::count(d.begin(), d.end(), '`');
    EXPECT_EQ(backticks,
              id.starts_with("scope-app-") || id == "scope-app" ? 0u : 2u)
        << id;
  }
  // 75 fits 25 families of three forms. 24 single-folder families at 1 + 2 + 2 = 5 values each
  // give 120, and the application folders at 5 + 10 + 10 give 25, which makes the 145 values.
  EXPECT_EQ(scopes, 75u);
  EXPECT_EQ(values, 145u);
  EXPECT_EQ(*fs.permissions.at("scope-temp-index").description,
            "This scope permits to list all files and folders in the "
            "`$TEMP`folder.");
  EXPECT_EQ(*fs.permissions.at("scope-applocaldata-recursive").description,
            "This scope permits recursive access to the complete "
            "`$APPLOCALDATA` folder, including sub directories and files.");

  // "-" sorts before every letter.
  auto after = [&](const char* a, const char* b) {
    // Map iterators have no less-than, so positions are counted from the start; the result is true
    // when `a` comes first.
    auto ia = fs.permissions.find(a), ib = fs.permissions.find(b);
    return std::distance(fs.permissions.begin(), ia) <
           std::distance(fs.permissions.begin(), ib);
  };
  // The names first differ after "scope-app", where "-" meets "c"; in the next check "-" meets "l"
  // after "scope-temp".
  EXPECT_TRUE(after("scope-app-recursive", "scope-appcache"));
  EXPECT_TRUE(after("scope-temp-recursive", "scope-template"));

  // Apart from "deny-default", a group pairs a command set with a scope: "allow-temp-write" starts
  // with "write-all", a "-meta" group with "read-meta", and the rest with "read-all".
  for (const auto& [id, group] : fs.groups) {
    if (id == "deny-default")
      continue;
    ASSERT_EQ(group.members.size(), 2u) << id;
    // Searched for anywhere in the id, as "-recursive" may follow:
    // "allow-download-write-recursive" is a write group.
    const bool write = id.find("-write") != std::string::npos;
    const bool meta = id.find("-meta") != std::string::npos;
    EXPECT_EQ(group.members[0],
              write ? "write-all" : (meta ? "read-meta" : "read-all"))
        << id;
    EXPECT_TRUE(group.members[1].starts_with("scope-")) << id;
  }
  EXPECT_EQ(fs.groups.at("allow-temp-read").description,
            "This allows non-recursive read access to the `$TEMP` folder.");
  EXPECT_EQ(fs.groups.at("allow-app-meta").members,
            (std::vector<std::string>{"read-meta", "scope-app-index"}));
  EXPECT_EQ(fs.groups.rbegin()->first, "deny-default");
}

TEST_F(PermissionCatalogueTest, ScopeSchemasKeepTheirKeysInOrder) {
  struct Case {
    const char* key;
    std::vector<std::string> members;
    const char* title;
  };
  // The member names are in byte order, "$" ahead of the letters and "definitions" ahead of
  // "description" ("f" before "s").
  const Case kCases[] = {
      {"fs", {"$schema", "anyOf", "description", "title"}, "FsScopeEntry"},
      {"http", {"$schema", "anyOf", "description", "title"}, "HttpScopeEntry"},
      {"opener",
       {"$schema", "anyOf", "definitions", "description", "title"},
       "OpenerScopeEntry"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const base::json::JsonValue& schema =
        *catalogue_->Find(c.key)->scope_schema;
    std::vector<std::string> members;
    // Collected in iteration order, so the comparison checks the order as well as the names.
    for (const auto& [k, v] : schema)
      members.push_back(k);
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(schema["$schema"].AsString(),
              "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema["anyOf"].Size(), 2u);
    EXPECT_EQ(schema["title"].AsString(), c.title);
  }
}

// Covers the ways a directly given name can fail. "log" and "" have no colon to split at; "nope"
// is no plugin; `clipboard` has no default group; "core:window" splits into plugin `core` and
// identifier "window", which `core` lacks; the others name no existing permission or group.
TEST_F(PermissionCatalogueTest, UnknownNamesDoNotResolve) {
  for (const char* name :
       {"clipboard:default", "nope:allow-x", "log:allow-nothing", "log",
        "core:window", "core:window:allow-set-sizes", "fs:allow-app-read-all",
        "core:app:allow-framework-version", ""}) {
    std::vector<ReachedPermission> reached;
    std::string error;
    EXPECT_FALSE(catalogue_->Resolve(name, &reached, &error)) << name;
    // A failed lookup leaves the list as it was, here empty.
    EXPECT_TRUE(reached.empty()) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

}  // namespace
}  // namespace tavelin::config
