/*
 * Tests the host and asset rules and the strict list parser directly, then the web service inside
 * a started runtime with a scripted API peer. The fixture replaces process-wide network and domain
 * settings and puts them back afterwards. Service cases cross to the main looper for each call,
 * and compliance cases script the peer's reply, start a check and wait for its answer.
 * Configuration cases store a value first and, for the domain lists, also announce the change.
 */
#include "kevda/services/web/web_biz_service.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/web/web_domain_rules.h"
#include "kevda/services/web/web_domain_settings.h"
#include "kevda/services/web/web_domain_settings_peer_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"

namespace kevda {
namespace {

// A plain pattern needs the whole host to be equal. A "*." pattern takes the bare domain and any
// depth below it, but only at a dot: a.b.d.com matches "*.d.com", xd.com does not. Patterns
// without a domain, such as "*" and "*.", match nothing. Upper case fails here because
// lower-casing is the URL parser's work.
TEST(WebDomainRulesTest, MatchDomainTable) {
  const struct {
    const char* host;
    const char* pattern;
    bool match;
  } cases[] = {
      {"d.com", "d.com", true},       {"a.d.com", "d.com", false},
      {"a.d.com", "*.d.com", true},   {"a.b.d.com", "*.d.com", true},
      {"d.com", "*.d.com", true},  // the bare domain
      {"xd.com", "*.d.com", false},   {"d.co", "*.d.com", false},
      {"a.xd.com", "*.d.com", false}, {"a.d.com.evil", "*.d.com", false},
      {"A.D.COM", "*.d.com", false},  // exact bytes
      {"d.com", "", false},           {"d.com", "*.", false},
      {"d.com", "*", false},          {"", "*.d.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " ~ " + c.pattern);
    EXPECT_EQ(web::MatchDomain(c.host, c.pattern), c.match);
  }
}

// What counts is whether the path ever climbs above the folder. "a/b/../c.html" goes down two
// levels and up one, so it stays inside; "a/../../etc/passwd" goes down one and up two. Dots
// behind "?" or "#" are not part of the path. Percent-encoding does not hide a "..", in either
// letter case, while a harmless escape such as %61 is accepted.
TEST(WebDomainRulesTest, BundledAssetsOnlyInsideTheAssetFolder) {
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"file:///android_asset/index.html", true},
      {"file:///android_asset/", true},
      {"file:///android_asset/a/b/../c.html?x=../..#../..", true},
      {"file:///android_asset/./a.html", true},
      {"file:///android_asset/%61.html", true},
      {"file:///android_asset/../etc/passwd", false},
      {"file:///android_asset/a/../../etc/passwd", false},
      {"file:///android_asset/..", false},
      {"file:///android_asset/%2e%2e/etc/passwd", false},
      {"file:///android_asset/%2E%2E/etc/passwd", false},
      {"file:///android_asset/.%2e/etc/passwd", false},
      {"file:///android_asset/a%2f..%2f..%2fetc%2fpasswd", false},
      {"file:///android_asset/%252e%252e/etc/passwd", false},
      {"file:///android_asset/..%5c..%5cetc", false},
      {"file:///android_asset/..\\..\\etc", false},
      {"file:///android_asset/a%00.html", false},
      {"file:///android_asset/a%7f.html", false},
      // A file system takes "//" as "/", so an empty segment is no level to
      // climb out of.
      {"file:///android_asset//a/../../etc/passwd", false},
      {"file:///android_asset//a%2f..%2f..%2fhome", false},
      {"file:///android_asset//x.html", true},
      {"file:///android_asset/../../../../../../../home/u/.ssh/id", false},
      {"file://host/android_asset/index.html", false},
      {"file:///android_asset", false},
      {"file:///android_assets/x.html", false},
      {"FILE:///android_asset/x.html", false},
      {"file:///tmp/android_asset/x.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(web::IsBundledAssetUrl(c.url), c.trusted);
  }
}

// The service falls back to these lists when the configuration gives none, so an empty one would
// leave it with no host to accept.
TEST(WebDomainSettingsTest, EmbeddedListsAreValidAndNotEmpty) {
  const WebDomainSettings settings = ReadWebDomainSettings();
  EXPECT_FALSE(settings.trusted_domains.empty());
  EXPECT_FALSE(settings.js_api_allowed_domains.empty());
}

// This parser is stricter than the reading of configured lists: both members must be there, no
// other may be, and one bad pattern rejects the whole document. An empty array is valid here, but
// a missing member is not.
TEST(WebDomainSettingsTest, DocumentsTakenWholeOrNotAtAll) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"trusted_domains": ["*.a.test", "b.test"],
           "js_api_allowed_domains": []})",
       true},
      {R"({"trusted_domains": []})", false},
      {R"({"trusted_domains": [], "js_api_allowed_domains": [],
           "other": []})",
       false},
      {R"({"trusted_domains": ["*."], "js_api_allowed_domains": []})", false},
      {R"({"trusted_domains": ["*"], "js_api_allowed_domains": []})", false},
      {R"({"trusted_domains": ["a b"], "js_api_allowed_domains": []})", false},
      {R"({"trusted_domains": [""], "js_api_allowed_domains": []})", false},
      {R"({"trusted_domains": [1], "js_api_allowed_domains": []})", false},
      {R"({"trusted_domains": "a.test", "js_api_allowed_domains": []})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto settings = ParseWebDomainSettings(c.text, &error);
    EXPECT_EQ(settings.has_value(), c.valid) << error;
    // The error text must be set exactly when the document is refused, so callers can rely on
    // either sign.
    EXPECT_EQ(error.empty(), c.valid);
  }
}

