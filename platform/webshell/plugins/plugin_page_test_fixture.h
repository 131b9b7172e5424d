// What the tests that drive commands from a real page share: one X server
// of the test process's own, script run in a page and its promises awaited
// with bounded waits, an authorizer whose grants carry the scope values a
// test sets per command, and a fixture with an App whose local scheme
// serves an empty page. Tests only.
//
// Answers of awaited promises are compact JSON: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, serialised in the page, which keeps the
// members' order.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/plugins/core_plugins.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"

namespace webshell::testing {

// Inline: one server per test executable, however many of its files
// include this.
inline const ::testing::Environment* const kPageTestDisplay =
    AddDisplayEnvironment();

inline base::json::JsonValue ParseJson(const std::string& text) {
  base::json::JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

// `relative` to the source tree.
inline std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every command the permission catalogue `manifest` (a file of
// idl/permissions/manifests, without ".json"; `plugin` when empty) names
// has a handler on `app` as "plugin:<plugin>|<command>". Answers how many
// commands were checked.
inline size_t ExpectCatalogueCommandsRegistered(App& app,
                                                const std::string& plugin,
                                                std::string manifest = "") {
  if (manifest.empty())
    manifest = plugin;
  const base::json::JsonValue catalogue = ParseJson(
      ReadSourceFile("idl/permissions/manifests/" + manifest + ".json"));
  const base::json::JsonValue& commands = catalogue["commands"];
  EXPECT_GT(commands.Size(), 0u) << manifest;
  for (size_t i = 0; i < commands.Size(); ++i) {
    const std::string key = "plugin:" + plugin + "|" + commands[i].AsString();
    EXPECT_TRUE(app.commands().Has(key)) << key;
  }
  return commands.Size();
}

// The value of `expression` in the page of `window` as JSON text, or
// "error: <message>" when it threw.
inline std::string EvalInPage(Window& window, const std::string& expression) {
  bool done = false;
  std::string out;
  window.EvaluateScript(expression, [&](bool ok, const std::string& text) {
    done = true;
    out = ok ? text : "error: " + text;
  });
  EXPECT_TRUE(RunMainLoopUntil([&] { return done; }));
  return out;
}

// Starts `expression` (page script giving a value or a promise) in the page
// of `window` and returns at once. In that script `inv(command, args)`
// invokes a command.
inline void StartInPage(Window& window, const std::string& expression) {
  EvalInPage(window,
             "window.__done = undefined; { const inv = (c, a) => " +
                 std::string(kPageGlobalName) +
                 ".invoke(c, a); Promise.resolve().then(() => (" + expression +
                 ")).then((v) => { window.__done = {ok: true, value: v === "
                 "undefined ? null : v}; }, (e) => { window.__done = {ok: "
                 "false, error: String(e && e.message !== undefined ? "
                 "e.message : e)}; }); } true");
}

// The answer of the last StartInPage, or "" while it is pending.
inline std::string SettledInPage(Window& window) {
  const std::string text = EvalInPage(window,
                                      "window.__done === undefined ? null : "
                                      "JSON.stringify(window.__done)");
  if (text == "null")
    return "";
  return ParseJson(ParseJson(text).AsString()).ToCompactString();
}

// StartInPage, then the answer; "no answer" when none came within the wait.
inline std::string AwaitInPage(Window& window, const std::string& expression) {
  StartInPage(window, expression);
  std::string answer;
  const bool settled = RunMainLoopUntil([&] {
    answer = SettledInPage(window);
    return !answer.empty();
  });
  EXPECT_TRUE(settled) << "no answer for " << expression;
  return settled ? answer : "no answer";
}

// Allows every command but those in `refused`, each with the scope values
// of `scopes[command]`, or of `scopes["*"]` when it has none.
class ScopedAuthorizer : public CommandAuthorizer {
 public:
  // JSON texts; "null" is a grant without any scope value.
  struct Scope {
    std::string allow = "null";
    std::string deny = "null";
  };

  AuthorizationDecision Authorize(
      const AuthorizationRequest& request) const override {
    std::string command(request.command);
    if (refused.count(command))
      return AuthorizationDecision::Refuse("not allowed: " + command);
    AuthorizationDecision d = AuthorizationDecision::Allow();
    auto it = scopes.find(command);
    if (it == scopes.end())
      it = scopes.find("*");
    if (it != scopes.end()) {
      d.scope_allow.ParseFromJson(it->second.allow, it->second.allow.size());
      d.scope_deny.ParseFromJson(it->second.deny, it->second.deny.size());
    }
    return d;
  }

  std::map<std::string, Scope> scopes;
  std::set<std::string> refused;
};

inline constexpr char kDefaultTestIdentifier[] = "com.example.plugins-test";

// One invoke of a table of cases and the answer it must give.
struct InvokeCase {
  std::string command;
  std::string args;
  std::string expected;
};

class PluginPageTest : public ::testing::Test {
 protected:
  // Creates app_. `page_scripts`: files of shell/config/page_scripts every
  // page runs. The core plugins are registered first when `core_plugins` is
  // set, their table landing in resources_.
  void StartApp(const std::vector<std::string>& page_scripts = {},
                const std::optional<CorePluginOptions>& core_plugins = {},
                const std::string& identifier = kDefaultTestIdentifier) {
    std::string error;
    AppOptions options;
    options.identifier = identifier;
    app_ = App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
    ASSERT_TRUE(app_->RegisterUriScheme(
        "plugtest", [](const SchemeRequest&, SchemeResponder responder) {
          SchemeResponse response;
          response.content_type = "text/html";
          response.body = "<!doctype html><html><body>plugins</body></html>";
          responder.Respond(std::move(response));
        }));
    authorizer_ = std::make_shared<ScopedAuthorizer>();
    app_->SetCommandAuthorizer(authorizer_);
    if (core_plugins)
      resources_ = RegisterCorePlugins(*app_, *core_plugins);
    for (const auto& file : page_scripts)
      AddShellPageScript(file);
    app_->AddPageLoadHandler([this](Window& w, const PageLoadEvent& e) {
      if (e.kind == PageLoadKind::kFinished)
        loaded_.push_back(w.label());
    });
  }
  void TearDown() override {
    // A menu a case left shown holds the display's keyboard and pointer:
    // the key presses of the cases after it would reach the menu instead.
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child && GTK_IS_MENU(child))
        gtk_menu_popdown(GTK_MENU(child));
    }
    g_list_free(windows);
    app_.reset();
  }

  // Adds the shell's page script `file` (of shell/config/page_scripts): the
  // page API that the commands must answer.
  void AddShellPageScript(const std::string& file) {
    const std::string text =
        ReadSourceFile("shell/config/page_scripts/" + file);
    ASSERT_FALSE(text.empty()) << file;
    app_->AddPageScript(text, ScriptFrames::kTopFrame);
  }

  // Grants `command` with these scope values (JSON texts).
  void SetScope(const std::string& command,
                const std::string& allow_json,
                const std::string& deny_json = "null") {
    ParseJson(allow_json);
    ParseJson(deny_json);
    authorizer_->scopes[command] = {allow_json, deny_json};
  }

  // Opens a window on the page of the local scheme and waits for it to load.
  std::shared_ptr<Window> Open(const std::string& label,
                               const std::string& webview_label = "") {
    std::string error;
    WindowOptions options;
    options.title = label;
    options.url = "plugtest://app/";
    options.webview_label = webview_label;
    options.size = {400, 300};
    auto window = app_->CreateWindow(label, options, &error);
    EXPECT_TRUE(window) << error;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return std::count(loaded_.begin(), loaded_.end(), label) > 0;
    })) << label
        << " did not load";
    return window;
  }

  std::string Eval(Window& window, const std::string& expression) {
    return EvalInPage(window, expression);
  }
  void Start(Window& window, const std::string& expression) {
    StartInPage(window, expression);
  }
  std::string Settled(Window& window) { return SettledInPage(window); }
  std::string Await(Window& window, const std::string& expression) {
    return AwaitInPage(window, expression);
  }

  // Invokes `command` with `args` (page script text) from the page.
  std::string Invoke(Window& window,
                     const std::string& command,
                     const std::string& args = "{}") {
    return Await(window, "inv(" + Quote(command) + ", " + args + ")");
  }

  // Invokes the `cases` in order from the page of `window`, each command
  // named `prefix` + InvokeCase::command.
  void ExpectAnswers(Window& window,
                     std::span<const InvokeCase> cases,
                     const std::string& prefix = "") {
    for (const InvokeCase& c : cases) {
      EXPECT_EQ(Invoke(window, prefix + c.command, c.args), c.expected)
          << c.command << " " << c.args;
    }
  }

  static std::string Ok(const std::string& value_json) {
    return R"({"ok":true,"value":)" + value_json + "}";
  }
  static std::string Err(const std::string& message) {
    return R"({"ok":false,"error":)" + Quote(message) + "}";
  }
  static std::string Quote(const std::string& text) {
    return base::json::JsonValue(text).ToCompactString();
  }

  std::unique_ptr<App> app_;
  std::shared_ptr<ScopedAuthorizer> authorizer_;
  // The core plugins' table when they were registered, for the plugins
  // under test to share.
  std::shared_ptr<plugins::ResourceTable> resources_;
  // Labels of the windows whose pages finished loading, in order.
  std::vector<std::string> loaded_;
};

}  // namespace webshell::testing
