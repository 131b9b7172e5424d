/*
 * Builds and takes apart the strings that name commands and permissions, with no state and no
 * check of whether a name exists. The parsers and PluginPartOfKey return views into their
 * argument, so its text must outlive the result; the builders return new strings.
 */
#include "config/permission_naming.h"

namespace tavelin::config {

namespace {

// The colon is part of the prefix, so plain "core" is not stripped.
constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kCommandPrefix = "plugin:";

std::string Hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_')
      c = '-';
  }
  return out;
}

}  // namespace

std::string_view PluginPartOfKey(std::string_view plugin_key) {
  if (plugin_key.starts_with(kCorePrefix))
    plugin_key.remove_prefix(kCorePrefix.size());
  return plugin_key;
}

std::string CommandKey(std::string_view plugin_key, std::string_view command) {
  std::string_view part = PluginPartOfKey(plugin_key);
  std::string key;
  key.reserve(kCommandPrefix.size() + part.size() + 1 + command.size());
  key.append(kCommandPrefix).append(part).append(1, '|').append(command);
  return key;
}

std::optional<CommandKeyParts> ParseCommandKey(std::string_view key) {
  if (!key.starts_with(kCommandPrefix))
    return std::nullopt;
  key.remove_prefix(kCommandPrefix.size());
  // Splits at the first bar, so a later one stays in the command. "plugin:log|" leaves "log|" with
  // bar 3 and size 4, an empty command, and is refused.
  size_t bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size())
    return std::nullopt;
  return CommandKeyParts{key.substr(0, bar), key.substr(bar + 1)};
}

std::optional<QualifiedName> SplitQualifiedName(std::string_view name) {
  // The last colon, because a plugin key may hold one itself: "core:window:allow-set-size" splits
  // at index 11.
  size_t colon = name.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size())
    return std::nullopt;
  return QualifiedName{name.substr(0, colon), name.substr(colon + 1)};
}

bool IsValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.front() == '-' ||
      identifier.back() == '-') {
    return false;
  }
  // Holds the last character so that two hyphens in a row are caught; the initial 0 is no hyphen.
  char previous = 0;
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && previous == '-'))
      return false;
    previous = c;
  }
  return true;
}

bool IsValidPluginKey(std::string_view plugin_key) {
  // Stripped once only: "core:core:x" leaves "core:x", whose colon IsValidIdentifier refuses, and
  // "core:" leaves nothing.
  if (plugin_key.starts_with(kCorePrefix))
    plugin_key.remove_prefix(kCorePrefix.size());
  return IsValidIdentifier(plugin_key);
}

std::string AllowPermissionIdentifier(std::string_view command) {
  return "allow-" + Hyphenated(command);
}

std::string DenyPermissionIdentifier(std::string_view command) {
  return "deny-" + Hyphenated(command);
}

std::string AllowPermissionDescription(std::string_view command) {
  return "Enables the " + std::string(command) +
         " command without any pre-configured scope.";
}

std::string DenyPermissionDescription(std::string_view command) {
  return "Denies the " + std::string(command) +
         " command without any pre-configured scope.";
}

}  // namespace tavelin::config
