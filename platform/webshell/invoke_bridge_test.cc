// The invoke bridge as a hostile page meets it: real WebKitGTK windows on an
// X server of the test process's own, a local scheme of the App and pages
// of other origins, in the top frame and in frames of a local page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/test_time_factor.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/app.h"
#include "webshell/app_internal.h"
#include "webshell/command_args.h"
#include "webshell/page_script.h"
#include "webshell/plugins/plugin_page_test_fixture.h"
#include "webshell/testing/main_loop.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using testing::RunMainLoopUntil;

// Allows "plugin:test|echo" on local pages only, as the shell grants plugin
// commands to its own pages.
class LocalOnlyAuthorizer : public CommandAuthorizer {
 public:
  AuthorizationDecision Authorize(
      const AuthorizationRequest& r) const override {
    if (r.command == "plugin:test|echo" && r.local)
      return AuthorizationDecision::Allow();
    return AuthorizationDecision::Refuse("not allowed");
  }
};

// A page of another origin that reports what it managed to run to the page
// around it.
std::string ForeignFrameUrl(const std::string& script) {
  std::string html =
      "<!doctype html><script>const report = (name, p) => "
      "Promise.resolve().then(p).then((v) => parent.postMessage({name, "
      "result: 'ran: ' + JSON.stringify(v)}, '*'), (e) => "
      "parent.postMessage({name, result: 'failed: ' + e}, '*'));" +
      script + "</script>";
  std::string url = "data:text/html,";
  for (unsigned char c : html) {
    if (std::isalnum(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      url += escape;
    }
  }
  return url;
}

class InvokeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    AppOptions options;
    options.identifier = "com.example.webshell-bridge-test";
    app_ = App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
    // The application's own pages; no content policy, so that a page may
    // embed frames of other origins as a careless one would.
    ASSERT_TRUE(app_->RegisterUriScheme(
        "lokal", [](const SchemeRequest&, SchemeResponder responder) {
          SchemeResponse page;
          page.content_type = "text/html";
          page.body = "<!doctype html><title>local</title><p>local</p>";
          responder.Respond(std::move(page));
        }));
    app_->SetCommandAuthorizer(std::make_shared<LocalOnlyAuthorizer>());
    app_->commands().Register(
        "plugin:test|echo",
        SyncCommand<std::string>(
            {"text"}, [this](const Invocation& inv, std::string text) {
              echoed_.push_back(text + " at " + inv.url);
              return InvokeResult::Ok(JsonValue(text));
            }));
    app_->AddPageLoadHandler([this](Window&, const PageLoadEvent& e) {
      if (e.kind == PageLoadKind::kFinished)
        ++loads_;
    });
  }

  void TearDown() override { app_.reset(); }

  std::shared_ptr<Window> Open(const std::string& url) {
    std::string error;
    WindowOptions options;
    options.url = url;
    options.size = {400, 300};
    auto window = app_->CreateWindow("main", options, &error);
    EXPECT_TRUE(window) << error;
    EXPECT_TRUE(RunMainLoopUntil([&] { return loads_ > 0; }));
    return window;
  }

  void Navigate(Window& window, const std::string& url) {
    int before = loads_;
    window.Navigate(url);
    EXPECT_TRUE(RunMainLoopUntil([&] { return loads_ > before; }));
    EXPECT_EQ(window.Url(), url);
  }

  // Puts a frame of `url` into the page and waits for `count` reports of
  // it: name -> result.
  std::map<std::string, std::string> RunForeignFrame(Window& window,
                                                     const std::string& url,
                                                     size_t count) {
    testing::EvalInPage(
        window,
        "window.__reports = {}; window.addEventListener('message', (e) => { "
        "window.__reports[e.data.name] = e.data.result; }); "
        "const f = document.createElement('iframe'); f.src = " +
            JsonValue(url).ToCompactString() +
            "; document.body.appendChild(f); true");
    JsonValue reports;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      reports = testing::ParseJson(
          testing::EvalInPage(window, "JSON.stringify(window.__reports)"));
      reports = testing::ParseJson(reports.AsString());
      return reports.IsObject() && reports.Size() >= count;
    })) << "the frame did not report";
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : reports)
      out[name] = value.AsString();
    return out;
  }

  // Posts `message` to the invoke channel from the bridge's own script world
  // of the window's top frame, as only the bridge can: "ok: <answer>" or
  // "error: <refusal>".
  std::string PostFromBridgeWorld(Window& window, const std::string& message) {
    Window::Impl* w = internal::WindowAccess::Of(window);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "m",
                          g_variant_new_string(message.c_str()));
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
    struct Result {
      bool done = false;
      std::string text;
    } result;
    const std::string body = "return window.webkit.messageHandlers." +
                             std::string(internal::kInvokeChannel) +
                             ".postMessage(m).then((r) => 'ok: ' + r, (e) => "
                             "'error: ' + e.message);";
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, args, internal::kBridgeWorld, nullptr,
        nullptr,
        [](GObject* object, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(object), async, &error);
          if (value) {
            gchar* text = jsc_value_to_string(value);
            out->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            out->text =
                std::string("script failed: ") + (error ? error->message : "");
            g_clear_error(&error);
          }
          out->done = true;
        },
        &result);
    g_variant_unref(args);
    EXPECT_TRUE(RunMainLoopUntil([&] { return result.done; }));
    return result.text;
  }

  static std::string Message(const std::string& key,
                             const std::string& origin,
                             const std::string& text) {
    JsonValue m(base::json::kJsonObject);
    m.SetJsonObject("k", JsonValue(key));
    m.SetJsonObject("o", JsonValue(origin));
    JsonValue a(base::json::kJsonObject);
    a.SetJsonObject("text", JsonValue(text));
    JsonValue r(base::json::kJsonArray);
    r.AddaJsonObject(JsonValue(1));
    r.AddaJsonObject(JsonValue("plugin:test|echo"));
    r.AddaJsonObject(a);
    m.SetJsonObject("r", r);
    return m.ToCompactString();
  }

  // A message of the bridge of "lokal://app" with `request` as the page's
  // part.
  static std::string Request(const std::string& key,
                             const std::string& request) {
    return R"({"r":)" + request + R"(,"k":)" +
           JsonValue(key).ToCompactString() + R"(,"o":"lokal://app"})";
  }

  std::unique_ptr<App> app_;
  std::vector<std::string> echoed_;
  int loads_ = 0;
};

