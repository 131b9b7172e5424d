/*
 * Answers whether a page may run a command by passing the question to the command authority and
 * translating its decision. Authorize turns the request into a page origin, lets the authority
 * decide, and then either carries the refusal text back or packs the decision's scope values into
 * two JSON arrays. It keeps no state beyond the authority pointer.
 */
#include "config/shell_command_authorizer.h"

#include <string>
#include <vector>

namespace tavelin::config {
namespace {

// One JSON array of the values, or null when there are none.
base::json::JsonValue ScopeArray(
    const std::vector<base::json::JsonValue>& own,
    const std::vector<base::json::JsonValue>& plugin) {
  // Null tells the command that there are no scope values, which differs from an empty array.
  if (own.empty() && plugin.empty())
    return base::json::JsonValue();
  base::json::JsonValue array(base::json::kJsonArray);
  for (const auto& value : own)
    array.AddaJsonObject(value);
  for (const auto& value : plugin)
    array.AddaJsonObject(value);
  return array;
}

}  // namespace

ShellCommandAuthorizer::ShellCommandAuthorizer(
    const CommandAuthority* authority)
    : authority_(authority) {}

webshell::AuthorizationDecision ShellCommandAuthorizer::Authorize(
    const webshell::AuthorizationRequest& request) const {
  const PageOrigin origin = request.local
                                ? PageOrigin::Local(std::string(request.url))
                                : PageOrigin::Remote(std::string(request.url));
  const CommandDecision decision = authority_->Decide(
      request.window_label, request.webview_label, origin, request.command);
  // A refusal returns before any scope is built, so its scopes stay as Refuse left them.
  if (!decision.allowed)
    return webshell::AuthorizationDecision::Refuse(decision.refusal);
  webshell::AuthorizationDecision allowed =
      webshell::AuthorizationDecision::Allow();
  allowed.scope_allow =
      ScopeArray(decision.command_scope.allow, decision.global_scope.allow);
  allowed.scope_deny =
      ScopeArray(decision.command_scope.deny, decision.global_scope.deny);
  return allowed;
}

}  // namespace tavelin::config
