/*
 * Cancels chosen key combinations and pointer events inside the pages and passes word of them to
 * the application. The options are split at registration: the keys and event names are written
 * into a page script as JSON, while the report callback stays native, shared by two commands. The
 * script cancels the event itself and only then invokes a command, so suppression does not wait
 * for the native side. The commands can also be called by a page directly, so they check their
 * arguments on their own.
 */
#include "webshell/plugins/prevent_default_plugin.h"

#include <memory>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "webshell/app.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell {
namespace {

using base::json::JsonValue;

constexpr std::string_view kPlugin = "plugin:prevent-default|";

// Lowers ASCII letters only, whatever the locale. The script lowers the event's key before
// comparing, so the configured one must already be lower case: "F5" is stored as "f5".
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Builds the script around a JSON literal of the options. All four modifiers must be equal, so a
// "r" entry with only ctrl set ignores Ctrl+Alt+R. The first matching entry cancels, reports and
// ends the search, so duplicates give one report. The listeners sit on window in the capture
// phase, ahead of handlers on the page's elements.
std::string PageScript(const PreventDefaultOptions& options) {
  JsonValue config(base::json::kJsonObject);
  JsonValue keys(base::json::kJsonArray);
  for (const PreventedKey& k : options.keys) {
    JsonValue key(base::json::kJsonObject);
    key.SetJsonObject("key", JsonValue(Lower(k.key)));
    key.SetJsonObject("altKey", JsonValue(k.alt));
    key.SetJsonObject("ctrlKey", JsonValue(k.ctrl));
    key.SetJsonObject("metaKey", JsonValue(k.meta));
    key.SetJsonObject("shiftKey", JsonValue(k.shift));
    keys.AddaJsonObject(std::move(key));
  }
  JsonValue pointer(base::json::kJsonArray);
  // Event names keep their case, since DOM event types are case-sensitive.
  for (const std::string& name : options.pointer_events)
    pointer.AddaJsonObject(JsonValue(name));
  config.SetJsonObject("keys", std::move(keys));
  config.SetJsonObject("pointer", std::move(pointer));
  // Tells the script whether anyone listens; when false, it cancels events without invoking a
  // command.
  config.SetJsonObject("report",
                       JsonValue(static_cast<bool>(options.on_report)));
  return "(function () {\n"
         "  'use strict';\n"
         "  var config = " +
         config.ToCompactString() +
         ";\n"
         "  function report(command, args) {\n"
         "    var page = globalThis.__WEBSHELL__;\n"
         "    if (!config.report || typeof page !== 'object' || page === null "
         "||\n"
         "        typeof page.invoke !== 'function') return;\n"
         "    page.invoke('plugin:prevent-default|' + command, args)\n"
         "        .catch(function () {});\n"
         "  }\n"
         "  var flags = ['altKey', 'ctrlKey', 'metaKey', 'shiftKey'];\n"
         "  window.addEventListener('keydown', function (e) {\n"
         "    var key = String(e.key).toLowerCase();\n"
         "    for (var i = 0; i < config.keys.length; ++i) {\n"
         "      var k = config.keys[i];\n"
         "      if (k.key !== key) continue;\n"
         "      if (!flags.every(function (f) { return !!e[f] === k[f]; })) "
         "continue;\n"
         "      e.preventDefault();\n"
         "      report('keyboard', { key: e.key, altKey: !!e.altKey, ctrlKey: "
         "!!e.ctrlKey,\n"
         "                           metaKey: !!e.metaKey, shiftKey: "
         "!!e.shiftKey });\n"
         "      return;\n"
         "    }\n"
         "  }, true);\n"
         "  config.pointer.forEach(function (name) {\n"
         "    window.addEventListener(name, function (e) {\n"
         "      e.preventDefault();\n"
         "      report('pointer', { event: name });\n"
         "    }, true);\n"
         "  });\n"
         "})();\n";
}

}  // namespace

PreventDefaultOptions DefaultPreventDefaultOptions() {
  PreventDefaultOptions o;
  // Modifiers not set here stay false, and false means "must not be held", not "ignored".
  auto ctrl = [](const char* key, bool shift = false) {
    PreventedKey k;
    k.key = key;
    k.ctrl = true;
    k.shift = shift;
    return k;
  };
  auto plain = [](const char* key) {
    PreventedKey k;
    k.key = key;
    return k;
  };
  // Ctrl+R and Ctrl+Shift+R need an entry each, because the modifiers are compared exactly.
  o.keys = {plain("F5"), ctrl("r"),    ctrl("r", true), ctrl("f"),
            ctrl("g"),   plain("F3"),  ctrl("p"),       ctrl("u"),
            ctrl("j"),   plain("F12"), ctrl("i", true), plain("F7")};
  o.pointer_events = {"contextmenu"};
  return o;
}

void RegisterPreventDefaultPlugin(App& app, PreventDefaultOptions options) {
  // The script has to be built before `on_report` is moved out below, as it records whether a
  // callback is set.
  app.AddPageScript(PageScript(options), ScriptFrames::kAllFrames);
  // Both handlers hold this one function through the shared pointer, so it lives as long as either
  // of them.
  auto on_report = std::make_shared<decltype(options.on_report)>(
      std::move(options.on_report));
  CommandRegistry& r = app.commands();
  plugins::Add(r, kPlugin, "keyboard",
               SyncCommand<std::string, bool, bool, bool, bool>(
                   {"key", "altKey", "ctrlKey", "metaKey", "shiftKey"},
                   [on_report](const Invocation& inv, std::string key, bool alt,
                               bool ctrl, bool meta, bool shift) {
                     // Limits the length in bytes, not characters; the name is not compared with
                     // the configured keys.
                     if (key.empty() || key.size() > 64)
                       return InvokeResult::Error(
                           "invalid argument `key`: expected a key name");
                     // The log line names the web view but leaves out the key that was pressed.
                     KLOG(7) << "page " << inv.webview_label
                             << " lost the default of a key combination";
                     // Calling an empty std::function would throw. Without a receiver the command
                     // still succeeds.
                     if (*on_report) {
                       JsonValue report(base::json::kJsonObject);
                       report.SetJsonObject("key", JsonValue(key));
                       report.SetJsonObject("altKey", JsonValue(alt));
                       report.SetJsonObject("ctrlKey", JsonValue(ctrl));
                       report.SetJsonObject("metaKey", JsonValue(meta));
                       report.SetJsonObject("shiftKey", JsonValue(shift));
                       (*on_report)(inv.webview_label, report);
                     }
                     return InvokeResult::Ok();
                   }));
  plugins::Add(
      r, kPlugin, "pointer",
      SyncCommand<std::string>(
          {"event"}, [on_report](const Invocation& inv, std::string event) {
            // Same bound as for keys; a name that was never configured is accepted too.
            if (event.empty() || event.size() > 64)
              return InvokeResult::Error(
                  "invalid argument `event`: expected an event name");
            KLOG(7) << "page " << inv.webview_label
                    << " lost the default of a pointer event";
            if (*on_report) {
              JsonValue report(base::json::kJsonObject);
              report.SetJsonObject("event", JsonValue(event));
              (*on_report)(inv.webview_label, report);
            }
            return InvokeResult::Ok();
          }));
}

}  // namespace webshell