// One answer of the compliance callback. Check wraps it in an optional, so "no answer yet" stays
// distinct from an answer whose done is false.
struct Verdict {
  bool done = false;
  bool safe = false;
};

// A started runtime with the API peer as the production API host, built-in
// domain lists of the test and a signed-out account.
// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call and read it there, and read its answers
// once RunUntil saw them there.
class WebBizServiceTest : public test::ApiClientTest {
 protected:
  // Everything is set in the constructor, which GoogleTest runs before SetUp.
  WebBizServiceTest() : ApiClientTest() {
    utils::NetSettings net;
    net.production = {"a.test:" + std::to_string(peer_.port()), "web.test",
                      "lc.test", "q.test", ""};
    utils::SetNetSettingsForTest(net);
    WebDomainSettings web;
    // One wildcard pattern, one exact pattern and a JS-API host outside both, so an answer shows
    // which list it came from.
    web.trusted_domains = {"*.trusted.test", "exact.test"};
    web.js_api_allowed_domains = {"js.test"};
    WebDomainSettingsTestPeer::Set(web);
    startup_.app_version = "1.2.3.4";
  }
  ~WebBizServiceTest() override {
    // The saved value was taken by a member initializer, before the constructor body replaced the
    // settings. Both settings outlive the fixture object, so leaving them changed would affect
    // later cases.
    utils::SetNetSettingsForTest(saved_net_settings_);
    WebDomainSettingsTestPeer::Set(ReadWebDomainSettings());
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();

  // On the main looper only.
  WebBizService* service() {
    WebBizService* web = QueryWebBizService();
    // ASSERT can't be used in a function that returns a value, so a null service is only recorded
    // here. The cases that call the service therefore begin with an ASSERT of their own.
    EXPECT_NE(web, nullptr);
    return web;
  }

  // Setting the value alone changes nothing in the lists; the service rereads them when the key is
  // announced. Running the main looper afterwards lets that refresh finish before the case asks
  // anything.
  void SetDomainConfig(const std::string& json) {
    adapters_.config->Set("infra.webview.web_sdk_domain_allowed_list", json);
    adapters_.config->Fire("infra.webview.web_sdk_domain_allowed_list",
                           "infra.webview.web_sdk_domain_allowed_list");
    RunMain();
  }

  // Runs one compliance check to its answer.
  std::optional<Verdict> Check(const std::string& suffix,
                               const std::string& url = "https://x.test/") {
    std::optional<Verdict> verdict;
    // Starts as true so that the expectation below also fails if the task never ran.
    bool answered_inside = true;
    OnMain([&] {
      service()->CheckUrlCompliance(url, "trace-1", "agent-1", suffix,
                                    [&verdict](bool done, bool safe) {
                                      verdict = Verdict{done, safe};
                                    });
      // Read in the same looper task as the call, so a callback posted for later can't have run
      // yet. This holds the promise that the answer never comes inside the call, even for a
      // refused suffix.
      answered_inside = verdict.has_value();
    });
    EXPECT_FALSE(answered_inside) << "answered inside the call";
    // The condition is evaluated on the main looper, where the callback writes the verdict, so the
    // two can't race.
    EXPECT_TRUE(RunUntil([&] { return verdict.has_value(); }));
    return verdict;
  }
};

TEST_F(WebBizServiceTest, TrustAndJsApiAnswersOverUrlTricks) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  const struct {
    const char* url;
    bool trusted;
    bool js_api;
  } cases[] = {
      {"https://a.trusted.test/x", true, false},
      {"https://a.b.trusted.test:8443/x?y#z", true, false},
      {"https://trusted.test", true, false},
      {"https://A.Trusted.TEST/", true, false},  // host names are lower-cased
      {"http://exact.test/", true, false},
      {"https://js.test/page", false, true},
      {"https://xtrusted.test/", false, false},
      {"https://sub.exact.test/", false, false},
      {"https://a.trusted.test.evil.test/", false, false},
      {"https://a.trusted.test@evil.test/", false, false},
      {"https://user:pw@a.trusted.test/", true, false},
      {"https://evil.test\\@a.trusted.test/", false, false},
      {"https://evil.test\\.trusted.test/", false, false},
      {"https://evil.test#@a.trusted.test/", false, false},
      {"https://evil.test?.trusted.test", false, false},
      {"https://evil.test/.trusted.test", false, false},
      {"https://evil.test%2f.trusted.test/", false, false},
      {"https://evil.test%00.trusted.test/", false, false},
      {"https:///a.trusted.test", false, false},
      {"https://", false, false},
      {"HTTPS://a.trusted.test/", false, false},
      {"ftp://a.trusted.test/", false, false},
      {"javascript://a.trusted.test/%0aalert(1)", false, false},
      {"", false, false},
      {"file:///android_asset/index.html", true, true},
      {"file:///android_asset/../../home/u/.config", false, false},
      {"file:///android_asset/%2e%2e/%2e%2e/etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(FromMain([&] { return service()->IsTrustedDomain(c.url); }),
              c.trusted);
    EXPECT_EQ(FromMain([&] { return service()->IsJsApiAllowedDomain(c.url); }),
              c.js_api);
  }
}

