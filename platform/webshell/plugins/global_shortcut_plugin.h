// System-wide keyboard shortcuts: "plugin:global-shortcut|<command>".
//   register {shortcuts: [text], handler: callback id}   (register_all too)
//   unregister {shortcuts: [text]}    unregister_all    is_registered
//   {shortcut} -> bool
// Each shortcut is grabbed on the X display with every combination of the
// Caps and Num lock modifiers, so it fires whatever the lock state. A
// shortcut another client holds rejects the whole register call, leaving
// nothing of it registered. On each press and release of a registered
// shortcut the page callback `handler` receives {shortcut, id, state}
// ("Pressed" / "Released"; `shortcut` the text as the page registered it).
//
// Shortcuts belong to the web view that registered them: another page
// cannot unregister them, unregister_all removes the calling page's own,
// and a page's shortcuts end when it loads a new document or its window is
// destroyed. Without an X display every command answers that the platform
// has none.
#pragma once

namespace webshell {

class App;

// Registers the commands on `app` (main thread).
void RegisterGlobalShortcutPlugin(App& app);

}  // namespace webshell
