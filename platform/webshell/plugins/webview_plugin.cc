// core:webview — "plugin:webview|<command>". Every window hosts exactly one
// web view filling it, so a web view's geometry is its window's content
// area and its lifetime its window's.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/window_options_arg.h"

namespace webshell::plugins {
namespace {

using base::json::JsonValue;
using OptLabel = std::optional<std::string>;

constexpr std::string_view kPlugin = "plugin:webview|";

// A query of the target web view: {label?} -> f(window); a page's own web
// view by default, not its window's label.
template <typename F>
CommandHandler OnWebview(F f) {
  // The flag makes a call without a label act on the calling web view.
  return TargetQuery(std::move(f), /*default_to_webview=*/true);
}

}  // namespace

void RegisterWebviewPlugin(App& app) {
  CommandRegistry& r = app.commands();
  // Used only while this function runs, so holding `r` by reference is fine. The handlers outlive
  // the call: they must capture no local by reference, and reach the app through `inv.app`.
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, kPlugin, name, std::move(h));
  };

  add("get_all_webviews", SyncCommand<>({}, [](const Invocation& inv) {
        JsonValue out(base::json::kJsonArray);
        for (const auto& w : inv.app->Windows()) {
          // The list can hold windows that are no longer alive; only live ones are reported.
          if (!w->IsAlive())
            continue;
          JsonValue item(base::json::kJsonObject);
          // Both labels are given because the `webviewLabel` option lets a web view be named apart
          // from its window.
          item.SetJsonObject("label", JsonValue(w->webview_label()));
          item.SetJsonObject("windowLabel", JsonValue(w->label()));
          out.AddaJsonObject(std::move(item));
        }
        return InvokeResult::Ok(std::move(out));
      }));
  add("webview_position", OnWebview([](Window&) {
        // The web view starts at its window's content origin, so the answer is constant and the
        // window goes unused.
        return PositionJson({0, 0});
      }));
  add("webview_size",
      OnWebview([](Window& w) { return SizeJson(w.InnerSize()); }));
  // With one web view to a window, closing it means closing the window.
  add("webview_close", OnWebview([](Window& w) {
        w.Close();
        return JsonValue();
      }));
  add("set_webview_focus", OnWebview([](Window& w) {
        w.SetFocus();
        return JsonValue();
      }));
  add("set_webview_zoom",
      SyncCommand<OptLabel, double>(
          {"label", "value"},
          [](const Invocation& inv, OptLabel label, double factor) {
            std::string error;
            // The second argument keeps this command from using OnWebview, so the default is
            // repeated here: called from web view "main" without a label, the target is "main".
            // OptLabel gives both branches one type.
            auto window = TargetWindow(
                inv, label ? label : OptLabel(inv.webview_label), &error);
            if (!window)
              return InvokeResult::Error(error);
            // Negated so that NaN is refused along with 0 and -1.5: every comparison with NaN is
            // false, and `factor <= 0` would let it through.
            if (!(factor > 0))
              return InvokeResult::Error(
                  "invalid argument `value`: expected a positive zoom "
                  "factor");
            window->SetZoom(factor);
            return InvokeResult::Ok();
          }));
  add("set_webview_background_color",
      SyncCommand<OptLabel, std::optional<Color>>(
          {"label", "value"}, [](const Invocation& inv, OptLabel label,
                                 std::optional<Color> color) {
            std::string error;
            auto window = TargetWindow(
                inv, label ? label : OptLabel(inv.webview_label), &error);
            if (!window)
              return InvokeResult::Error(error);
            // An empty colour is handed on as it is, not refused.
            window->SetBackgroundColor(color);
            return InvokeResult::Ok();
          }));
  // Does nothing for windows made without developer tools.
  add("internal_toggle_devtools", OnWebview([](Window& w) {
        w.ToggleDevtools();
        return JsonValue();
      }));
  add("webview_show", OnWebview([](Window& w) {
        // Switches the web view inside the window; `plugin:window|show` acts on the window itself.
        w.SetWebviewVisible(true);
        return JsonValue();
      }));
  add("webview_hide", OnWebview([](Window& w) {
        w.SetWebviewVisible(false);
        return JsonValue();
      }));
  add("print", OnWebview([](Window& w) {
        w.Print();
        return JsonValue();
      }));
  // Answers once the data is gone. The answer may come after the window
  // has closed; the responder then goes nowhere.
  add("clear_all_browsing_data",
      AsyncCommand<>({}, [](const Invocation& inv, CommandResponder done) {
        std::string error;
        // The command takes no arguments, so a page can only clear through its own web view.
        auto window = TargetWindow(inv, inv.webview_label, &error);
        if (!window) {
          done.Reject(error);
          return;
        }
        // The callback runs after this handler may have returned, so it must own the responder.
        // Sharing it also lets the callback be copied without copying the responder. `done` is
        // moved from here on, which is why the missing window is rejected above.
        auto responder = std::make_shared<CommandResponder>(std::move(done));
        window->ClearBrowsingData([responder](bool ok) {
          if (ok)
            responder->Resolve();
          else
            responder->Reject("clearing the browsing data failed");
        });
      }));
  add("create_webview_window",
      SyncCommand<std::string, std::optional<WindowOptions>>(
          {"label", "options"}, [](const Invocation& inv, std::string label,
                                   std::optional<WindowOptions> options) {
            std::string error;
            // Without options the window opens with the defaults of WindowOptions.
            // `plugin:window|create` has the same body, so keep the two alike.
            if (!OpenPageWindow(inv, label, options.value_or(WindowOptions{}),
                                &error))
              return InvokeResult::Error(error);
            return InvokeResult::Ok();
          }));

  RegisterUnsupported(r, kPlugin,
                      {// One web view per window, filling it.
                       "create_webview", "reparent", "set_webview_position",
                       "set_webview_size"});
}

}  // namespace webshell::plugins
