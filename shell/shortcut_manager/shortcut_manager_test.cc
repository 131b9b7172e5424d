/*
 * Drives set_shortcut and unset_shortcut inside a real application with two pages, against a
 * running X server. ShortcutPages builds the application and has its pages report the hot-key
 * events they hear back through a "seen" command, which files them under the window's label. The
 * tests then compare the answers as exact JSON text, press keys with xdotool and wait in the main
 * loop until the reports arrive. The shortcut state is process-wide, so each test body is run
 * through RunInChildProcess.
 */
#include "shortcut_manager/shortcut_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/app_handle.h"
#include "util/services_test_support.h"
#include "webshell/app.h"
#include "webshell/command_args.h"

// The X headers' macros clash with names above: they come last.
#include <X11/Xlib.h>

namespace tavelin::shortcut {
namespace {

using base::json::JsonValue;
using bridge::testing::RunInChildProcess;
using tavelin::testing::LogLines;
using webshell::testing::RunMainLoopUntil;

// A parse failure is recorded with the offending text but does not stop the test.
JsonValue Json(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
  return json;
}

// The answer's text, or "error: <message>".
std::string Text(const webshell::InvokeResult& result) {
  return result.ok() ? result.value().ToCompactString()
                     : "error: " + result.error();
}

// Builds the expected answer as text, so the order of the members (code, data, message) and the
// lack of spaces are part of what is compared.
std::string Record(int code, const std::string& record) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":)" + record +
         R"(,"message":""})";
}

// Lets the pages listen for events.
class AllowAll : public webshell::CommandAuthorizer {
 public:
  webshell::AuthorizationDecision Authorize(
      const webshell::AuthorizationRequest&) const override {
    return webshell::AuthorizationDecision::Allow();
  }
};

// An application whose pages record the hot-key events they receive.
class ShortcutPages {
 public:
  // The emit handle, the authorizer, the scheme and the "seen" command are all set up before a
  // window exists, since a page needs them as soon as its script runs.
  ShortcutPages() {
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.shortcuts";
    app_ = webshell::App::Create(options, &error);
    EXPECT_TRUE(app_) << error;
    util::set_emit_app_handle(app_.get());
    app_->SetCommandAuthorizer(std::make_shared<AllowAll>());
    app_->RegisterUriScheme("halvenor",
                            [](const webshell::SchemeRequest&,
                               webshell::SchemeResponder responder) {
                              webshell::SchemeResponse response;
                              response.content_type = "text/html";
                              response.body = R"html(<script>
            const shell = window.__WEBSHELL__;
            for (const name of ["bridge_api://tavelin_hotkey_pressed",
                                "bridge_api://tavelin_hotkey_released"]) {
              shell.event.listen(name, (e) => shell.invoke("seen",
                  {text: e.event + " " + JSON.stringify(e.payload)}))
                .then(() => shell.invoke("seen", {text: "listening"}));
            }
          </script>)html";
                              responder.Respond(std::move(response));
                            });
    app_->commands().Register(
        "seen", webshell::SyncCommand<std::string>(
                    {"text"},
                    [this](const webshell::Invocation& inv, std::string text) {
                      // Lines are kept per window, so a test can tell that an event reached both
                      // pages and not one page twice.
                      seen_[inv.window_label].push_back(text);
                      return webshell::InvokeResult::Ok();
                    }));
    // One page at a time: the web engine's script contexts of pages loading
    // together are released in a way the sanitizer's type check cannot
    // follow (the engine is built without type information).
    for (const char* label : {"main", "setting"}) {
      webshell::WindowOptions window;
      window.url = "halvenor://tavelin/index.html";
      window.size = {200, 100};
      EXPECT_TRUE(app_->CreateWindow(label, window, &error)) << error;
      // The script reports "listening" once for each of its two events, after the listener is in
      // place. Waiting for both means that no key press can come before a page is able to hear it.
      EXPECT_TRUE(
          RunMainLoopUntil([&] { return Count(label, "listening") == 2; }));
    }
  }

  webshell::App& app() { return *app_; }
  // Counts exact matches of the whole line, event name and payload together. A label with no
  // reports yet counts 0.
  size_t Count(const std::string& label, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : seen_[label])
      n += line == text;
    return n;
  }

 private:
  std::unique_ptr<webshell::App> app_;
  std::map<std::string, std::vector<std::string>> seen_;
};

