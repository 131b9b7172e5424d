/*
 * Turns the raw tables built into the program into a PermissionCatalogue, then answers lookups
 * against it. Building runs top down: each raw manifest becomes one map entry, its name lists are
 * cut from a shared name array and its JSON texts are parsed, with malformed JSON ending the
 * process. Resolving a name is a depth-first walk by a Resolver that lives for one call and
 * remembers what it has visited. Results point into the catalogue's maps, so the catalogue must
 * outlive them.
 */
#include "config/permission_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "config/internal/catalogue_raw.h"
#include "config/permission_naming.h"

namespace tavelin::config {

namespace {

using base::json::JsonValue;

[[noreturn]] void BadBuildData(const char* what, const char* where) {
  std::fprintf(stderr, "permission catalogue: malformed %s in %s\n", what,
               where);
  std::abort();
}

// A nonzero result of ParseFromJson counts as failure and aborts, so a returned value has always
// parsed. `text` must not be null, since its length is taken first; the callers test for null.
JsonValue ParseJson(const char* text, const char* where) {
  JsonValue value;
  if (value.ParseFromJson(text, std::char_traits<char>::length(text)) != 0)
    BadBuildData("JSON", where);
  return value;
}

// Copies the slice [begin, begin + count) of the manifest's one name array, in order: begin 4 and
// count 2 give names[4] and names[5]. A count of 0 gives an empty list.
std::vector<std::string> Names(const internal::RawManifest& raw,
                               uint16_t begin,
                               uint16_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i)
    out.emplace_back(raw.names[begin + i]);
  return out;
}

// Keeps absent and empty apart: a null text gives nullopt, while "[]" gives an empty vector. JSON
// that parses but is no array aborts.
std::optional<std::vector<JsonValue>> JsonList(const char* text,
                                               const char* where) {
  if (text == nullptr)
    return std::nullopt;
  JsonValue array = ParseJson(text, where);
  if (!array.IsArray())
    BadBuildData("scope list", where);
  std::vector<JsonValue> out;
  out.reserve(array.Size());
  for (size_t i = 0; i < array.Size(); ++i)
    out.push_back(array[i]);
  return out;
}

PermissionEntry BuildEntry(const internal::RawManifest& raw,
                           const internal::RawPermission& p) {
  PermissionEntry entry;
  entry.identifier = p.identifier;
  if (p.description != nullptr)
    entry.description = p.description;
  entry.allowed_commands = Names(raw, p.allowed_begin, p.allowed_count);
  entry.denied_commands = Names(raw, p.denied_begin, p.denied_count);
  entry.scope_allow = JsonList(p.scope_allow, raw.plugin_key);
  entry.scope_deny = JsonList(p.scope_deny, raw.plugin_key);
  if (auto platforms = JsonList(p.platforms, raw.plugin_key)) {
    entry.platforms.emplace();
    for (const JsonValue& platform : *platforms)
      entry.platforms->push_back(platform.AsString());
  }
  return entry;
}

PluginPermissionManifest BuildManifest(const internal::RawManifest& raw) {
  PluginPermissionManifest manifest;
  // The flag, not the member count, decides presence: a default group with no members still
  // resolves, to nothing, while a missing one makes "default" fail.
  if (raw.has_default_group) {
    manifest.default_group = PermissionGroup{
        "default", raw.default_description,
        Names(raw, raw.default_members_begin, raw.default_members_count)};
  }
  // The end hint makes insertion cheap when the table is sorted by identifier; unsorted input
  // still lands in the right place. A repeated identifier would be dropped, keeping the first.
  for (size_t i = 0; i < raw.permission_count; ++i) {
    const internal::RawPermission& p = raw.permissions[i];
    manifest.permissions.emplace_hint(manifest.permissions.end(), p.identifier,
                                      BuildEntry(raw, p));
  }
  for (size_t i = 0; i < raw.group_count; ++i) {
    const internal::RawGroup& g = raw.groups[i];
    manifest.groups.emplace_hint(
        manifest.groups.end(), g.identifier,
        PermissionGroup{g.identifier, g.description,
                        Names(raw, g.members_begin, g.members_count)});
  }
  if (raw.scope_schema != nullptr)
    manifest.scope_schema = ParseJson(raw.scope_schema, raw.plugin_key);
  return manifest;
}

class Resolver {
 public:
  Resolver(const PermissionCatalogue& catalogue,
           std::vector<ReachedPermission>* out,
           std::string* error)
      : catalogue_(catalogue), out_(out), error_(error) {}

  bool Resolve(std::string_view name) {
    std::optional<QualifiedName> parts = SplitQualifiedName(name);
    const PluginPermissionManifest* manifest =
        parts ? catalogue_.Find(parts->plugin_key) : nullptr;
    if (manifest == nullptr)
      return Fail(name, "no such plugin");
    // A group reached twice adds nothing new; this also ends member cycles.
    if (!visited_.emplace(parts->plugin_key, parts->identifier).second)
      return true;

    const PermissionGroup* group = nullptr;
    if (parts->identifier == "default") {
      if (!manifest->default_group)
        return Fail(name, "the plugin has no default group");
      group = &*manifest->default_group;
    } else if (auto it = manifest->permissions.find(parts->identifier);
               it != manifest->permissions.end()) {
      out_->push_back({std::string(parts->plugin_key), &it->second});
      return true;
    } else if (auto git = manifest->groups.find(parts->identifier);
               git != manifest->groups.end()) {
      group = &git->second;
    } else {
      return Fail(name, "no such permission or group");
    }

    // A bare member belongs to the group's own plugin: "read-all" in `fs` becomes "fs:read-all",
    // while "core:path:default" has a colon and is used as it stands. The first member that fails
    // ends the walk.
    for (const std::string& member : group->members) {
      std::string qualified =
          member.find(':') != std::string::npos
              ? member
              : std::string(parts->plugin_key) + ":" + member;
      if (!Resolve(qualified))
        return false;
    }
    return true;
  }

 private:
  // After a failure inside a group, `name` is the member that failed, not the name first asked
  // for.
  bool Fail(std::string_view name, const char* why) {
    if (error_ != nullptr)
      *error_ = "permission " + std::string(name) + " not found: " + why;
    return false;
  }

  const PermissionCatalogue& catalogue_;
  std::vector<ReachedPermission>* out_;
  std::string* error_;
  // Owns its strings because the views in `parts` can point into `qualified`, which is gone after
  // each loop step.
  std::set<std::pair<std::string, std::string>, std::less<>> visited_;
};

}  // namespace

const PluginPermissionManifest* PermissionCatalogue::Find(
    std::string_view plugin_key) const {
  auto it = manifests_.find(plugin_key);
  return it == manifests_.end() ? nullptr : &it->second;
}

bool PermissionCatalogue::Resolve(std::string_view name,
                                  std::vector<ReachedPermission>* out,
                                  std::string* error) const {
  // Collected aside so that a failure halfway leaves `out` untouched; on success the results are
  // appended to what it already holds.
  std::vector<ReachedPermission> reached;
  if (!Resolver(*this, &reached, error).Resolve(name))
    return false;
  out->insert(out->end(), reached.begin(), reached.end());
  return true;
}

PermissionCatalogue BuildPermissionCatalogue() {
  PermissionCatalogue::Manifests manifests;
  for (const internal::RawManifest* raw : internal::RawManifests()) {
    manifests.emplace_hint(manifests.end(), raw->plugin_key,
                           BuildManifest(*raw));
  }
  return PermissionCatalogue(std::move(manifests));
}

}  // namespace tavelin::config
