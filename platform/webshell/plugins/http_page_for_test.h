// A fixture for plugin tests driven from a real page: an App with one
// local scheme, the plugins' page scripts, an authorizer that allows every
// command with the scope values a test sets per command, and a helper that
// runs an asynchronous page expression. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/testing/main_loop.h"

namespace webshell::plugins::test {

inline base::json::JsonValue ParseJson(const std::string& text) {
  base::json::JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

// Every command the permission catalogue names for `plugin` has a handler.
inline void ExpectCatalogueCommandsRegistered(App& app,
                                              const std::string& plugin) {
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                   "/idl/permissions/manifests/" + plugin + ".json");
  ASSERT_TRUE(in) << plugin;
  std::stringstream text;
  text << in.rdbuf();
  const base::json::JsonValue commands = ParseJson(text.str())["commands"];
  ASSERT_GT(commands.Size(), 0u) << plugin;
  for (size_t i = 0; i < commands.Size(); ++i) {
    const std::string key = "plugin:" + plugin + "|" + commands[i].AsString();
    EXPECT_TRUE(app.commands().Has(key)) << key;
  }
}

// Allows every command; plugin commands carry the scope set for them.
class ScopedAuthorizer : public CommandAuthorizer {
 public:
  struct Scope {
    base::json::JsonValue allow;
    base::json::JsonValue deny;
  };
  AuthorizationDecision Authorize(
      const AuthorizationRequest& request) const override {
    AuthorizationDecision d = AuthorizationDecision::Allow();
    auto it = scopes.find(std::string(request.command));
    if (it != scopes.end()) {
      d.scope_allow = it->second.allow;
      d.scope_deny = it->second.deny;
    }
    return d;
  }
  std::map<std::string, Scope> scopes;
};

class PluginPageTest : public ::testing::Test {
 protected:
  // Loads the page scripts of `plugins` (shell/config/page_scripts/<p>.js).
  void StartApp(const std::vector<std::string>& plugins) {
    std::string error;
    AppOptions options;
    options.identifier = "com.example.http-plugins-test";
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
    for (const auto& plugin : plugins) {
      std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                       "/shell/config/page_scripts/" + plugin + ".js");
      ASSERT_TRUE(in) << plugin;
      std::stringstream text;
      text << in.rdbuf();
      app_->AddPageScript(text.str(), ScriptFrames::kTopFrame);
    }
    app_->AddPageLoadHandler([this](Window& w, const PageLoadEvent& e) {
      if (e.kind == PageLoadKind::kFinished)
        loaded_.push_back(w.label());
    });
  }
  void TearDown() override { app_.reset(); }

  // Sets the scope values every command of `plugin` is allowed with.
  void SetScope(const std::string& command, const std::string& allow_json,
                const std::string& deny_json = "null") {
    authorizer_->scopes[command] = {ParseJson(allow_json),
                                    ParseJson(deny_json)};
  }

  std::shared_ptr<Window> Open(const std::string& label) {
    std::string error;
    WindowOptions options;
    options.title = label;
    options.url = "plugtest://app/";
    options.size = {400, 300};
    auto window = app_->CreateWindow(label, options, &error);
    EXPECT_TRUE(window) << error;
    EXPECT_TRUE(testing::RunMainLoopUntil([&] {
      return std::count(loaded_.begin(), loaded_.end(), label) > 0;
    })) << label << " did not load";
    return window;
  }

  std::string Eval(Window& window, const std::string& expression) {
    bool done = false;
    std::string out;
    window.EvaluateScript(expression, [&](bool ok, const std::string& text) {
      done = true;
      out = ok ? text : "error: " + text;
    });
    EXPECT_TRUE(testing::RunMainLoopUntil([&] { return done; }));
    return out;
  }

  // Runs `expression` (a promise) in the page of `window`:
  // {"ok":true,"value":...} or {"ok":false,"error":"..."} as compact JSON.
  // In the page, `inv(command, args)` invokes a command.
  std::string Await(Window& window, const std::string& expression) {
    Eval(window,
         "window.__done = undefined; { const inv = (c, a) => " +
             std::string(kPageGlobalName) +
             ".invoke(c, a); Promise.resolve().then(() => (" + expression +
             ")).then((v) => { window.__done = {ok: true, value: v === "
             "undefined ? null : v}; }, (e) => { window.__done = {ok: false, "
             "error: String(e && e.message)}; }); } true");
    std::string text;
    EXPECT_TRUE(testing::RunMainLoopUntil([&] {
      text = Eval(window,
                  "window.__done === undefined ? null : "
                  "JSON.stringify(window.__done)");
      return text != "null";
    })) << "no answer for " << expression;
    if (text == "null")
      return "no answer";
    return ParseJson(ParseJson(text).AsString()).ToCompactString();
  }

  static std::string Ok(const std::string& value_json) {
    return R"({"ok":true,"value":)" + value_json + "}";
  }
  static std::string Err(const std::string& message) {
    return R"({"ok":false,"error":)" +
           base::json::JsonValue(message).ToCompactString() + "}";
  }

  std::unique_ptr<App> app_;
  std::shared_ptr<ScopedAuthorizer> authorizer_;
  std::vector<std::string> loaded_;
};

}  // namespace webshell::plugins::test
