// The web engine's own actions that the shell's pages do without: find
// (F3, Ctrl+F, Ctrl+G, Ctrl+Shift+G), caret browsing (F7), downloads
// (Ctrl+J), focus move (Shift+Tab), reload (F5, Ctrl+F5, Shift+F5, Ctrl+R,
// Ctrl+Shift+R), view source (Ctrl+U), open (Ctrl+O), print (Ctrl+P,
// Ctrl+Shift+P) and the context menu. The developer tools' Ctrl+Shift+I
// stays. Only the default action is cancelled: the pages' own listeners
// still receive the events.
#pragma once

#include "webshell/plugins/prevent_default_plugin.h"

namespace tavelin::startup {

webshell::PreventDefaultOptions default_shortcut_suppression();

}  // namespace tavelin::startup