// A list that is missing, empty or not an array is replaced by the built-in one without touching
// the other. The rows run on one service in order, so the last two also show that unusable text
// brings back the built-in lists instead of keeping those of an earlier row.
TEST_F(WebBizServiceTest, ConfiguredListsReplaceEachBuiltInListOnItsOwn) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  // Shows that the service subscribed under this key; without that the changes below would go
  // unnoticed.
  EXPECT_EQ(adapters_.config->ListenerOf(
                "infra.webview.web_sdk_domain_allowed_list") != nullptr,
            true);
  const struct {
    const char* config;
    bool cfg_trusted;      // https://cfg.test trusted
    bool builtin_trusted;  // https://exact.test trusted
    bool cfg_js;           // https://cfg-js.test may call the JS-API
    bool builtin_js;       // https://js.test may call the JS-API
  } cases[] = {
      {R"({"trusted_domains": ["cfg.test"],
           "js_api_allowed_domains": ["cfg-js.test"]})",
       true, false, true, false},
      {R"({"trusted_domains": ["cfg.test"]})", true, false, false, true},
      {R"({"js_api_allowed_domains": ["cfg-js.test"]})", false, true, true,
       false},
      {R"({"trusted_domains": [], "js_api_allowed_domains": "cfg-js.test"})",
       false, true, false, true},
      {"not json", false, true, false, true},
      {"", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    SetDomainConfig(c.config);
    EXPECT_EQ(FromMain([&] {
                return service()->IsTrustedDomain("https://cfg.test/");
              }),
              c.cfg_trusted);
    EXPECT_EQ(FromMain([&] {
                return service()->IsTrustedDomain("https://exact.test/");
              }),
              c.builtin_trusted);
    EXPECT_EQ(FromMain([&] {
                return service()->IsJsApiAllowedDomain("https://cfg-js.test/");
              }),
              c.cfg_js);
    EXPECT_EQ(FromMain([&] {
                return service()->IsJsApiAllowedDomain("https://js.test/");
              }),
              c.builtin_js);
  }
  // One line, from "not json" alone: an empty text is never parsed, and a member of the wrong type
  // is no parse error.
  EXPECT_EQ(log_.Count("[web_sdk] parse json failed. json_str = not json"), 1u);

  // Another key changing leaves the lists as they are.
  SetDomainConfig(R"({"trusted_domains": ["cfg.test"]})");
  // The stored value is emptied first, so a refresh set off by the wrong key would show: cfg.test
  // would lose its trust.
  adapters_.config->Set("infra.webview.web_sdk_domain_allowed_list", "");
  adapters_.config->Fire("infra.webview.web_sdk_domain_allowed_list",
                         "infra.webview.other");
  RunMain();
  EXPECT_TRUE(FromMain(
      [&] { return service()->IsTrustedDomain("https://cfg.test/"); }));
}

