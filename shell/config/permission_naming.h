// How plugin commands and permissions are named.
//
// A plugin command is named everywhere by its command key,
// "plugin:<plugin part>|<command>", where the plugin part is the plugin key
// without a leading "core:" ("plugin:window|title" for `title` of
// `core:window`). A capability names a permission or group by its qualified
// name, plugin key + ":" + identifier ("core:window:allow-set-size",
// "log:default"). Each command of a plugin has the per-command permissions
// "allow-<command>" and "deny-<command>", underscores turned into hyphens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::config {

// "core:window" -> "window"; other keys unchanged.
std::string_view PluginPartOfKey(std::string_view plugin_key);
std::string CommandKey(std::string_view plugin_key, std::string_view command);

struct CommandKeyParts {
  std::string_view plugin_part;
  std::string_view command;
};
// The parts of "plugin:<part>|<command>"; nullopt when `key` has not that
// form (an application command, for one) or a part is empty.
std::optional<CommandKeyParts> ParseCommandKey(std::string_view key);

struct QualifiedName {
  std::string_view plugin_key;
  std::string_view identifier;
};
// Splits at the last colon; nullopt when there is none or either side is
// empty. Says nothing about whether the name exists.
std::optional<QualifiedName> SplitQualifiedName(std::string_view name);

// Lower-case ASCII letters, digits and hyphens, no leading, trailing or
// doubled hyphen.
bool IsValidIdentifier(std::string_view identifier);
// An identifier, optionally after "core:"; "core" alone is the umbrella key.
bool IsValidPluginKey(std::string_view plugin_key);

// The per-command permissions of `command` (snake case).
std::string AllowPermissionIdentifier(std::string_view command);
std::string DenyPermissionIdentifier(std::string_view command);
std::string AllowPermissionDescription(std::string_view command);
std::string DenyPermissionDescription(std::string_view command);

}  // namespace tavelin::config