TEST_F(InvokeBridgeTest, KeyStolenByARemotePageRunsNothingFromAForeignFrame) {
  // A remote page shown top-level hooks everything an invoke might serialise
  // or post through, and invokes.
  auto window = Open("data:text/html,<!doctype html><p>remote</p>");
  ASSERT_TRUE(window);
  JsonValue steal =
      testing::ParseJson(testing::AwaitInPage(*window, R"JS((() => {
    window.__stolen = [];
    const keep = (v) => {
      if (v && typeof v === 'object' && typeof v.k === 'string')
        window.__stolen.push(v.k);
    };
    Object.defineProperty(Object.prototype, 'toJSON', {
      configurable: true,
      value: function () { keep(this); return this; }
    });
    const stringify = JSON.stringify;
    JSON.stringify = function (v) { keep(v); return stringify.apply(this, arguments); };
    const parse = JSON.parse;
    JSON.parse = function (t) { const v = parse.apply(this, arguments); keep(v); return v; };
    return inv('plugin:test|echo', {text: 'remote'}).catch(() => null)
        .then(() => ({stolen: window.__stolen,
                      channel: typeof (window.webkit && window.webkit.messageHandlers &&
                                       window.webkit.messageHandlers.__webshell_invoke)}));
  })())JS"));
  ASSERT_TRUE(steal["ok"].AsBoolean()) << steal.ToCompactString();
  EXPECT_EQ(steal["value"]["stolen"].Size(), 0u) << steal.ToCompactString();
  EXPECT_EQ(steal["value"]["channel"].AsString(), "undefined");
  std::string stolen = steal["value"]["stolen"].Size() > 0
                           ? steal["value"]["stolen"][0].AsString()
                           : "guess";

  // Later the same window shows a local page with a foreign frame in it,
  // which replays what was stolen.
  Navigate(*window, "lokal://app/");
  std::string replay =
      "report('replay', () => window.webkit.messageHandlers.__webshell_invoke"
      ".postMessage(JSON.stringify({k: " +
      JsonValue(stolen).ToCompactString() +
      ", o: 'lokal://app', r: ['plugin:test|echo', {text: 'replayed'}], c: "
      "'plugin:test|echo', a: {text: 'replayed'}})));";
  auto reports = RunForeignFrame(*window, ForeignFrameUrl(replay), 1);
  EXPECT_EQ(reports["replay"].rfind("failed: ", 0), 0u) << reports["replay"];
  EXPECT_TRUE(echoed_.empty()) << echoed_.front();

  // The local page itself still invokes.
  JsonValue own = testing::ParseJson(
      testing::AwaitInPage(*window, "inv('plugin:test|echo', {text: 'own'})"));
  EXPECT_EQ(own["value"].AsString(), "own") << own.ToCompactString();
}

