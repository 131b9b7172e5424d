// Real key presses and clicks (XTest, through xdotool) at a page of a
// window with the shell's suppression: the page records, in its own
// listeners, which events arrived and whether their default was cancelled.
#include "startup/shortcut_suppression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"
#include "webshell/testing/page_eval.h"

namespace tavelin::startup {
namespace shortcut_suppression_test {
namespace {

const auto* const kDisplay = webshell::testing::AddDisplayEnvironment();

// No session bus or settings daemon of the desktop: a bus that the toolkit
// found on the test's display would end the process when the display goes.
const bool kNoDesktopServices = [] {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

using webshell::testing::RunMainLoopUntil;
constexpr auto Eval = webshell::testing::EvalInPage;

constexpr char kPage[] = R"(<!DOCTYPE html><html><body style="height:100vh">
<script>
window.seen = [];
window.addEventListener('keydown', (e) => {
  const mods = (e.ctrlKey ? 'Ctrl+' : '') + (e.shiftKey ? 'Shift+' : '') +
      (e.altKey ? 'Alt+' : '');
  window.seen.push(mods + e.key + '=' + e.defaultPrevented);
});
window.addEventListener('contextmenu', (e) => {
  window.seen.push('contextmenu=' + e.defaultPrevented);
});
</script></body></html>)";

TEST(ShortcutSuppressionTest, RealKeysAndClicksAtAPage) {
  std::string error;
  webshell::AppOptions app_options;
  app_options.identifier = "com.example.shellstartup";
  std::unique_ptr<webshell::App> app =
      webshell::App::Create(app_options, &error);
  ASSERT_TRUE(app) << error;
  app->RegisterUriScheme("testpage", [](const webshell::SchemeRequest&,
                                        webshell::SchemeResponder responder) {
    webshell::SchemeResponse response;
    response.content_type = "text/html";
    response.body = kPage;
    responder.Respond(std::move(response));
  });
  webshell::RegisterPreventDefaultPlugin(*app, default_shortcut_suppression());
  bool loaded = false;
  app->AddPageLoadHandler(
      [&](webshell::Window&, const webshell::PageLoadEvent& event) {
        loaded = loaded || event.kind == webshell::PageLoadKind::kFinished;
      });
  webshell::WindowOptions options;
  options.url = "testpage://page/index.html";
  auto window = app->CreateWindow("main", options, &error);
  ASSERT_TRUE(window) << error;
  ASSERT_TRUE(RunMainLoopUntil([&] { return loaded; }));
  ASSERT_TRUE(RunMainLoopUntil([&] { return window->NativeHandle() != 0; }));
  const std::string id = std::to_string(window->NativeHandle());

  struct Case {
    const char* keys;
    const char* seen;
  } cases[] = {
      {"ctrl+r", "Ctrl+r=true"},
      {"F5", "F5=true"},
      {"ctrl+p", "Ctrl+p=true"},
      {"ctrl+u", "Ctrl+u=true"},
      {"ctrl+shift+i", "Ctrl+Shift+I=false"},
      {"ctrl+a", "Ctrl+a=false"},
  };
  // The keys' own events; a modifier's keydown carries its own name.
  const std::string kCount =
      "String(window.seen.filter((s) => !/(Control|Shift|Alt)=/.test(s))"
      ".length)";
  int presses = 0;
  std::string expected = "[";
  for (const Case& c : cases) {
    const std::string command = "xdotool windowfocus --sync " + id +
                                " key --clearmodifiers " + c.keys +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Each press reaches the page before the next one.
    ++presses;
    RunMainLoopUntil(
        [&] {
          return Eval(*window, kCount) == "\"" + std::to_string(presses) + "\"";
        },
        5000);
    expected +=
        std::string(expected.size() > 1 ? "," : "") + "\"" + c.seen + "\"";
  }
  ASSERT_EQ(std::system(("xdotool mousemove --window " + id +
                         " 100 100 click 3 >/dev/null 2>&1")
                            .c_str()),
            0);
  expected += ",\"contextmenu=true\"]";

  const std::string script =
      "JSON.stringify(window.seen.filter((s) => !/(Control|Shift|Alt)=/"
      ".test(s)))";
  std::string seen;
  RunMainLoopUntil([&] {
    seen = Eval(*window, script);
    return seen.find("contextmenu") != std::string::npos;
  });
  base::json::JsonValue json;
  ASSERT_EQ(json.ParseFromJson(seen.data(), seen.size()), 0) << seen;
  EXPECT_EQ(json.AsString(), expected);
  // The page was not reloaded by any of the keys.
  EXPECT_NE(Eval(*window, "String(window.seen.length)"), "\"0\"");
}

}  // namespace
}  // namespace shortcut_suppression_test
}  // namespace tavelin::startup
