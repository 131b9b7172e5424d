// The hook that decides, before it runs, every plugin command a page invokes.
//
// A plugin command is one whose key has the form "plugin:<plugin>|<command>".
// The application installs one authorizer (App::SetCommandAuthorizer); with
// none installed every plugin command is refused. The application's own
// commands (any other name) are not put to it.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace webshell {

// Who invokes what. The labels and the URL are the framework's own record of
// the page (the URL is the page's committed address), never taken from the
// message itself.
struct AuthorizationRequest {
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view url;
  // The page was served by one of the application's own URI schemes.
  bool local = false;
  std::string_view command;
};

struct AuthorizationDecision {
  bool allowed = false;
  // Shown to the page as the rejection of its invoke when refused.
  std::string refusal;
  // Scope values of the grants that allowed the command (JSON arrays, null
  // when none), handed to the command in its Invocation.
  base::json::JsonValue scope_allow;
  base::json::JsonValue scope_deny;

  static AuthorizationDecision Allow() {
    AuthorizationDecision d;
    d.allowed = true;
    return d;
  }
  static AuthorizationDecision Refuse(std::string message) {
    AuthorizationDecision d;
    d.refusal = std::move(message);
    return d;
  }
};

class CommandAuthorizer {
 public:
  virtual ~CommandAuthorizer() = default;
  // Called on the main thread, once per plugin-command invocation.
  virtual AuthorizationDecision Authorize(
      const AuthorizationRequest& request) const = 0;
};

}  // namespace webshell
