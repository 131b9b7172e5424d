// Native dialogs for pages: "plugin:dialog|<command>".
//   message {message, title?, kind?, okLabel?} -> null once closed
//   ask {message, title?, kind?, yesButtonLabel?, noButtonLabel?} -> bool
//   confirm {message, title?, kind?, okLabel?, cancelLabel?} -> bool
//   open {options: {title?, defaultPath?, filters?: [{name, extensions}],
//         multiple?, directory?, canCreateDirectories?}}
//     -> null when cancelled, else a path, or an array with `multiple`
//   save {options: {title?, defaultPath?, filters?, canCreateDirectories?}}
//     -> null when cancelled, else the path (overwriting asks first)
// `kind` is "info", "warning" or "error". Dialogs are modal to the invoking
// page's window and answer when the user responds; closing one counts as
// "no" / "cancel". File dialogs go through the desktop's own chooser where
// there is one.
#pragma once

namespace webshell {

class App;

// Registers the commands on `app` (main thread).
void RegisterDialogPlugin(App& app);

}  // namespace webshell
