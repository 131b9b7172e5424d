// The permission catalogue: for each plugin of the shell, the commands that
// pages may invoke, the permissions that allow or deny them (some with scope
// values) and the groups that bundle permissions under one name. Built once
// at start from tables fixed at build time (BuildPermissionCatalogue); the
// command authority resolves every permission a capability names against it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace tavelin::config {

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  // Bare command names of the entry's own plugin.
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // Path or URL patterns, in the plugin's scope-entry form.
  std::optional<std::vector<base::json::JsonValue>> scope_allow;
  std::optional<std::vector<base::json::JsonValue>> scope_deny;
  // Platform names ("linux", "windows", ...); absent: every platform.
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint32_t> version;
};

struct PermissionGroup {
  std::string identifier;  // "default" for a default group
  std::string description;
  // Identifiers of the same plugin, or qualified names of other plugins, in
  // the order given.
  std::vector<std::string> members;
};

struct PluginPermissionManifest {
  // Held apart from `groups`; its identifier is "default".
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionGroup, std::less<>> groups;
  // JSON schema of one scope entry of the plugin.
  std::optional<base::json::JsonValue> scope_schema;
};

// One permission that a qualified name reached.
struct ReachedPermission {
  std::string plugin_key;
  const PermissionEntry* entry;  // owned by the catalogue
};

class PermissionCatalogue {
 public:
  // Plugin key -> manifest, byte-wise key order.
  using Manifests =
      std::map<std::string, PluginPermissionManifest, std::less<>>;

  PermissionCatalogue() = default;
  explicit PermissionCatalogue(Manifests manifests)
      : manifests_(std::move(manifests)) {}

  const Manifests& manifests() const { return manifests_; }
  const PluginPermissionManifest* Find(std::string_view plugin_key) const;

  // The permissions that the qualified name `name` reaches: a permission
  // itself, or every permission of a group, members that are groups expanded
  // in turn ("default" names the default group). Each permission is reached
  // once. False, with `error` set, when the name or a member does not
  // resolve.
  bool Resolve(std::string_view name,
               std::vector<ReachedPermission>* out,
               std::string* error) const;

 private:
  Manifests manifests_;
};

// The shell's catalogue, from the generated tables. Aborts if the build-time
// data is malformed, which the generator's checks rule out.
PermissionCatalogue BuildPermissionCatalogue();

}  // namespace tavelin::config
