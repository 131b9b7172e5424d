/*
 * Tests the naming helpers first on fixed examples, then on the real catalogue. The last test goes
 * from the commands found in each manifest back to the permissions the naming rule predicts, so it
 * ties the string rules to the build-time data; the others need no catalogue.
 */
#include "config/permission_naming.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/permission_catalogue.h"

namespace tavelin::config {
namespace {

TEST(PermissionNamingTest, PerCommandPermissionsFollowTheRule) {
  struct Case {
    const char* command;
    const char* allow;
    const char* deny;
  };
  const Case kCases[] = {
      {"log", "allow-log", "deny-log"},
      {"download_and_install", "allow-download-and-install",
       "deny-download-and-install"},
      {"set_as_help_menu_for_nsapp", "allow-set-as-help-menu-for-nsapp",
       "deny-set-as-help-menu-for-nsapp"},
      {"read_image_base64", "allow-read-image-base64",
       "deny-read-image-base64"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(AllowPermissionIdentifier(c.command), c.allow);
    EXPECT_EQ(DenyPermissionIdentifier(c.command), c.deny);
  }
  // The description keeps the underscores of the command.
  EXPECT_EQ(AllowPermissionDescription("download_and_install"),
            "Enables the download_and_install command without any "
            "pre-configured scope.");
  EXPECT_EQ(DenyPermissionDescription("remove_at"),
            "Denies the remove_at command without any pre-configured scope.");
}

// Builds each key and parses it back. The plugin key itself does not survive the round trip:
// "core:window" comes back as "window".
TEST(PermissionNamingTest, CommandKeyDropsTheCorePrefix) {
  struct Case {
    const char* plugin_key;
    const char* command;
    const char* key;
  };
  const Case kCases[] = {
      {"core:window", "title", "plugin:window|title"},
      {"core:resources", "close", "plugin:resources|close"},
      {"log", "log", "plugin:log|log"},
      {"global-shortcut", "unregister_all",
       "plugin:global-shortcut|unregister_all"},
      {"clipboard-manager", "read_text", "plugin:clipboard-manager|read_text"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CommandKey(c.plugin_key, c.command), c.key);
    std::optional<CommandKeyParts> parts = ParseCommandKey(c.key);
    // Fatal, since `parts` is dereferenced next.
    ASSERT_TRUE(parts) << c.key;
    EXPECT_EQ(parts->plugin_part, PluginPartOfKey(c.plugin_key));
    EXPECT_EQ(parts->command, c.command);
  }
  // In turn: no prefix, empty plugin part, empty command, no bar, a bar but no prefix, empty text.
  for (const char* bad : {"biz_model_call", "plugin:|x", "plugin:log|",
                          "plugin:log", "log|log", ""}) {
    EXPECT_FALSE(ParseCommandKey(bad)) << bad;
  }
}

TEST(PermissionNamingTest, QualifiedNameSplitsAtTheLastColon) {
  struct Case {
    const char* name;
    const char* plugin_key;  // null: no split
    const char* identifier;
  };
  const Case kCases[] = {
      {"log:allow-log", "log", "allow-log"},
      {"core:window:allow-set-size", "core:window", "allow-set-size"},
      {"core:default", "core", "default"},
      {"updater:default", "updater", "default"},
      {"fs:read-all", "fs", "read-all"},
      {"allow-log", nullptr, nullptr},
      {":allow-log", nullptr, nullptr},
      {"log:", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    std::optional<QualifiedName> parts = SplitQualifiedName(c.name);
    // A null key marks a name without a colon or with an empty side; it has no parts to compare.
    if (c.plugin_key == nullptr) {
      EXPECT_FALSE(parts) << c.name;
      continue;
    }
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->plugin_key, c.plugin_key);
    EXPECT_EQ(parts->identifier, c.identifier);
  }
}

TEST(PermissionNamingTest, IdentifiersAndPluginKeys) {
  for (const char* ok : {"allow-read-image-base64", "scope-app-index",
                         "default", "read-all", "x1"}) {
    EXPECT_TRUE(IsValidIdentifier(ok)) << ok;
  }
  // In turn: empty, leading hyphen, trailing hyphen, doubled hyphen, upper case, underscore,
  // colon. A command name with underscores is thus no identifier until hyphenated.
  for (const char* bad :
       {"", "-allow", "allow-", "allow--x", "Allow-x", "allow_x", "core:app"}) {
    EXPECT_FALSE(IsValidIdentifier(bad)) << bad;
  }
  for (const char* ok : {"core", "core:window", "global-shortcut", "fs"})
    EXPECT_TRUE(IsValidPluginKey(ok)) << ok;
  // "core:" has nothing after the prefix, which is removed only once; a colon left over, as in
  // "core:core:x" or "x:y", is refused.
  for (const char* bad : {"core:", "core:core:x", "Fs", "x:y"})
    EXPECT_FALSE(IsValidPluginKey(bad)) << bad;
}

// Every command of every manifest has its two per-command permissions with
// the rule's identifiers, lists and descriptions. Two file-system permissions
// allow a second command besides their own.
TEST(PermissionNamingTest, EveryCatalogueCommandHasItsRulePermissions) {
  const PermissionCatalogue catalogue = BuildPermissionCatalogue();
  // Counted per plugin, so "close" of `core:window` and "close" of `core:resources` are two.
  size_t commands_seen = 0;
  for (const auto& [key, manifest] : catalogue.manifests()) {
    EXPECT_TRUE(IsValidPluginKey(key)) << key;
    // A set, as a command turns up in both its allow and its deny permission and may appear in
    // wider ones.
    std::set<std::string> commands;
    for (const auto& [id, entry] : manifest.permissions) {
      EXPECT_TRUE(IsValidIdentifier(id)) << key << " " << id;
      // The map key and the entry's own identifier are stored separately and must agree.
      EXPECT_EQ(entry.identifier, id);
      commands.insert(entry.allowed_commands.begin(),
                      entry.allowed_commands.end());
      commands.insert(entry.denied_commands.begin(),
                      entry.denied_commands.end());
    }
    for (const std::string& command : commands) {
      SCOPED_TRACE(key + " " + command);
      ++commands_seen;
      // Works backwards from the command: "read_text" looks for "allow-read-text" and
      // "deny-read-text".
      auto allow =
          manifest.permissions.find(AllowPermissionIdentifier(command));
      auto deny = manifest.permissions.find(DenyPermissionIdentifier(command));
      ASSERT_NE(allow, manifest.permissions.end());
      ASSERT_NE(deny, manifest.permissions.end());
      // Must hold before front() is called; the permission's own command has to come first, even
      // where others follow.
      ASSERT_FALSE(allow->second.allowed_commands.empty());
      EXPECT_EQ(allow->second.allowed_commands.front(), command);
      EXPECT_TRUE(allow->second.denied_commands.empty());
      EXPECT_EQ(allow->second.description, AllowPermissionDescription(command));
      EXPECT_TRUE(deny->second.allowed_commands.empty());
      // Denying is exact: the list holds this command alone, also for the two exceptions below.
      EXPECT_EQ(deny->second.denied_commands,
                std::vector<std::string>{command});
      EXPECT_EQ(deny->second.description, DenyPermissionDescription(command));
      // In `fs`, allowing either of these commands brings others along; "write_file", for one,
      // adds "open" and "write".
      if (!(key == "fs" &&
            (command == "read_text_file_lines" || command == "write_file"))) {
        EXPECT_EQ(allow->second.allowed_commands.size(), 1u);
      }
    }
  }
  // 3+27+6+7+4+5+22+8+1+11+17+73+5+25+5+4+1+3+8+2+4 commands.
  EXPECT_EQ(commands_seen, 241u);
}

}  // namespace
}  // namespace tavelin::config
