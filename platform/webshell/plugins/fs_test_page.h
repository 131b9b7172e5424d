// A page in a real window that invokes plugin commands under a test
// authorizer whose grants carry chosen scopes, for the file-system and
// opener plugin tests. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/plugins/core_plugins.h"
#include "webshell/testing/main_loop.h"

namespace webshell::testing {

// Allows every plugin command but those in `refused`, each with the scope
// values of `scopes[command]`, or of `scopes["*"]` when it has none.
class ScopedAuthorizer : public CommandAuthorizer {
 public:
  // Both fields hold JSON text that Authorize parses for each request, so the default "null" puts
  // a JSON null in the decision, not an empty list.
  struct Scope {
    std::string allow = "null";
    std::string deny = "null";
  };

  // Refusals are checked first, so a command in `refused` fails even when it also has a scope. A
  // command's own entry replaces the "*" entry whole: with "*" allowing A and "x" denying B, "x"
  // gets a null allow and loses A.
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

  // Read afresh on each request, so a test can change scopes or refusals through `authorizer_`
  // between two invocations.
  std::map<std::string, Scope> scopes;
  std::set<std::string> refused;
};

// A parse failure is recorded against the test but does not stop it; the caller still gets a value
// back.
inline base::json::JsonValue ParseJson(const std::string& text) {
  base::json::JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

// `relative` is resolved against the source root compiled in as TAVELIN_SOURCE_DIR, so the result
// does not depend on the working directory.
inline std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A test calls StartApp once, registers the plugins under test on `app_`, then opens windows and
// drives them with Invoke or Await.
class PluginPageTest : public ::testing::Test {
 protected:
  static constexpr char kIdentifier[] = "com.example.fs-test";

  // `page_scripts`: source paths of page scripts every page runs.
  void StartApp(const std::vector<std::string>& page_scripts) {
    std::string error;
    AppOptions options;
    options.identifier = kIdentifier;
    app_ = App::Create(options, &error);
    // ASSERT_TRUE leaves only StartApp, not the test that called it.
    ASSERT_TRUE(app_) << error;
    ASSERT_TRUE(app_->RegisterUriScheme(
        "fstest", [](const SchemeRequest&, SchemeResponder responder) {
          SchemeResponse response;
          response.content_type = "text/html";
          response.body = "<!doctype html><html><body>fs</body></html>";
          responder.Respond(std::move(response));
        }));
    authorizer_ = std::make_shared<ScopedAuthorizer>();
    app_->SetCommandAuthorizer(authorizer_);
    CorePluginOptions core;
    core.app_name = "Fs Test";
    core.app_version = "1.0.0";
    resources_ = RegisterCorePlugins(*app_, core);
    for (const auto& path : page_scripts)
      app_->AddPageScript(ReadSourceFile(path), ScriptFrames::kTopFrame);
    // Open waits on the labels gathered here, so this must be in place before the first window is
    // made.
    app_->AddPageLoadHandler([this](Window& w, const PageLoadEvent& e) {
      if (e.kind == PageLoadKind::kFinished)
        loaded_.push_back(w.label());
    });
  }
  // The load handler holds `this` and writes to `loaded_`. Members are destroyed in reverse order,
  // which would take `loaded_` before `app_`, so the app is dropped here while the rest still
  // exists.
  void TearDown() override { app_.reset(); }

  // Returns once a finished load has been seen for `label`. Labels are never removed from
  // `loaded_`, so a second window under a used label would not be waited for.
  std::shared_ptr<Window> Open(const std::string& label) {
    std::string error;
    WindowOptions options;
    options.title = label;
    options.url = "fstest://app/";
    options.size = {300, 200};
    auto window = app_->CreateWindow(label, options, &error);
    EXPECT_TRUE(window) << error;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return std::count(loaded_.begin(), loaded_.end(), label) > 0;
    })) << label << " did not load";
    return window;
  }

  // Runs the main loop until the script has answered. The result is JSON text, so a string comes
  // back in quotes; a failed script gives "error: " and the message.
  std::string Eval(Window& window, const std::string& expression) {
    bool done = false;
    std::string out;
    window.EvaluateScript(expression, [&](bool ok, const std::string& text) {
      done = true;
      out = ok ? text : "error: " + text;
    });
    EXPECT_TRUE(RunMainLoopUntil([&] { return done; }));
    return out;
  }

  // Runs the async page function `body` (JavaScript text of an expression
  // giving a promise) and answers {"ok":true,"value":...} or
  // {"ok":false,"error":"..."} as compact JSON.
  std::string Await(Window& window, const std::string& promise) {
    // Clearing `__done` first keeps an earlier answer from being taken for this one. Calling the
    // expression inside `then` turns a synchronous throw into a rejection too, and the final
    // `true` gives Eval a plain value at once instead of the promise.
    Eval(window,
         "window.__done = undefined; Promise.resolve().then(() => " + promise +
             ").then((v) => { window.__done = {ok: true, value: v === "
             "undefined ? null : v}; }, (e) => { window.__done = {ok: false, "
             "error: String(e && e.message)}; }); true");
    std::string text;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      text = Eval(window,
                  "window.__done === undefined ? null : "
                  "JSON.stringify(window.__done)");
      return text != "null";
    })) << "no answer for " << promise;
    // Two parses, because Eval encodes the string that JSON.stringify already made:
    // "{\"ok\":true,\"value\":1}" in quotes becomes {"ok":true,"value":1}. Writing it out again
    // gives the compact form that Ok and Err are compared with.
    return ParseJson(ParseJson(text).AsString()).ToCompactString();
  }

  // The command is quoted here, but `args` is pasted in as JavaScript source, so it may be any
  // expression and not just JSON.
  std::string Invoke(Window& window, const std::string& command,
                     const std::string& args = "{}") {
    return Await(window, std::string(kPageGlobalName) + ".invoke(" +
                             base::json::JsonValue(command).ToCompactString() +
                             ", " + args + ")");
  }

  // `value_json` must already be compact JSON: Ok("3") for a number, Ok(Quote("a")) for a string,
  // Ok("null") for a command that returns nothing.
  static std::string Ok(const std::string& value_json) {
    return R"({"ok":true,"value":)" + value_json + "}";
  }
  // Takes the plain message and quotes it itself, unlike Ok.
  static std::string Err(const std::string& message) {
    return R"({"ok":false,"error":)" +
           base::json::JsonValue(message).ToCompactString() + "}";
  }
  static std::string Quote(const std::string& text) {
    return base::json::JsonValue(text).ToCompactString();
  }

  std::unique_ptr<App> app_;
  std::shared_ptr<ScopedAuthorizer> authorizer_;
  // The core plugins' table, for the plugins under test to share.
  std::shared_ptr<plugins::ResourceTable> resources_;
  std::vector<std::string> loaded_;
};

}  // namespace webshell::testing
