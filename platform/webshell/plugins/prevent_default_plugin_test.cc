// Browser defaults suppressed in the page, and the reports that follow.
#include "webshell/plugins/prevent_default_plugin.h"

#include <memory>
#include <string>
#include <vector>

#include "webshell/plugins/os_plugin_test_fixture.h"

namespace webshell {
namespace {

using testing::RunMainLoopUntil;

// Helpers that dispatch synthetic events in a real page and read the outcome back as the text
// "true" or "false".
class PreventDefaultPluginTest : public testing::DesktopPluginTest {
 protected:
  // Dispatches `event_js` (an Event constructor call) at the page; answers
  // whether its default was prevented.
  std::string Prevented(Window& window,
                        const std::string& target,
                        const std::string& event_js) {
    // dispatchEvent returns false when a listener cancelled the event, so the negation yields
    // "true" for a prevented default.
    return Eval(window, "!" + target + ".dispatchEvent(" + event_js + ")");
  }
  // `init` is a JavaScript object literal merged over the defaults. Without cancelable,
  // preventDefault would have no effect and every case would read "false".
  static std::string Key(const std::string& init) {
    return "new KeyboardEvent('keydown', Object.assign({cancelable: true, "
           "bubbles: true}, " +
           init + "))";
  }
};

TEST_F(PreventDefaultPluginTest, ChosenDefaultsAreSuppressedAndReported) {
  std::vector<std::string> reports;
  PreventDefaultOptions options = DefaultPreventDefaultOptions();
  options.on_report = [&](const std::string& label,
                          const base::json::JsonValue& report) {
    reports.push_back(label + " " + report.ToCompactString());
  };
  // Registered before the page opens, because the suppression is a start-up script.
  RegisterPreventDefaultPlugin(*app_, std::move(options));
  auto main = Open("main");
  ASSERT_TRUE(main);

  struct Case {
    std::string event;
    const char* prevented;
  };
  // 'R' with Ctrl matches the "r" entry as case is ignored; a bare 'r' lacks Ctrl, and Ctrl+Alt+R
  // has a modifier too many.
  const Case cases[] = {
      {Key("{key: 'R', ctrlKey: true}"), "true"},
      {Key("{key: 'r', ctrlKey: true, shiftKey: true}"), "true"},
      {Key("{key: 'F5'}"), "true"},
      {Key("{key: 'r'}"), "false"},
      {Key("{key: 'r', ctrlKey: true, altKey: true}"), "false"},
      {Key("{key: 'a', ctrlKey: true}"), "false"},
      {"new MouseEvent('contextmenu', {cancelable: true, bubbles: true})",
       "true"},
      {"new MouseEvent('click', {cancelable: true, bubbles: true})", "false"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Prevented(*main, "document.body", c.event), c.prevented)
        << c.event;

  // One report for each "true" case, in dispatch order. The key is reported as the event had it,
  // so the first says "R" although it matched "r".
  const std::vector<std::string> expected = {
      R"(main {"key":"R","altKey":false,"ctrlKey":true,"metaKey":false,"shiftKey":false})",
      R"(main {"key":"r","altKey":false,"ctrlKey":true,"metaKey":false,"shiftKey":true})",
      R"(main {"key":"F5","altKey":false,"ctrlKey":false,"metaKey":false,"shiftKey":false})",
      R"(main {"event":"contextmenu"})",
  };
  // Reports travel through asynchronous invokes, so the main loop has to run before they can be
  // compared.
  EXPECT_TRUE(RunMainLoopUntil([&] { return reports.size() >= 4; }));
  EXPECT_EQ(reports, expected);
}

// Counts the invokes of the plugin's commands that reach the authorizer.
class CountingAuthorizer : public CommandAuthorizer {
 public:
  AuthorizationDecision Authorize(
      const AuthorizationRequest& request) const override {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (request.command.rfind("plugin:prevent-default|", 0) == 0)
      ++*count_;
    return AuthorizationDecision::Allow();
  }
  // Authorize is const, but the counter behind the pointer can still be incremented; the test
  // keeps its own reference to read it.
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

TEST_F(PreventDefaultPluginTest, WithoutAReceiverNothingIsReported) {
  auto authorizer = std::make_shared<CountingAuthorizer>();
  std::shared_ptr<int> invokes = authorizer->count_;
  app_->SetCommandAuthorizer(authorizer);
  // No keys and no `on_report`, so the script's report flag is false.
  PreventDefaultOptions options;
  options.pointer_events = {"auxclick"};
  RegisterPreventDefaultPlugin(*app_, std::move(options));
  auto main = Open("main");
  ASSERT_TRUE(main);
  // This event does not bubble, yet the window listener sees it, because the capture phase runs
  // for such events too.
  EXPECT_EQ(Prevented(*main, "document.body",
                      "new MouseEvent('auxclick', {cancelable: true})"),
            "true");
  // Only configured names are cancelled, and this set lacks the default "contextmenu".
  EXPECT_EQ(Prevented(*main, "document.body",
                      "new MouseEvent('contextmenu', {cancelable: true})"),
            "false");
  // The commands answer all the same when a page calls them itself; and
  // as invokes arrive in order, a report the page script had sent would
  // have been counted before this one.
  EXPECT_EQ(
      Invoke(*main, "plugin:prevent-default|pointer", "{event: 'auxclick'}"),
      Ok("null"));
  // Checked before the keyboard invoke below, which could raise the count itself.
  EXPECT_EQ(*invokes, 1);
  // With only `key` given, the error names `altKey`, the first of the missing arguments in
  // declared order.
  EXPECT_EQ(Invoke(*main, "plugin:prevent-default|keyboard", "{key: 'x'}"),
            Err("missing argument `altKey` of command "
                "`plugin:prevent-default|keyboard`"));
}

}  // namespace
}  // namespace webshell
