// The framework's own page scripts: the page global with the command bridge
// and the event API, and the script that closes the global once the page
// start-up scripts have added their objects. Internal to the framework.
#pragma once

#include <string>

namespace webshell::internal {

// The name of the script-message channel the page global posts invokes to.
inline constexpr char kInvokeChannel[] = "__drummel_invoke";

struct PageGlobalParams {
  // Proves that a message comes from the top frame's page global: frames of
  // other origins cannot read it.
  std::string invoke_key;
  std::string window_label;
  std::string webview_label;
};

std::string BuildPageGlobalScript(const PageGlobalParams& params);
std::string BuildSealScript();
// The body run in the page (arguments k, e, p) that hands one event to the
// page global's listeners.
const char* EventDispatchBody();

}  // namespace webshell::internal