// The rows share one application and run in order, so later rows depend on earlier ones: the
// repeat needs the first KeyY, Super needs Meta's KeyK, and the last row removes the KeyZ set
// above it. KeyY and F7 stay registered for the key presses that follow.
TEST(ShortcutManagerTest, AnswersTheirCodesAndPressesReachEveryPage) {
  RunInChildProcess([] {
    ShortcutPages pages;
    webshell::App& app = pages.app();
    const std::string ctrl_alt_y =
        R"({"modifier":9,"code":"KeyY","event_id":"event_id_9_KeyY"})";
    // `set` chooses between set_shortcut and unset_shortcut; `answer` is the full text expected
    // from Text.
    struct Case {
      const char* what;
      bool set;
      const char* args;
      std::string answer;
    } cases[] = {
        {"a new key", true, R"({"modifier":9,"code":"KeyY"})",
         Record(0, ctrl_alt_y)},
        {"the same again", true, R"({"modifier":9,"code":"KeyY"})",
         Record(2, ctrl_alt_y)},
        {"no modifiers", true, R"({"code":"KeyZ","modifier":"x"})",
         Record(
             0,
             R"({"modifier":0,"code":"KeyZ","event_id":"event_id_none_KeyZ"})")},
        {"bits above 13 cleared", true,
         R"({"modifier":16392,"code":"F7","event_id":"mine"})",
         Record(0, R"({"modifier":8,"code":"F7","event_id":"mine"})")},
        {"Meta and Super are one key", true, R"({"modifier":64,"code":"KeyK"})",
         Record(
             0,
             R"({"modifier":64,"code":"KeyK","event_id":"event_id_64_KeyK"})")},
        {"Super after Meta", true, R"({"modifier":8192,"code":"KeyK"})",
         Record(2, R"({"modifier":8192,"code":"KeyK",)"
                   R"("event_id":"event_id_8192_KeyK"})")},
        {"not a key name", true, R"({"code":"Key Y"})",
         "error: Invalid key code"},
        {"no code", true, R"({"modifier":1})", "error: Invalid key code"},
        {"unset what was never set", false, R"({"code":"KeyQ"})",
         Record(
             2,
             R"({"modifier":0,"code":"KeyQ","event_id":"event_id_none_KeyQ"})")},
        {"unset", false, R"({"code":"KeyZ"})",
         Record(
             0,
             R"({"modifier":0,"code":"KeyZ","event_id":"event_id_none_KeyZ"})")},
    };
    for (const Case& c : cases) {
      const JsonValue args = Json(c.args);
      EXPECT_EQ(Text(c.set ? set_shortcut(app, args) : unset_shortcut(args)),
                c.answer)
          << c.what;
    }

    // Control and Alt are 8 + 1, so this is the key registered with mask 9. The command must
    // succeed, or the wait below would have nothing to wait for.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+y"), 0);
    const std::string pressed =
        "bridge_api://tavelin_hotkey_pressed " + ctrl_alt_y;
    const std::string released =
        "bridge_api://tavelin_hotkey_released " + ctrl_alt_y;
    // Waits for the release, which follows the press; once it has reached both pages, the presses
    // can be counted without another wait. A count of exactly one also shows that an event is not
    // delivered twice.
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return pages.Count("main", released) == 1 &&
             pages.Count("setting", released) == 1;
    }));
    EXPECT_EQ(pages.Count("main", pressed), 1u);
    EXPECT_EQ(pages.Count("setting", pressed), 1u);

    // An unset key no longer reaches the pages.
    ASSERT_EQ(std::system("xdotool key z"), 0);
    // F7 is still registered and is pressed after z. It serves as a marker: when its release has
    // arrived, an event for the earlier z would have had its chance to arrive as well, so a count
    // of 0 below means something.
    ASSERT_EQ(std::system("xdotool key ctrl+F7"), 0);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return pages.Count("main", "bridge_api://tavelin_hotkey_released " +
                                     std::string(R"({"modifier":8,"code":"F7",)"
                                                 R"("event_id":"mine"})")) == 1;
    }));
    for (const auto& label : {"main", "setting"}) {
      EXPECT_EQ(pages.Count(label,
                            "bridge_api://tavelin_hotkey_pressed "
                            R"({"modifier":0,"code":"KeyZ",)"
                            R"("event_id":"event_id_none_KeyZ"})"),
                0u);
    }
  });
}

// Covers the answer for a key that another X client holds, then the same key once it is free, and
// last the start-up error. The error has to come last because it stays set for the rest of the
// process.
TEST(ShortcutManagerTest, KeyHeldByAnotherClientAnswersOne) {
  RunInChildProcess([] {
    ShortcutPages pages;
    // Another X client grabs Control+G first.
    Display* other = XOpenDisplay(nullptr);
    // A second connection counts as another client to the X server, even though it belongs to the
    // same process.
    ASSERT_TRUE(other);
    const int g = XKeysymToKeycode(other, XStringToKeysym("g"));
    // Checks that the embedded table and the running server agree on the key code of G; otherwise
    // the grab and the shortcut would be about different keys and there would be no conflict.
    ASSERT_EQ(static_cast<uint32_t>(g), x_key_code("KeyG").value());
    XGrabKey(other, g, ControlMask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. XSync makes the server handle the grab before set_shortcut tries the
    // same key over another connection.
    XSync(other, False);

    LogLines lines;
    // Mask 8 is Control, matching the ControlMask of the grab above, so the registration collides
    // and answers 1.
    EXPECT_EQ(
        Text(
            set_shortcut(pages.app(), Json(R"({"modifier":8,"code":"KeyG"})"))),
        Record(1,
               R"({"modifier":8,"code":"KeyG","event_id":"event_id_8_KeyG"})"));
    EXPECT_EQ(lines.With("Failed to register shortcut: ").size(), 1u);
    // Nothing was kept: once the other client lets go it can be set.
    XUngrabKey(other, g, ControlMask, DefaultRootWindow(other));
    // Closing the connection also sends the buffered ungrab, so the key is free when it is set
    // again.
    XCloseDisplay(other);
    EXPECT_EQ(
        Text(
            set_shortcut(pages.app(), Json(R"({"modifier":8,"code":"KeyG"})"))),
        Record(0,
               R"({"modifier":8,"code":"KeyG","event_id":"event_id_8_KeyG"})"));

    // A facility that did not start answers its error.
    set_shortcut_init_error("no display");
    // KeyH is a valid name and is not registered, so decoding succeeds and the stored error is
    // what decides the answer. It comes back as a failed call, not as a record with a code.
    EXPECT_EQ(Text(set_shortcut(pages.app(), Json(R"({"code":"KeyH"})"))),
              "error: Plugin initialization failed: no display");
  });
}

}  // namespace
}  // namespace tavelin::shortcut