// The parameter goes behind an existing query and before the fragment: "?a=1#f" becomes
// "?a=1&app_lang=" with the tag, then "#f". An empty app_lang counts as none, so a second one
// follows it. An address that already names a language keeps it, and only a different language is
// logged.
TEST_F(WebBizServiceTest, LanguageParameterAddedOnceToHttpUrls) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  const std::string lang = utils::GetCurrentLanguageTag();
  ASSERT_FALSE(lang.empty());
  // Chosen to differ from the current tag, so the conflict row works whatever language the tests
  // run in.
  const std::string other = lang == "en-US" ? "de-DE" : "en-US";
  const struct {
    std::string url;
    std::string expected;
    bool logs_conflict;
  } cases[] = {
      {"https://h.test/p", "https://h.test/p?app_lang=" + lang, false},
      {"https://h.test/p?a=1#f", "https://h.test/p?a=1&app_lang=" + lang + "#f",
       false},
      {"https://h.test/p?app_lang=",
       "https://h.test/p?app_lang=&app_lang=" + lang, false},
      {"https://h.test/p?app_lang=" + lang, "https://h.test/p?app_lang=" + lang,
       false},
      {"https://h.test/p?app_lang=" + other,
       "https://h.test/p?app_lang=" + other, true},
      {"file:///android_asset/a.html", "file:///android_asset/a.html", false},
      {"Https://h.test/p", "Https://h.test/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The log grows from row to row, so each row compares the count before and after its own call.
    const size_t conflicts = log_.Count("app_lang already exists. url = ");
    EXPECT_EQ(
        FromMain([&] { return service()->AppendLanguageParamToUrl(c.url); }),
        c.expected);
    EXPECT_EQ(log_.Count("app_lang already exists. url = ") - conflicts,
              c.logs_conflict ? 1u : 0u);
  }
}

