// The fixture of the desktop plugin tests: an App on the test process's own
// X server, a page of the application's own scheme in a real window, and
// invokes made from that page. The authorizer allows every command and
// hands the scope values a test sets, as the shell's authority would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"

namespace webshell::desk_test {

inline const ::testing::Environment* const kDisplay =
    testing::AddDisplayEnvironment();

class AllowAll : public CommandAuthorizer {
 public:
  AuthorizationDecision Authorize(const AuthorizationRequest&) const override {
    return AuthorizationDecision::Allow();
  }
};

inline base::json::JsonValue Parse(const std::string& text) {
  base::json::JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

class PluginPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    AppOptions options;
    options.identifier = "com.example.desk-test";
    app_ = App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
    ASSERT_TRUE(app_->RegisterUriScheme(
        "desktest", [](const SchemeRequest&, SchemeResponder responder) {
          SchemeResponse response;
          response.content_type = "text/html";
          response.body = "<!doctype html><html><body>desk</body></html>";
          responder.Respond(std::move(response));
        }));
    app_->SetCommandAuthorizer(std::make_shared<AllowAll>());
    app_->AddPageLoadHandler([this](Window& w, const PageLoadEvent& e) {
      if (e.kind == PageLoadKind::kFinished)
        loaded_.push_back(w.label());
    });
  }
  void TearDown() override { app_.reset(); }

  std::shared_ptr<Window> Open(const std::string& label) {
    std::string error;
    WindowOptions options;
    options.title = label;
    options.url = "desktest://app/";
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

  // Starts `promise_expression` (page script evaluating to a promise) and
  // returns at once; Settled() reads the outcome.
  void Start(Window& window, const std::string& promise_expression) {
    Eval(window,
         "window.__done = undefined; Promise.resolve().then(() => " +
             promise_expression +
             ").then((v) => { window.__done = {ok: true, value: v === "
             "undefined ? null : v}; }, (e) => { window.__done = {ok: false, "
             "error: String(e && e.message)}; }); true");
  }

  // The outcome of the last Start as compact JSON, or "" while pending.
  std::string Settled(Window& window) {
    std::string text = Eval(window,
                            "window.__done === undefined ? null : "
                            "JSON.stringify(window.__done)");
    if (text == "null")
      return "";
    return Parse(Parse(text).AsString()).ToCompactString();
  }

  std::string Await(Window& window, const std::string& promise_expression) {
    Start(window, promise_expression);
    std::string text;
    EXPECT_TRUE(testing::RunMainLoopUntil([&] {
      text = Settled(window);
      return !text.empty();
    })) << "no answer for " << promise_expression;
    return text;
  }

  // Invokes `command` with `args` (page script text) from the page:
  // {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  std::string Invoke(Window& window, const std::string& command,
                     const std::string& args = "{}") {
    return Await(window, std::string(kPageGlobalName) + ".invoke(" +
                             base::json::JsonValue(command).ToCompactString() +
                             ", " + args + ")");
  }

  static std::string Ok(const std::string& value_json) {
    return R"({"ok":true,"value":)" + value_json + "}";
  }
  static std::string Err(const std::string& message) {
    return R"({"ok":false,"error":)" +
           base::json::JsonValue(message).ToCompactString() + "}";
  }

  // Adds the shell's page script `file` of shell/config/page_scripts: the
  // page API that the commands must answer.
  void AddShellPageScript(const std::string& file) {
    std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                     "/shell/config/page_scripts/" + file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    app_->AddPageScript(text.str(), ScriptFrames::kTopFrame);
  }

  std::unique_ptr<App> app_;
  std::vector<std::string> loaded_;
};

}  // namespace webshell::desk_test