TEST_F(InvokeBridgeTest, FramesOfOtherOriginsInALocalPageReachNoCommand) {
  auto window = Open("lokal://app/");
  ASSERT_TRUE(window);
  const char* attempts =
      "report('channel', () => window.webkit.messageHandlers.__webshell_invoke"
      "  .postMessage(JSON.stringify({c: 'plugin:test|echo', a: {text: "
      "'channel'}})));"
      "report('own_global', () => window.__WEBSHELL__.invoke("
      "  'plugin:test|echo', {text: 'own_global'}));"
      "report('parent_global', () => parent.__WEBSHELL__.invoke("
      "  'plugin:test|echo', {text: 'parent_global'}));"
      "report('parent_request', () => parent.dispatchEvent(new CustomEvent("
      "  '__webshell_invoke_request', {detail: JSON.stringify([1, "
      "  'plugin:test|echo', {text: 'parent_request'}])})));"
      "report('top_message', () => top.postMessage(JSON.stringify([1, "
      "  'plugin:test|echo', {text: 'top_message'}]), '*'));";
  auto reports = RunForeignFrame(*window, ForeignFrameUrl(attempts), 5);
  for (const char* name :
       {"channel", "own_global", "parent_global", "parent_request"}) {
    EXPECT_EQ(reports[name].rfind("failed: ", 0), 0u)
        << name << ": " << reports[name];
  }
  // A message to the top frame is the page's own to read; nothing invokes.
  testing::RunMainLoopFor(300);
  EXPECT_TRUE(echoed_.empty()) << echoed_.front();
}

