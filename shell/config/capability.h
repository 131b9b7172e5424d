// Capabilities: which windows and web views, showing pages of which origin,
// may invoke which plugin commands.
//
// The command authority keeps four tables. The allowed and denied tables map
// a command key to entries that say for which pages the key is allowed or
// denied; an entry's scope values sit in the command-scope table under its
// scope reference. The global-scope table holds, per plugin key, scope values
// that apply to every command of the plugin, each for the pages its
// capability names, as command entries are. The built-in capability fills
// the allowed table at start; a CapabilityDocument adds entries at run time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "config/glob_pattern.h"
#include "config/url_pattern.h"

namespace tavelin::config {

// The page that invokes a command.
struct PageOrigin {
  // True for the shell's own pages, served through its own protocols.
  bool local = true;
  // The page's address; what remote entries match against.
  std::string url;

  static PageOrigin Local(std::string url = {}) {
    return {true, std::move(url)};
  }
  static PageOrigin Remote(std::string url) { return {false, std::move(url)}; }
};

// The pages an entry applies to: the shell's own pages, or remote pages whose
// address matches one of `urls`.
struct CommandOrigin {
  enum Kind { kLocal, kRemote };
  Kind kind = kLocal;
  std::vector<UrlPattern> urls;  // kRemote only

  bool Matches(const PageOrigin& page) const;
};

struct AllowedCommandEntry {
  CommandOrigin origin;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<int> scope_ref;  // key in the command-scope table
};

struct ScopeValues {
  std::vector<base::json::JsonValue> allow;
  std::vector<base::json::JsonValue> deny;

  bool empty() const { return allow.empty() && deny.empty(); }
};

// Command key -> entries; byte-wise key order. The denied table has the same
// shape.
using AllowedCommandTable =
    std::map<std::string, std::vector<AllowedCommandEntry>, std::less<>>;
using CommandScopeTable = std::map<int, ScopeValues>;
// Scope values for every command of one plugin, for the pages that one
// capability names: a grant to one window never widens another's scope.
struct GlobalScopeEntry {
  CommandOrigin origin;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  ScopeValues scope;
};
// Plugin key -> its scope entries, in the order they were added.
using GlobalScopeTable =
    std::map<std::string, std::vector<GlobalScopeEntry>, std::less<>>;

// One permission named by a capability, with scope values of its own.
struct CapabilityPermission {
  std::string identifier;  // qualified name
  std::vector<base::json::JsonValue> allow;
  std::vector<base::json::JsonValue> deny;
  // Narrows the capability's windows for this permission; empty: all of them.
  std::vector<std::string> windows;
};

// A capability added at run time. Its JSON form:
//   {"identifier": text, "local": bool (default true),
//    "remote": {"urls": [URL pattern, ...]},
//    "windows": [glob, ...], "webviews": [glob, ...],
//    "platforms": ["linux", ...],
//    "permissions": [qualified name | {"identifier": qualified name,
//                     "allow": [scope value, ...], "deny": [...],
//                     "windows": [label, ...]}, ...]}
// Other keys are ignored.
struct CapabilityDocument {
  std::string identifier;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Empty: every platform.
  std::vector<std::string> platforms;
  std::vector<CapabilityPermission> permissions;

  // nullopt, with `error` set, when a key holds a value of the wrong type or
  // a permission has no identifier.
  static std::optional<CapabilityDocument> FromJson(
      const base::json::JsonValue& json,
      std::string* error);
  static std::optional<CapabilityDocument> FromJsonText(std::string_view text,
                                                        std::string* error);
};

// The built-in capability's allowed-command table: the window "main" gets
// what core:default, log:default and updater:default allow; "guide",
// "launchbox-more-actions" and "launchbox/quillbay" get
// core:window:allow-destroy. Local pages only.
AllowedCommandTable BuildBuiltinAllowedCommandTable();

// The platform that capabilities and permissions are checked against.
inline constexpr std::string_view kCurrentPlatform = "linux";

}  // namespace tavelin::config
