// Decides every plugin command that a page invokes, before its handler runs.
//
// For command key K invoked from window W, web view V, by a page of origin O:
//   1. if the denied table holds K, the call is refused, whatever the window;
//   2. otherwise, if the allowed table holds K, the entries whose origin
//      matches O and whose web-view patterns match V or window patterns match
//      W are selected; with at least one, the call is allowed and gets their
//      scope values and the plugin's global scope values granted to the same
//      page (origin O, web view V or window W); with none, it is refused;
//   3. otherwise the call is refused.
//
// Capabilities added at run time are resolved against the catalogue and only
// ever add entries. Decisions may come from any thread; an addition waits for
// running decisions and is seen whole or not at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/capability.h"
#include "config/permission_catalogue.h"

namespace tavelin::config {

struct CommandDecision {
  bool allowed = false;
  // Why the call was refused; the text the page's call fails with.
  std::string refusal;
  // Scope values of the entries that allowed the call, in table order.
  ScopeValues command_scope;
  // Scope values for every command of the command's plugin, from the
  // capabilities that name this page.
  ScopeValues global_scope;
};

class CommandAuthority {
 public:
  CommandAuthority(PermissionCatalogue catalogue,
                   AllowedCommandTable allowed,
                   AllowedCommandTable denied,
                   CommandScopeTable command_scopes,
                   GlobalScopeTable global_scopes);
  CommandAuthority(CommandAuthority&&) noexcept;
  CommandAuthority& operator=(CommandAuthority&&) noexcept;
  ~CommandAuthority();

  CommandDecision Decide(std::string_view window_label,
                         std::string_view webview_label,
                         const PageOrigin& origin,
                         std::string_view command_key) const;

  // Resolves every permission of `capability` and adds the resulting allowed
  // and denied entries and scope values. Fails, adding nothing, when a name
  // does not resolve or a window, web-view or URL pattern does not compile.
  // A capability for other platforms succeeds and adds nothing.
  bool AddCapability(const CapabilityDocument& capability, std::string* error);
  // The same for the capability's JSON text (see CapabilityDocument).
  bool AddCapabilityJson(std::string_view json_text, std::string* error);

  // Never changes after construction.
  const PermissionCatalogue& catalogue() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The authority of the shell's start: the catalogue and the built-in
// capability's tables (the denied, command-scope and global-scope tables are
// empty).
CommandAuthority BuildBuiltinCommandAuthority();

}  // namespace tavelin::config
