// The build-time form of the permission catalogue and the built-in capability,
// written by tools/gen_permissions from the tables under idl/permissions.
// Only permission_catalogue.cc and capability.cc read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavelin::config::internal {

// Lists are ranges [begin, begin + count) of RawManifest::names.
struct RawPermission {
  const char* identifier;
  const char* description;  // null: absent
  uint16_t allowed_begin;
  uint16_t allowed_count;
  uint16_t denied_begin;
  uint16_t denied_count;
  const char* scope_allow;  // JSON array text; null: absent
  const char* scope_deny;   // JSON array text; null: absent
  const char* platforms;    // JSON array of texts; null: absent
};

struct RawGroup {
  const char* identifier;
  const char* description;
  uint16_t members_begin;
  uint16_t members_count;
};

struct RawManifest {
  const char* plugin_key;
  bool has_default_group;
  const char* default_description;
  uint16_t default_members_begin;
  uint16_t default_members_count;
  const char* const* names;
  const RawPermission* permissions;  // in identifier order
  size_t permission_count;
  const RawGroup* groups;  // in identifier order
  size_t group_count;
  const char* scope_schema;  // JSON text; null: absent
};

// One key of the built-in allowed-command table: local origin, no web-view
// pattern, no scope; its window patterns are [windows_begin,
// windows_begin + windows_count) of RawBuiltinCapability::windows.
struct RawAllowedCommand {
  const char* command_key;
  uint16_t windows_begin;
  uint16_t windows_count;
};

struct RawBuiltinCapability {
  std::span<const RawAllowedCommand> commands;  // in command-key order
  const char* const* windows;
};

// Every manifest, in byte-wise order of the plugin keys.
std::span<const RawManifest* const> RawManifests();
RawBuiltinCapability RawBuiltin();

}  // namespace tavelin::config::internal
