// The framework's own page scripts: the page global with the command bridge
// and the event API, and the script that closes the global once the page
// start-up scripts have added their objects. Internal to the framework.
#pragma once

#include <string>

namespace webshell::internal {

// The name of the script-message channel the page global posts invokes to.
inline constexpr char kInvokeChannel[] = "__webshell_invoke";

struct PageGlobalParams {
  // Proves that a message comes from the top frame's page global: frames of
  // other origins cannot read it.
  std::string invoke_key;
  std::string window_label;
  std::string webview_label;
};

std::string BuildPageGlobalScript(const PageGlobalParams& params);
std::string BuildSealScript();
// The body run in the page (arguments k, e, p, ids: the key, the event name,
// the payload's JSON text and the JSON array of the listening callbacks)
// that hands one event to the page's listeners.
const char* EventDispatchBody();
// The body (arguments k, id, p) that calls one page callback with the
// payload.
const char* CallbackDispatchBody();

}  // namespace webshell::internal