// Text, fractions, null and booleans are dropped while their integer neighbours stay. The value
// 4294967297 is 2^32 + 1, and cut to 32 bits it leaves 1.
TEST_F(WebBizServiceTest, TextZoomMapKeepsIntegerMembersOnly) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  using Zoom = std::unordered_map<std::string, int32_t>;
  // With nothing configured the map is empty, which looks the same as a configuration without
  // steps.
  EXPECT_EQ(FromMain([&] { return service()->GetTextZoomConfig(); }), Zoom());
  const struct {
    const char* conf;
    Zoom expected;
  } cases[] = {
      {R"({"textSizeZoom": {"map": {"small": 90, "large": 120}}})",
       {{"small", 90}, {"large", 120}}},
      {R"({"textSizeZoom": {"map": {"a": 1, "b": "2", "c": 1.5, "d": null,
                                     "e": true, "f": 4294967297}}})",
       {{"a", 1}, {"f", 1}}},
      {R"({"textSizeZoom": {"map": [1, 2]}})", {}},
      {R"({"textSizeZoom": {"map": null}})", {}},
      {R"({"textSizeZoom": {}})", {}},
      {R"({"other": 1})", {}},
      {"{broken", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    // No change is announced here: the zoom text is read at each request, so storing it is enough.
    adapters_.config->Set("webview_conf", c.conf);
    EXPECT_EQ(FromMain([&] { return service()->GetTextZoomConfig(); }),
              c.expected);
  }
}

// The whole string is compared, which fixes the order and the single spaces between the parts as
// well. The version comes from the fixture's start-up settings, and the language is asked for so
// that the case holds under any UI language.
TEST_F(WebBizServiceTest, UserAgentNamesVersionAndLanguage) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  EXPECT_EQ(
      FromMain([&] { return service()->ObtainUserAgent("Mozilla/5.0 (X11)"); }),
      "Mozilla/5.0 (X11) TaveLin/1.2.3.4 app_lang/" +
          utils::GetCurrentLanguageTag());
}

// The lookup gives null here, so code that uses this accessor has to allow for that.
TEST_F(WebBizServiceTest, NoUserInformationServiceIsRegistered) {
  EXPECT_TRUE(FromMain([] { return QueryUserInfoService() == nullptr; }));
}

// Only the boolean false directly in the body's is_safe makes an address unsafe. The text "false",
// the number 0, a missing member and one nested under "data" all leave it safe. An error status, a
// redirect or a body that is no JSON object means no check was made: done is false and safe is
// true, even where the reply said is_safe false.
TEST_F(WebBizServiceTest, ComplianceVerdictsFromThePeer) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  // A signed-out check sends no request, so the scripted replies would never be used without this.
  SignIn("u1", "tok-1");
  const struct {
    const char* reply;
    bool done;
    bool safe;
  } cases[] = {
      {R"({"body": {"is_safe": false}})", true, false},
      {R"({"body": {"is_safe": true, "code": 7}})", true, true},
      {R"({"body": {"is_safe": "false"}})", true, true},
      {R"({"body": {"is_safe": 0}})", true, true},
      {R"({"body": {}})", true, true},
      {R"({"body": {"data": {"is_safe": false}}})", true, true},
      {R"({"status": 500, "body": {"is_safe": false}})", false, true},
      {R"({"status": 302, "headers": {"Location": "/x"}, "body": {}})", false,
       true},
      {R"({"status": 401, "body": {"is_safe": false}})", false, true},
      {R"({"body": [false]})", false, true},
      {R"({"text": "is_safe: false"})", false, true},
      {R"({"text": ""})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    peer_.Script(std::string(R"({"/api/url/check/chat": )") + c.reply + "}");
    const auto verdict = Check("chat");
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->done, c.done);
    EXPECT_EQ(verdict->safe, c.safe);
  }

  // Drops the requests of the table above, so that exactly one is left to look at.
  peer_.ClearRequests();
  peer_.Script(R"({"/api/url/check/chat": {"body": {"is_safe": true}}})");
  // The quotes in the address would break the request body if they were not escaped.
  ASSERT_TRUE(Check("chat", "https://page.test/?q=\"x\"").has_value());
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].AsString(), "POST");
  base::json::JsonValue body;
  const std::string text = requests[0]["body"].AsString();
  // Parsing the body, instead of comparing its text, keeps the case independent of member order
  // and spacing.
  ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
  EXPECT_EQ(body["url_str"].AsString(), "https://page.test/?q=\"x\"");
  EXPECT_EQ(body["trace_id"].AsString(), "trace-1");
  EXPECT_EQ(body["agent_id"].AsString(), "agent-1");
  EXPECT_EQ(body["app_version"].AsString(), "1.2.3.4");
  // The type is checked on its own because the number 0 is expected, not the text "0".
  EXPECT_TRUE(body["instance_id"].IsInteger());
  EXPECT_EQ(body["instance_id"].AsInteger(), 0);
}