TEST_F(InvokeBridgeTest, OnlyTheCommittedDocumentsKeyAndOriginOpenTheBridge) {
  auto window = Open("lokal://app/first");
  ASSERT_TRUE(window);
  Window::Impl* w = internal::WindowAccess::Of(*window);
  const std::string first_key = w->invoke_key;
  ASSERT_FALSE(first_key.empty());
  EXPECT_EQ(
      PostFromBridgeWorld(*window, Message(first_key, "lokal://app", "first")),
      "ok: [1,\"first\"]");

  Navigate(*window, "lokal://app/second");
  const std::string second_key = w->invoke_key;
  EXPECT_NE(second_key, first_key);
  struct Case {
    const char* name;
    std::string message;
    const char* answer;
  } cases[] = {
      {"previous document's key", Message(first_key, "lokal://app", "stale"),
       "error: invoke refused"},
      {"another origin", Message(second_key, "https://elsewhere.test", "x"),
       "error: invoke refused"},
      {"no origin",
       R"({"k":")" + second_key + R"(","r":[1,"plugin:test|echo",{}]})",
       "error: invoke refused"},
      {"no key", R"({"o":"lokal://app","r":[1,"plugin:test|echo",{}]})",
       "error: invoke refused"},
      {"not JSON", "{k:", "error: invoke refused"},
      {"current key and origin", Message(second_key, "lokal://app", "second"),
       "ok: [1,\"second\"]"},
      // The request's id comes back in the answer as the page's number; one
      // that could not is not read further.
      {"no id", Request(second_key, R"(["plugin:test|echo",{}])"),
       "error: malformed request"},
      {"negative id", Request(second_key, R"([-1,"plugin:test|echo",{}])"),
       "error: malformed request"},
      {"fractional id", Request(second_key, R"([1.5,"plugin:test|echo",{}])"),
       "error: malformed request"},
      {"id beyond a double's integers",
       Request(second_key, R"([9007199254740992,"plugin:test|echo",{}])"),
       "error: malformed request"},
      {"request not an array", Request(second_key, R"({"id":1})"),
       "error: malformed request"},
      {"largest id", Request(second_key, R"([9007199254740991,"x",[]])"),
       R"(ok: [9007199254740991,null,"arguments of x must be an object"])"},
      {"no command", Request(second_key, R"([2,"",{}])"),
       R"(ok: [2,null,"command name must be a non-empty string"])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PostFromBridgeWorld(*window, c.message), c.answer) << c.name;
  EXPECT_EQ(echoed_,
            (std::vector<std::string>{"first at lokal://app/first",
                                      "second at lokal://app/second"}));
}

TEST_F(InvokeBridgeTest, APageWhoseRequestIsRefusedHearsSo) {
  // As when a document's request crosses the next commit: the key it went
  // out with opens nothing, and the page's promise rejects rather than
  // waiting for ever.
  auto window = Open("lokal://app/");
  ASSERT_TRUE(window);
  internal::WindowAccess::Of(*window)->invoke_key = "a later document's key";
  EXPECT_EQ(
      testing::AwaitInPage(*window, "inv('plugin:test|echo', {text: 'x'})"),
      R"({"ok":false,"error":"invoke refused"})");
  EXPECT_TRUE(echoed_.empty());
}

TEST_F(InvokeBridgeTest, EveryKindOfPageReachesTheCommandRoad) {
  // The origin the bridge reports and the one recorded at commit agree for
  // each kind of page, so the authority decides, not the bridge.
  util::file::TempDirForTest temp;
  const std::string file_page = temp.path() + "/page.html";
  std::ofstream(file_page) << "<!doctype html><p>file</p>";
  struct Case {
    std::string url;
    const char* answer;
  } cases[] = {
      {"lokal://app/", R"({"ok":true,"value":"x"})"},
      {"lokal://app/deeper/page?query#part", R"({"ok":true,"value":"x"})"},
      {"data:text/html,<p>data</p>", R"({"ok":false,"error":"not allowed"})"},
      {"about:blank", R"({"ok":false,"error":"not allowed"})"},
      {"file://" + file_page, R"({"ok":false,"error":"not allowed"})"},
  };
  auto window = Open("about:blank");
  ASSERT_TRUE(window);
  for (const Case& c : cases) {
    int before = loads_;
    window->Navigate(c.url);
    ASSERT_TRUE(RunMainLoopUntil([&] { return loads_ > before; })) << c.url;
    EXPECT_EQ(
        testing::AwaitInPage(*window, "inv('plugin:test|echo', {text: 'x'})"),
        c.answer)
        << c.url;
  }
}

TEST_F(InvokeBridgeTest, InvokeMadeWhileAnotherIsOnItsWayIsAnswered) {
  auto window = Open("lokal://app/");
  ASSERT_TRUE(window);
  // A page listener of the requests invokes while one is being handed over.
  JsonValue r = testing::ParseJson(testing::AwaitInPage(*window, R"JS((() => {
    let inner;
    window.addEventListener('__webshell_invoke_request', () => {
      if (!inner) inner = inv('plugin:test|echo', {text: 'inner'});
    });
    return inv('plugin:test|echo', {text: 'outer'})
        .then(async (outer) => [outer, await inner]);
  })())JS"));
  EXPECT_EQ(r["value"].ToCompactString(), R"(["outer","inner"])")
      << r.ToCompactString();
}

// The peak resident size of this process in KiB, from the moment of the
// last ResetPeakResident.
int64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  }
  return 0;
}

void ResetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A page that sends an argument far beyond what a page of the application
// does hears so, alone: the shell does not take it in, and another window
// goes on calling, answered as before.
TEST_F(InvokeBridgeTest, AnOversizedRequestIsRefusedToItsPageAlone) {
  auto hostile = Open("lokal://app/hostile");
  ASSERT_TRUE(hostile);
  std::string error;
  WindowOptions options;
  options.url = "lokal://app/other";
  options.size = {400, 300};
  const int before = loads_;
  auto other = app_->CreateWindow("other", options, &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(RunMainLoopUntil([&] { return loads_ > before; }));

  // The other window calls without a pause, one call at a time, and keeps
  // the longest wait for an answer.
  testing::EvalInPage(*other, R"JS((() => {
    const calls = window.__calls = {answered: 0, failed: 0, worst: 0,
                                    stop: false};
    (async () => {
      while (!calls.stop) {
        const t = performance.now();
        try {
          await window.__WEBSHELL__.invoke('plugin:test|echo', {text: 'o'});
          ++calls.answered;
        } catch (e) {
          ++calls.failed;
        }
        calls.worst = Math.max(calls.worst, performance.now() - t);
      }
    })();
    return true;
  })())JS");
  auto calls = [&] {
    return testing::ParseJson(
        testing::ParseJson(
            testing::EvalInPage(*other, "JSON.stringify(window.__calls)"))
            .AsString());
  };
  ASSERT_TRUE(
      RunMainLoopUntil([&] { return calls()["answered"].AsInteger() > 0; }));

  ResetPeakResident();
  const int64_t peak_before = PeakResidentKiB();
  // Through the page global, and as a page that writes the request event
  // itself: 64 MiB of argument either way. What comes back is summed up in
  // the page, so that no answer crosses whole.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"page global",
       "inv('plugin:test|echo', {text: 'x'.repeat(64 << 20)}).then("
       "(v) => 'answered ' + v.length, (e) => 'refused: ' + e.message)"},
      {"request event", R"JS(new Promise((resolve) => {
         window.addEventListener('__webshell_invoke_reply', (e) => {
           const reply = JSON.parse(e.detail);
           if (reply[0] === 7)
             resolve(reply.length > 2 ? 'refused: ' + reply[2]
                                      : 'answered ' + reply[1].length);
         });
         window.dispatchEvent(new CustomEvent('__webshell_invoke_request', {
           detail: '[7,"plugin:test|echo",{"text":"' + 'x'.repeat(64 << 20) +
                   '"},null]'}));
       }))JS"},
  };
  for (const auto& c : cases) {
    JsonValue answer =
        testing::ParseJson(testing::AwaitInPage(*hostile, c.script));
    EXPECT_EQ(answer["value"].AsString(),
              std::string("refused: ") + internal::kInvokeTooLarge)
        << c.name;
  }
  // The refusal is the bridge's, in the page's process: the shell held
  // nothing of the 128 MiB sent.
  EXPECT_LT(PeakResidentKiB() - peak_before, 16 * 1024);
  size_t hostile_echoes = 0;
  for (const std::string& echo : echoed_)
    hostile_echoes += echo != "o at lokal://app/other";
  EXPECT_EQ(hostile_echoes, 0u);

  // The other window kept being answered, and soon.
  const int64_t answered = calls()["answered"].AsInteger();
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return calls()["answered"].AsInteger() > answered + 3; }));
  testing::EvalInPage(*other, "window.__calls.stop = true");
  JsonValue seen = calls();
  EXPECT_EQ(seen["failed"].AsInteger(), 0);
  EXPECT_LT(seen["worst"].AsReal(),
            1000.0 * base::threading::test::TestTimeFactor())
      << seen.ToCompactString();

  // An argument of a size a page does send still goes through.
  JsonValue large = testing::ParseJson(testing::AwaitInPage(
      *hostile,
      "inv('plugin:test|echo', {text: 'y'.repeat(1 << 20)}).then("
      "(v) => 'answered ' + v.length, (e) => 'refused: ' + e.message)"));
  EXPECT_EQ(large["value"].AsString(), "answered 1048576");
}

// A message that reached the shell past the bridge's bound, as from a web
// process that no longer runs the bridge as written, is not read: up to
// the bound it is, one byte beyond it is refused.
TEST_F(InvokeBridgeTest, AMessageBeyondTheBoundIsNotRead) {
  auto window = Open("lokal://app/");
  ASSERT_TRUE(window);
  const std::string key = internal::WindowAccess::Of(*window)->invoke_key;
  const std::string empty = Message(key, "lokal://app", "");
  const size_t room = internal::kMaxInvokeMessageBytes - empty.size();
  std::string text(room, 'z');
  const std::string at_bound =
      PostFromBridgeWorld(*window, Message(key, "lokal://app", text));
  // Only the answers' starts and sizes: a failure would print them whole.
  EXPECT_EQ(at_bound.substr(0, 12), "ok: [1,\"zzzz");
  EXPECT_EQ(at_bound.size(), room + std::string("ok: [1,\"\"]").size());
  text.push_back('z');
  const std::string beyond =
      PostFromBridgeWorld(*window, Message(key, "lokal://app", text));
  EXPECT_EQ(beyond.substr(0, 80),
            std::string("error: ") + internal::kInvokeTooLarge);
  EXPECT_EQ(echoed_.size(), 1u);
}

TEST(InvokeBridgeOriginTest, OriginsAreSpelledAsPagesSpellThem) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"lokal://app/index.html?x#y", "lokal://app"},
      {"HTTPS://Example.COM:443/a", "https://example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://user:pass@host.test/", "http://host.test"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"file:///home/user/page.html", "file://"},
      {"data:text/html,<p>x</p>", "null"},
      {"about:blank", "null"},
      {"", "null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::OriginOf(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace webshell
