/*
 * Builds a new option set on each call, with one entry per key and modifier combination, for the
 * prevent-default plugin to register.
 */
#include "startup/shortcut_suppression.h"

namespace tavelin::startup {

webshell::PreventDefaultOptions default_shortcut_suppression() {
  webshell::PreventDefaultOptions options;
  // The flags are ctrl, then shift: key("Tab", false, true) appends Shift+Tab.
  auto key = [&](const char* name, bool ctrl, bool shift) {
    webshell::PreventedKey k;
    k.key = name;
    k.ctrl = ctrl;
    k.shift = shift;
    options.keys.push_back(k);
  };
  key("F3", false, false);
  key("f", true, false);
  key("g", true, false);
  key("g", true, true);
  key("F7", false, false);
  key("j", true, false);
  key("Tab", false, true);
  key("F5", false, false);
  key("F5", true, false);
  key("F5", false, true);
  key("r", true, false);
  key("r", true, true);
  key("u", true, false);
  key("o", true, false);
  key("p", true, false);
  key("p", true, true);
  // Assignment replaces any pointer events the options started with, whereas keys are appended.
  options.pointer_events = {"contextmenu"};
  return options;
}

}  // namespace tavelin::startup