TEST_F(WebBizServiceTest, SuffixStaysOneSegmentUnderTheCheckPath) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  SignIn("u1", "tok-1");
  // Only the encoded path is scripted. Each slash of the suffix must arrive as %2F, which keeps
  // the dots inside one segment instead of letting them climb.
  peer_.Script(R"({"/api/url/check/a%2F..%2F..%2Fdevops": {"body": {}}})");
  const auto verdict = Check("a/../../devops");
  ASSERT_TRUE(verdict.has_value());
  // True only if the peer answered under the scripted path; the empty body is a valid reply.
  EXPECT_TRUE(verdict->done);
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].AsString(),
            "/api/url/check/a%2F..%2F..%2Fdevops");

  // Segments that would name the check path itself or its parent are not
  // sent at all.
  peer_.ClearRequests();
  // These have no slash to encode and would pass through encoding unchanged, so they are refused
  // before a request is made. The caller still gets an answer, in the form of a check that was not
  // done.
  for (const char* suffix : {"", ".", ".."}) {
    SCOPED_TRACE(suffix);
    const auto refused = Check(suffix);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->done);
    EXPECT_TRUE(refused->safe);
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(WebBizServiceTest, SignedOutOrStalledChecksAreNotDone) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  // The peer is ready to say false, so a safe value of true shows that its reply was not used.
  peer_.Script(R"({"/api/url/check/chat": {"body": {"is_safe": false}}})");
  auto verdict = Check("chat");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(verdict->done);
  EXPECT_TRUE(verdict->safe);
  // The check ended before anything was sent, not because the peer refused it.
  EXPECT_TRUE(peer_.Requests().empty());

  SignIn("u1", "tok-1");
  // Held back for 4000 ms, the reply comes after the check has given up, so the caller gets the
  // time-out answer and not the false inside it.
  peer_.Script(
      R"({"/api/url/check/chat": {"delay_ms": 4000, "body": {"is_safe": false}}})");
  verdict = Check("chat");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(verdict->done);
  EXPECT_TRUE(verdict->safe);
}

TEST_F(WebBizServiceTest, ChecksStillOutAtShutDownAreDropped) {
  ASSERT_TRUE(FromMain([&] { return service() != nullptr; }));
  SignIn("u1", "tok-1");
  // The delay keeps the request open while the runtime is shut down.
  peer_.Script(R"({"/api/url/check/chat": {"delay_ms": 500, "body": {}}})");
  bool answered = false;
  OnMain([&] {
    service()->CheckUrlCompliance("https://x.test/", "t", "a", "chat",
                                  [&answered](bool, bool) { answered = true; });
  });
  // Waits until the peer has the request, so shut-down meets one that is really under way and not
  // a task still in the queue.
  ASSERT_TRUE(RunUntil([&] { return !peer_.Requests().empty(); }));
  Runtime::ShutdownRuntime();
  // Gives a callback that was wrongly posted the chance to run; without this the expectation below
  // could pass too early.
  RunMain();
  EXPECT_FALSE(answered);
  // Leaves a started runtime behind, as the case found it.
  StartRuntime();
}

}  // namespace
}  // namespace kevda
