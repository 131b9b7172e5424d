// The page-side API scripts of the plugins that offer one. Every page runs
// all of them at start; each defines one plain object of functions on the
// page global, and every function ends in an invocation of one of its
// plugin's command keys, which the command authority allows or refuses.
//
// What the scripts need from the page global:
//   invoke(commandKey, args) -> Promise of the command's answer; a refusal
//       rejects it with an Error whose message is the refusal;
//   transformCallback(fn, once) -> a number that native code uses to call
//       fn(payload) later (shortcut handlers, file watchers, download
//       progress, the log listener); a script asks for it only when a page
//       passes a callback;
//   unregisterCallback(id), when present, forgets such a callback.
// The operating-system plugin also places its fixed facts in the page as
// the object __WEBSHELL_OS__ (arch, eol, exe_extension, family, os_type,
// platform, version). Each script defines its object only once, frozen, as
// a property that is not writable, enumerable or configurable.
#pragma once

#include <span>
#include <string_view>

namespace tavelin::config {

// The name of the framework's page global, on which the scripts define
// their objects. A page without it runs the scripts without effect.
inline constexpr std::string_view kPageGlobalName = "__WEBSHELL__";

struct PluginPageScript {
  std::string_view plugin_key;
  // The property the script defines on the page global.
  std::string_view property;
  // The script, used unchanged.
  std::string_view text;
};

// The ten scripts, in plugin-key order.
std::span<const PluginPageScript> PluginPageScripts();

}  // namespace tavelin::config
