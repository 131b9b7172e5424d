// The page-side API scripts of the plugins that offer one. Every page runs
// all of them at start; each defines one plain object of functions on the
// page global, and every function ends in an invocation of one of its
// plugin's command keys, which the command authority allows or refuses.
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
