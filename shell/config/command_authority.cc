/*
 * Answers whether a page may run a plugin command, from tables in memory, and lets capabilities
 * extend those tables while the shell runs. Decide reads the tables under one mutex: denied keys
 * first, then the allowed entries that match the page, then the plugin's global scopes.
 * AddCapability compiles patterns and resolves permissions into a local Staged value without
 * holding the mutex, and merges that value under it at the end, so a reported failure leaves the
 * tables as they were. Command entries and their scope values are tied together by integer
 * references, which are given out only during the merge.
 */
#include "config/command_authority.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "config/permission_naming.h"

namespace tavelin::config {

using base::json::JsonValue;

// Held through a unique_ptr, so the authority can be moved although a mutex cannot. The mutex
// guards the four tables and next_scope_ref; the catalogue is set in the constructor and only read
// afterwards. A moved-from authority has no State and can only be assigned to or destroyed.
struct CommandAuthority::State {
  PermissionCatalogue catalogue;
  // A plain mutex: decisions are short, and a reader-preferring lock could
  // keep an addition waiting for as long as pages keep invoking.
  mutable std::mutex mutex;
  AllowedCommandTable allowed;
  AllowedCommandTable denied;
  CommandScopeTable command_scopes;
  GlobalScopeTable global_scopes;
  // Kept above the highest key in command_scopes, so the scopes of a new capability do not
  // overwrite those of an earlier one.
  int next_scope_ref = 0;
};

namespace {

// An empty list matches nothing, so an entry without web-view patterns is selected by its windows
// alone, and the other way round.
bool AnyMatches(const std::vector<GlobPattern>& patterns,
                std::string_view label) {
  return std::any_of(
      patterns.begin(), patterns.end(),
      [label](const GlobPattern& p) { return p.Matches(label); });
}

bool HasWildcard(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

// The comparison is exact, case included: "linux" applies, "Linux" does not. An empty list applies
// everywhere.
bool AppliesHere(const std::vector<std::string>& platforms) {
  return platforms.empty() || std::find(platforms.begin(), platforms.end(),
                                        kCurrentPlatform) != platforms.end();
}

// Stops at the first text that does not compile. Patterns compiled before it stay in `out`, so a
// caller must not use `out` after a failure.
bool CompileGlobs(const std::vector<std::string>& texts,
                  std::vector<GlobPattern>* out,
                  std::string* error) {
  for (const std::string& text : texts) {
    std::optional<GlobPattern> pattern = GlobPattern::Compile(text, error);
    if (!pattern)
      return false;
    out->push_back(std::move(*pattern));
  }
  return true;
}

// A permission's own window list only narrows the capability's: a plain label
// stays when one of the capability's patterns matches it, a pattern when the
// capability has the same pattern.
std::vector<GlobPattern> NarrowWindows(
    const std::vector<GlobPattern>& capability_windows,
    const std::vector<std::string>& own) {
  std::vector<GlobPattern> out;
  for (const std::string& label : own) {
    bool keep = false;
    for (const GlobPattern& pattern : capability_windows) {
      // With capability patterns main and launchbox*, the label launchbox-a is kept because
      // launchbox* matches it, and launchbox* is kept as the same text. The pattern launch* is
      // dropped, and so is launchbox-?, although it is the narrower one: whether one pattern lies
      // within another is not worked out.
      if (HasWildcard(label) ? pattern.text() == label
                             : pattern.Matches(label)) {
        keep = true;
        break;
      }
    }
    if (!keep)
      continue;
    if (std::optional<GlobPattern> pattern = GlobPattern::Compile(label))
      out.push_back(std::move(*pattern));
  }
  // May be empty when nothing was kept. That means no window at all, unlike an empty list in the
  // capability's permission, which means all of them.
  return out;
}

void Append(std::vector<JsonValue>* to, const std::vector<JsonValue>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// What one capability adds, gathered before any table is touched.
struct Staged {
  struct Entry {
    bool denied;
    std::string command_key;
    AllowedCommandEntry entry;
    // An index and not yet a reference, because references are fixed under the lock. Several
    // entries may hold the same index.
    std::optional<size_t> scope;  // index into `scopes`
  };
  std::vector<Entry> entries;
  std::vector<ScopeValues> scopes;
  std::vector<std::pair<std::string, GlobalScopeEntry>> global_scopes;
};

}  // namespace

CommandAuthority::CommandAuthority(PermissionCatalogue catalogue,
                                   AllowedCommandTable allowed,
                                   AllowedCommandTable denied,
                                   CommandScopeTable command_scopes,
                                   GlobalScopeTable global_scopes)
    : state_(std::make_unique<State>()) {
  state_->catalogue = std::move(catalogue);
  state_->allowed = std::move(allowed);
  state_->denied = std::move(denied);
  state_->command_scopes = std::move(command_scopes);
  state_->global_scopes = std::move(global_scopes);
  // The map is ordered, so its last key is the highest: with keys 0, 4 and 7 the next reference is
  // 8.
  if (!state_->command_scopes.empty())
    state_->next_scope_ref = state_->command_scopes.rbegin()->first + 1;
}

// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// delete it.
CommandAuthority::CommandAuthority(CommandAuthority&&) noexcept = default;
CommandAuthority& CommandAuthority::operator=(CommandAuthority&&) noexcept =
    default;
CommandAuthority::~CommandAuthority() = default;

const PermissionCatalogue& CommandAuthority::catalogue() const {
  return state_->catalogue;
}

CommandDecision CommandAuthority::Decide(std::string_view window_label,
                                         std::string_view webview_label,
                                         const PageOrigin& origin,
                                         std::string_view command_key) const {
  CommandDecision decision;
  // Held to the end of the call, so command entries and global scopes come from the same state of
  // the tables.
  std::lock_guard lock(state_->mutex);

  // Only the key is looked up. The origin and patterns stored with a denied entry are not
  // consulted, so a denial given for one window holds for every window and page.
  if (state_->denied.contains(command_key)) {
    decision.refusal = "command " + std::string(command_key) + " is denied";
    return decision;
  }
  auto it = state_->allowed.find(command_key);
  if (it == state_->allowed.end()) {
    decision.refusal = "command " + std::string(command_key) +
                       " is not allowed: no capability grants it";
    return decision;
  }
  // Goes on after the first match, since later entries may bring more scope values. Two
  // capabilities that allow the same command for this page give both their values, duplicates
  // included.
  for (const AllowedCommandEntry& entry : it->second) {
    if (!entry.origin.Matches(origin))
      continue;
    if (!AnyMatches(entry.webviews, webview_label) &&
        !AnyMatches(entry.windows, window_label)) {
      continue;
    }
    decision.allowed = true;
    if (entry.scope_ref) {
      auto scope = state_->command_scopes.find(*entry.scope_ref);
      if (scope != state_->command_scopes.end()) {
        Append(&decision.command_scope.allow, scope->second.allow);
        Append(&decision.command_scope.deny, scope->second.deny);
      }
    }
  }
  if (!decision.allowed) {
    decision.refusal = "command " + std::string(command_key) +
                       " is not allowed for window \"" +
                       std::string(window_label) + "\", web view \"" +
                       std::string(webview_label) + "\" and this page";
    return decision;
  }

  if (std::optional<CommandKeyParts> parts = ParseCommandKey(command_key)) {
    std::string plugin_key(parts->plugin_part);
    // A plugin part that the catalogue does not know is taken for a core plugin: window is then
    // looked up as core:window. The result must equal the plugin_key under which AddCapability
    // stores global scopes, or they would not be found.
    if (state_->catalogue.Find(plugin_key) == nullptr)
      plugin_key = "core:" + plugin_key;
    auto global = state_->global_scopes.find(plugin_key);
    if (global != state_->global_scopes.end()) {
      for (const GlobalScopeEntry& entry : global->second) {
        if (!entry.origin.Matches(origin))
          continue;
        if (!AnyMatches(entry.webviews, webview_label) &&
            !AnyMatches(entry.windows, window_label)) {
          continue;
        }
        Append(&decision.global_scope.allow, entry.scope.allow);
        Append(&decision.global_scope.deny, entry.scope.deny);
      }
    }
  }
  return decision;
}

bool CommandAuthority::AddCapability(const CapabilityDocument& capability,
                                     std::string* error) {
  auto fail = [&](std::string text) {
    if (error != nullptr)
      *error = "capability " + capability.identifier + ": " + text;
    return false;
  };
  // Comes before all other checks, so a capability for another platform succeeds even when its
  // patterns or permission names are wrong.
  if (!AppliesHere(capability.platforms))
    return true;

  std::string why;
  std::vector<GlobPattern> windows, webviews;
  if (!CompileGlobs(capability.windows, &windows, &why) ||
      !CompileGlobs(capability.webviews, &webviews, &why)) {
    return fail(why);
  }
  if (windows.empty() && webviews.empty())
    return fail("names no window or web view");

  // A capability that is local and also has remote URLs gets two origins, and each of its commands
  // is then stored twice, once per origin.
  std::vector<CommandOrigin> origins;
  if (capability.local)
    origins.push_back({CommandOrigin::kLocal, {}});
  if (!capability.remote_urls.empty()) {
    CommandOrigin remote{CommandOrigin::kRemote, {}};
    for (const std::string& url : capability.remote_urls) {
      std::optional<UrlPattern> pattern = UrlPattern::Compile(url, &why);
      if (!pattern)
        return fail(why);
      remote.urls.push_back(std::move(*pattern));
    }
    origins.push_back(std::move(remote));
  }
  if (origins.empty())
    return fail("applies to no page: neither local nor remote");

  // The catalogue never changes, so resolving needs no lock.
  Staged staged;
  for (const CapabilityPermission& permission : capability.permissions) {
    std::vector<ReachedPermission> reached;
    if (!state_->catalogue.Resolve(permission.identifier, &reached, &why))
      return fail(why);

    // The empty list has to be handled here, because NarrowWindows returns no window for it.
    std::vector<GlobPattern> entry_windows =
        permission.windows.empty() ? windows
                                   : NarrowWindows(windows, permission.windows);
    // Reached when the permission's own windows all lie outside the capability's. The permission
    // is then skipped without an error. If the capability names web views, they still carry it, as
    // narrowing leaves them alone.
    if (entry_windows.empty() && webviews.empty())
      continue;

    for (const ReachedPermission& r : reached) {
      const PermissionEntry& entry = *r.entry;
      if (entry.platforms && !AppliesHere(*entry.platforms))
        continue;
      // The catalogue's values come first, then the capability's. When one name reaches several
      // permissions, each of them gets the capability's values.
      ScopeValues scope;
      if (entry.scope_allow)
        Append(&scope.allow, *entry.scope_allow);
      if (entry.scope_deny)
        Append(&scope.deny, *entry.scope_deny);
      Append(&scope.allow, permission.allow);
      Append(&scope.deny, permission.deny);

      // A permission without commands carries scope values for every
      // command of the plugin, but only on the pages this capability names.
      if (entry.allowed_commands.empty() && entry.denied_commands.empty()) {
        if (scope.empty())
          continue;
        for (const CommandOrigin& origin : origins) {
          staged.global_scopes.emplace_back(
              r.plugin_key,
              GlobalScopeEntry{origin, entry_windows, webviews, scope});
        }
        continue;
      }
      std::optional<size_t> scope_index;
      // One scope serves all entries made from this permission: with two origins and three
      // commands, six entries carry the same index.
      if (!scope.empty()) {
        scope_index = staged.scopes.size();
        staged.scopes.push_back(std::move(scope));
      }
      for (const CommandOrigin& origin : origins) {
        auto add = [&](bool denied, const std::string& command) {
          staged.entries.push_back(
              {denied, CommandKey(r.plugin_key, command),
               AllowedCommandEntry{origin, entry_windows, webviews, {}},
               scope_index});
        };
        for (const std::string& command : entry.allowed_commands)
          add(false, command);
        for (const std::string& command : entry.denied_commands)
          add(true, command);
      }
    }
  }

  // No check that can report a failure comes after this point, so the merge runs to its end under
  // a single lock.
  std::lock_guard lock(state_->mutex);
  // Read under the lock, because two threads may be adding at once. With next_scope_ref at 5 and
  // two staged scopes, indexes 0 and 1 become references 5 and 6, and the next addition starts at
  // 7.
  const int first_ref = state_->next_scope_ref;
  for (size_t i = 0; i < staged.scopes.size(); ++i)
    state_->command_scopes[first_ref + static_cast<int>(i)] =
        std::move(staged.scopes[i]);
  state_->next_scope_ref = first_ref + static_cast<int>(staged.scopes.size());
  for (Staged::Entry& e : staged.entries) {
    if (e.scope)
      e.entry.scope_ref = first_ref + static_cast<int>(*e.scope);
    AllowedCommandTable& table = e.denied ? state_->denied : state_->allowed;
    // Appending keeps the order of addition, which is the order in which Decide collects scope
    // values.
    table[e.command_key].push_back(std::move(e.entry));
  }
  for (auto& [plugin_key, entry] : staged.global_scopes)
    state_->global_scopes[plugin_key].push_back(std::move(entry));
  return true;
}

bool CommandAuthority::AddCapabilityJson(std::string_view json_text,
                                         std::string* error) {
  std::optional<CapabilityDocument> capability =
      CapabilityDocument::FromJsonText(json_text, error);
  // When parsing fails, the && stops before the empty optional is read, and `error` stays as
  // FromJsonText left it.
  return capability && AddCapability(*capability, error);
}

CommandAuthority BuildBuiltinCommandAuthority() {
  return CommandAuthority(BuildPermissionCatalogue(),
                          BuildBuiltinAllowedCommandTable(), {}, {}, {});
}

}  // namespace tavelin::config
