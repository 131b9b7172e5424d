// The framework's end-to-end cases' fixture: an app on an X server of the
// test process's own, serving a zip package of test pages, with an
// authorizer that records what pages ask for.
#pragma once

#include "webshell/app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file/file_zipper.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/app_internal.h"
#include "webshell/command_args.h"
#include "webshell/content_provider.h"
#include "webshell/plugins/plugin_page_test_fixture.h"
#include "webshell/testing/main_loop.h"

// Last: the X headers' macros would reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace webshell::app_test {

using base::json::JsonValue;
using testing::RunMainLoopUntil;

// Handed to the content scheme handler in SetUp. It limits the fixture pages to their own origin
// but permits inline scripts and styles.
inline constexpr char kCsp[] = "default-src 'self' 'unsafe-inline'";

// Owns its strings, so a test can read an entry after the request it came from is gone.
struct SeenRequest {
  std::string window_label;
  std::string webview_label;
  std::string url;
  bool local;
  std::string command;
};

// Allows the event plugin everywhere and "plugin:test|echo" on local pages
// (with a scope); refuses every other plugin command.
class TestAuthorizer : public CommandAuthorizer {
 public:
  // Records the request before deciding, so refused commands show up in `seen` too.
  AuthorizationDecision Authorize(
      const AuthorizationRequest& r) const override {
    seen.push_back({std::string(r.window_label), std::string(r.webview_label),
                    std::string(r.url), r.local, std::string(r.command)});
    // The prefix is 13 characters long, bar included. A shorter command yields a shorter substring
    // and simply doesn't match.
    if (r.command.substr(0, 13) == "plugin:event|")
      return AuthorizationDecision::Allow();
    // An exact match: the same command from a page that is not local falls through to the refusal
    // below.
    if (r.command == "plugin:test|echo" && r.local) {
      AuthorizationDecision d = AuthorizationDecision::Allow();
      d.scope_allow.AddaJsonObject(JsonValue("$APPDATA/**"));
      return d;
    }
    return AuthorizationDecision::Refuse("denied by test authority: " +
                                         std::string(r.command));
  }
  // Mutable because Authorize is const. Entries are only appended, so back() is the latest
  // request.
  mutable std::vector<SeenRequest> seen;
};

// Returns the path even when zipping fails. The failure is recorded here, and the caller finds out
// when it opens the package. A new fixture page must be added to this list to be served.
inline std::string MakeFixtureZip(const std::string& dir) {
  std::string page =
      std::string(TAVELIN_SOURCE_DIR) + "/tests/fixtures/webshell/page/";
  base::file::FileZipper::Request request;
  request.overwrite = true;
  request.zip_path = dir + "/content.pkg";
  request.files = {page + "index.html", page + "app.js", page + "style.css"};
  EXPECT_EQ(base::file::ZipFiles(request), 0);
  return request.zip_path;
}

class AppTest : public ::testing::Test {
 protected:
  // Opens no window, so a test can still add handlers and page scripts before its first page
  // loads. A failed ASSERT leaves at once, and gtest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    std::string error;
    AppOptions options;
    options.identifier = "com.example.webshell-test";
    app_ = App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
    auto provider = OpenZipContent(MakeFixtureZip(temp_.path()), &error);
    ASSERT_TRUE(provider) << error;
    // The handler takes over the provider. The host given here has to match the one in OpenPage's
    // default URL.
    ASSERT_TRUE(app_->RegisterUriScheme(
        "halvenor",
        MakeContentSchemeHandler(std::move(provider), {"tavelin", kCsp})));
    app_->SetCommandAuthorizer(authorizer_);
    app_->commands().Register(
        "greet", SyncCommand<std::string>(
                     {"name"}, [this](const Invocation&, std::string name) {
                       // Counts only calls that reach the handler; a refused one leaves it
                       // unchanged.
                       ++greet_calls_;
                       return InvokeResult::Ok(JsonValue("hello " + name));
                     }));
    app_->commands().Register("fail", SyncCommand<>({}, [](const Invocation&) {
                                return InvokeResult::Error("it went wrong");
                              }));
    app_->commands().Register(
        "plugin:test|echo",
        SyncCommand<std::string>(
            {"text"}, [](const Invocation& inv, std::string text) {
              JsonValue out(base::json::kJsonObject);
              out.SetJsonObject("text", JsonValue(text));
              // Sends the invocation's scope back to the page, where a test can compare it with
              // what the authorizer granted.
              out.SetJsonObject("scope", inv.scope_allow);
              out.SetJsonObject("window", JsonValue(inv.window_label));
              return InvokeResult::Ok(out);
            }));
    app_->AddPageLoadHandler([this](Window& w, const PageLoadEvent& e) {
      page_loads_.push_back({w.label(), e.kind, e.error});
    });
  }

  // Ends the app while the members its handlers reach through `this` still exist.
  void TearDown() override { app_.reset(); }

  // Returns null if the window can't be created; a load that times out is recorded as a failure,
  // yet the window is returned. The wait looks for one finished load under this label, so a label
  // that already loaded in the same test satisfies it at once.
  std::shared_ptr<Window> OpenPage(
      const std::string& label,
      const std::string& url = "halvenor://tavelin/") {
    std::string error;
    WindowOptions options;
    options.title = label;
    options.url = url;
    auto window = app_->CreateWindow(label, options, &error);
    EXPECT_TRUE(window) << error;
    if (!window)
      return nullptr;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return LoadCount(label, PageLoadKind::kFinished) > 0;
    })) << "page of "
        << label << " did not finish loading";
    return window;
  }

  // Counts since the test began, not since the last call: after a first load and a reload,
  // kFinished gives 2.
  int LoadCount(const std::string& label, PageLoadKind kind) const {
    int n = 0;
    for (const auto& l : page_loads_)
      n += l.label == label && l.kind == kind;
    return n;
  }

  // The JSON of the value of `expression` in the page.
  std::string Eval(Window& window, const std::string& expression) {
    // Strings come back with their JSON quotes, so `typeof window` gives "\"object\"", not
    // "object".
    return testing::EvalInPage(window, expression);
  }

  // Awaits the promise of `expression` in the page: {"ok":true,"value":...}
  // or {"ok":false,"error":"..."}.
  JsonValue Await(Window& window, const std::string& expression) {
    return testing::ParseJson(testing::AwaitInPage(window, expression));
  }

  struct PageLoad {
    std::string label;
    PageLoadKind kind;
    std::string error;
  };

  // Declared before the app, so the directory is removed after it.
  util::file::TempDirForTest temp_;
  std::unique_ptr<App> app_;
  // Shared with the app; this reference lets tests read `seen`.
  std::shared_ptr<TestAuthorizer> authorizer_ =
      std::make_shared<TestAuthorizer>();
  std::vector<PageLoad> page_loads_;
  int greet_calls_ = 0;
};

}  // namespace webshell::app_test
