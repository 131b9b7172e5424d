// Suppression of chosen browser defaults in the pages: key combinations
// (reload, find, print, view source, the inspector...) and pointer events
// (the context menu...). A page start-up script, in every frame, cancels a
// matching `keydown` or named pointer event; when the application asked for
// reports it then invokes "plugin:prevent-default|keyboard"
// {key, altKey, ctrlKey, metaKey, shiftKey} or "plugin:prevent-default|pointer"
// {event}. The suppression happens in the page whatever the authorizer
// decides about the reports.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace webshell {

class App;

struct PreventedKey {
  // KeyboardEvent.key, compared without case ("r", "F5", "Escape").
  std::string key;
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
};

struct PreventDefaultOptions {
  std::vector<PreventedKey> keys;
  // Event names: "contextmenu", "auxclick", "dragstart", ...
  std::vector<std::string> pointer_events;
  // Receives each report (the command's arguments) with the reporting web
  // view's label, on the main thread. Without it the pages report nothing.
  std::function<void(const std::string& webview_label,
                     const base::json::JsonValue& report)>
      on_report;
};

// The browser defaults a desktop application usually does without: reload
// (F5, Ctrl+R, Ctrl+Shift+R), find (Ctrl+F, Ctrl+G, F3), print (Ctrl+P),
// view source (Ctrl+U), downloads (Ctrl+J), the inspector (F12,
// Ctrl+Shift+I), caret browsing (F7) and the context menu.
PreventDefaultOptions DefaultPreventDefaultOptions();

// Adds the page script and the two report commands to `app` (main thread).
void RegisterPreventDefaultPlugin(App& app, PreventDefaultOptions options);

}  // namespace webshell
