/*
 * Checks how a JSON settings document becomes a NetSettings value, and that a document with one
 * bad piece yields no settings at all. Tests start from one small valid document, replace a piece
 * of its text, parse the result and look at either the fields or the reason given for the refusal.
 * Several tables also run the build-time checker script on the same text and require it to agree
 * with the parser. The remaining tests read the repository's own document, the embedded copy, or a
 * file named by an environment variable.
 */
#include "kevda/util/net_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::utils {
namespace {

// An unreadable file yields an empty string here rather than an error. The parser refuses empty
// text as "not a JSON object", so callers must assert the parse before they look at fields.
// TAVELIN_SOURCE_DIR has to expand to a string literal, because it is joined to the path by
// literal concatenation.
std::string RepositoryDocument() {
  std::ifstream in(TAVELIN_SOURCE_DIR "/idl/network/net_settings.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The layout matters as much as the values: Edited searches this text literally, so changing
// spaces, line breaks or member order can break edits far below. Production names a web host and
// no backend, while test names a backend and no web host, which covers both forms of an
// environment. Optional members such as "probe_url" and "voice" are left out so that tests can
// insert them and also see the defaults.
constexpr char kValid[] = R"({
  "environments": {
    "production": {"api": "api.p.test", "web": "web.p.test",
                   "long_connection": "lc.p.test", "quic": "q.p.test"},
    "test": {"api": "api.t.test", "long_connection": "lc.t.test",
             "quic": "q.t.test", "backend": "192.0.2.7"},
    "pre_release": {"api": "api.r.test", "web": "web.r.test",
                    "long_connection": "lc.r.test", "quic": "q.r.test"}
  },
  "anycast": {"long_connection": ["192.0.2.1", "192.0.2.2"],
              "quic": ["2001:db8::1"], "api": []}
})";

// `kValid` with one piece of text replaced.
std::string Edited(const std::string& from, const std::string& to) {
  std::string text = kValid;
  // The first occurrence alone is replaced, so `from` must be long enough to hit the intended
  // place. For example, "\"api\": []" selects the anycast list and not one of the "api" hosts.
  const size_t at = text.find(from);
  // A non-fatal EXPECT is used because ASSERT needs a function returning void. When the text is
  // not found, the replace below gets npos as its position and throws std::out_of_range, so a
  // stale edit cannot pass as an unchanged document.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(NetSettingsTest, ReadsEveryField) {
  std::string error;
  auto settings = ParseNetSettings(kValid, &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->production.api, "api.p.test");
  EXPECT_EQ(settings->production.web, "web.p.test");
  // Members the document omits come back as empty strings and do not cause a refusal here, because
  // production has a web host and test has a backend.
  EXPECT_EQ(settings->production.backend, "");
  EXPECT_EQ(settings->test.web, "");
  EXPECT_EQ(settings->test.backend, "192.0.2.7");
  EXPECT_EQ(settings->pre_release.quic, "q.r.test");
  EXPECT_EQ(settings->anycast_long_connection,
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(settings->anycast_quic, (std::vector<std::string>{"2001:db8::1"}));
  EXPECT_TRUE(settings->anycast_api.empty());
  EXPECT_EQ(settings->probe_url, "");
  // A new top-level member is added by replacing the opening brace and the first key with a brace,
  // the new member and that same key. This call also passes a null `error`, which the parser has
  // to accept.
  auto probed = ParseNetSettings(
      Edited("{\n  \"environments\"",
             "{\"probe_url\": \"https://p.test/n\", \"environments\""),
      nullptr);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->probe_url, "https://p.test/n");
  // `settings` still holds the parse of the unedited document, so this and the two http_dns checks
  // further down cover the defaults, while `servers` and `http_dns` hold the edited ones.
  EXPECT_TRUE(settings->fail_over_servers.empty());
  // One entry for each accepted form: bare IPv4, IPv4 with a port, bracketed IPv6 with a port and
  // bare IPv6. Brackets are what separate an IPv6 address from its port. The entries are expected
  // back as the same text, in document order.
  auto servers = ParseNetSettings(
      Edited("{\n  \"environments\"",
             "{\"fail_over_servers\": [\"192.0.2.5\", \"192.0.2.6:8443\", "
             "\"[2001:db8::5]:443\", \"2001:db8::6\"], \"environments\""),
      &error);
  ASSERT_TRUE(servers) << error;
  EXPECT_TRUE(settings->http_dns_servers.empty());
  EXPECT_EQ(settings->http_dns_account_id, "");
  auto http_dns = ParseNetSettings(
      Edited("{\n  \"environments\"",
             "{\"http_dns\": {\"servers\": [\"192.0.2.8\", \"2001:db8::8\"], "
             "\"account_id\": \"Acct77\"}, \"environments\""),
      &error);
  ASSERT_TRUE(http_dns) << error;
  EXPECT_EQ(http_dns->http_dns_servers,
            (std::vector<std::string>{"192.0.2.8", "2001:db8::8"}));
  EXPECT_EQ(http_dns->http_dns_account_id, "Acct77");
  EXPECT_EQ(servers->fail_over_servers,
            (std::vector<std::string>{"192.0.2.5", "192.0.2.6:8443",
                                      "[2001:db8::5]:443", "2001:db8::6"}));
}

TEST(NetSettingsTest, HostLabelsMayBeLongOrHyphenatedInside) {
  // 63 characters is the longest label allowed in a host name; the refusal table below tries 64.
  // The second label, "p-1", has its hyphen inside, whereas a hyphen at either end of a label is
  // refused there.
  const std::string longest = std::string(63, 'a') + ".p-1.test";
  auto settings = ParseNetSettings(Edited("api.p.test", longest), nullptr);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->production.api, longest);
}

TEST(NetSettingsTest, AHostMayNameTheStandInServersPort) {
  auto settings =
      ParseNetSettings(Edited("api.p.test", "api.p.test:8443"), nullptr);
  ASSERT_TRUE(settings);
  // The port stays part of the host string and is not split off, so code that uses `api` has to
  // expect "host:port".
  EXPECT_EQ(settings->production.api, "api.p.test:8443");
}

TEST(NetSettingsTest, RefusesABadDocumentWhole) {
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {Edited("\"anycast\"", "\"anycats\""), "unknown member"},
      {Edited("\"api\": \"api.p.test\", ", ""), "environments.production.api"},
      {Edited("api.p.test", "api.p.test/evil"), "not a host name"},
      {Edited("api.p.test", "api p.test"), "not a host name"},
      {Edited("api.p.test", "api.p.test:0"), "not a host name"},
      {Edited("api.p.test", "api.p.test:65536"), "not a host name"},
      {Edited("api.p.test", "api.p.test:"), "not a host name"},
      {Edited("api.p.test", std::string(64, 'a') + ".p.test"),
       "not a host name"},
      {Edited("api.p.test", "api-.p.test"), "not a host name"},
      {Edited("api.p.test", "api.-p.test"), "not a host name"},
      {Edited("api.p.test", "api.p.test-"), "not a host name"},
      {Edited("api.p.test", "-api.p.test"), "not a host name"},
      {Edited("api.p.test", "api.p.test-:8443"), "not a host name"},
      {Edited("api.p.test", "api..p.test"), "not a host name"},
      {Edited("api.p.test", "api.p.test."), "not a host name"},
      {Edited("api.p.test", "api_x.p.test"), "not a host name"},
      {Edited("\"web.p.test\"", "7"), "not a string"},
      {Edited("192.0.2.7", "backend.t.test"), "not an IP address"},
      {Edited(", \"backend\": \"192.0.2.7\"", ""), "environments.test.backend"},
      {Edited("\"192.0.2.2\"", "\"192.0.2.300\""), "element 1"},
      {Edited("\"api\": []", "\"api\": \"192.0.2.1\""), "anycast.api"},
      {Edited("{\n  \"environments\"",
              "{\"probe_url\": \"http://p.test/x\", \"environments\""),
       "probe_url"},
      {Edited("{\n  \"environments\"", "{\"probe_url\": 5, \"environments\""),
       "probe_url"},
      {Edited("\"q.r.test\"", "\"q.r.test\", \"extra\": \"x.test\""),
       "unknown member \"extra\""},
      // The fail-over servers are reached by address, never by name.
      {Edited("{\n  \"environments\"",
              "{\"fail_over_servers\": [\"f.test\"], \"environments\""),
       "fail_over_servers: element 0"},
      {Edited("{\n  \"environments\"",
              "{\"fail_over_servers\": [\"192.0.2.5:0\"], \"environments\""),
       "fail_over_servers: element 0"},
      {Edited("{\n  \"environments\"",
              "{\"fail_over_servers\": [\"2001:db8::5:443x\"], "
              "\"environments\""),
       "fail_over_servers: element 0"},
      {Edited("{\n  \"environments\"",
              "{\"fail_over_servers\": \"192.0.2.5\", \"environments\""),
       "fail_over_servers: not an array"},
      // The HTTP DNS servers are queried by address; the account id goes
      // into every query's address; the key is never a setting here.
      {Edited("{\n  \"environments\"",
              "{\"http_dns\": {\"servers\": [\"d.test\"]}, \"environments\""),
       "http_dns.servers: element 0"},
      {Edited("{\n  \"environments\"",
              "{\"http_dns\": {\"account_id\": \"7&x=1\"}, \"environments\""),
       "http_dns.account_id"},
      {Edited("{\n  \"environments\"",
              "{\"http_dns\": {\"account_id\": 77}, \"environments\""),
       "http_dns.account_id"},
      {Edited("{\n  \"environments\"",
              "{\"http_dns\": {\"key\": \"k3y-4tst\"}, \"environments\""),
       "unknown member \"key\""},
      // The app ids are the product's own: a document cannot change them.
      {Edited("{\n  \"environments\"",
              "{\"lag_report\": {\"product_id\": \"0a1b\"}, \"environments\""),
       "unknown member \"product_id\""},
      {Edited("{\n  \"environments\"",
              "{\"lag_report\": {\"bundle_id\": \"a b\"}, \"environments\""),
       "lag_report.bundle_id"},
      {Edited("{\n  \"environments\"",
              "{\"lag_report\": {\"host\": \"l.test/x\"}, \"environments\""),
       "lag_report.host"},
      {Edited("{\n  \"environments\"",
              "{\"lag_report\": {\"id\": \"1\"}, \"environments\""),
       "unknown member \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop so that a message left by an earlier row cannot satisfy the check
    // of a later one.
    std::string error;
    EXPECT_FALSE(ParseNetSettings(c.text, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST(NetSettingsTest, ReadsTheLagReportAndKeepsItEmptyInTheRepository) {
  std::string error;
  auto settings = ParseNetSettings(
      Edited("{\n  \"environments\"",
             "{\"lag_report\": {\"host\": \"lag.test:8443\", "
             "\"bundle_id\": \"app.tavelin\", \"bundle_id_dev\": \"dev_x-1\"},"
             " \"environments\""),
      &error);
  ASSERT_TRUE(settings) << error;
  // A lag host may carry its port in the same string, unlike the analytics host, which has a
  // separate "port" member. The identifiers show that dots, underscores and hyphens are allowed;
  // the table above refuses one with a space.
  EXPECT_EQ(settings->lag_report.host, "lag.test:8443");
  EXPECT_EQ(settings->lag_report.bundle_id, "app.tavelin");
  EXPECT_EQ(settings->lag_report.bundle_id_dev, "dev_x-1");

  // No deployment's ids live in the tree: the embedded document sends none.
  auto repository = ParseNetSettings(RepositoryDocument(), &error);
  ASSERT_TRUE(repository) << error;
  EXPECT_EQ(repository->lag_report.host, "");
  EXPECT_EQ(repository->lag_report.bundle_id, "");
}

// The doubled backslashes leave the two characters \n in the JSON text, which the JSON parser
// turns into a line break. A raw line break inside a JSON string would make the document invalid.
constexpr char kPem[] =
    "-----BEGIN PUBLIC KEY-----\\nMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQ==\\n"
    "-----END PUBLIC KEY-----\\n";

// `kValid` with an "analytics" member.
std::string WithAnalytics(const std::string& member) {
  // `member` is pasted in as raw JSON and not quoted, so callers can also pass values of the wrong
  // type, such as "[]".
  return Edited("{\n  \"environments\"",
                "{\"analytics\": " + member + ", \"environments\"");
}

// Whether the build-time checker takes `text` as the parser does.
bool CheckerAccepts(const std::string& text) {
  util::file::TempDirForTest dir;
  const std::string in = dir.path() + "/in.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(in) << text;
  const std::string command =
      std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
      "/tools/net_settings/check_net_settings.py " + in + " " + dir.path() +
      "/out.json >/dev/null 2>&1";
  // Any result other than zero counts as a refusal, including a script that could not be started.
  // The tables that use this each hold at least one valid row, and that row fails if the script
  // does not run.
  return std::system(command.c_str()) == 0;
}

TEST(NetSettingsTest,
     ReadsTheAnalyticsCollectorAndKeepsItEmptyInTheRepository) {
  std::string error;
  auto settings = ParseNetSettings(
      WithAnalytics(std::string("{\"host\": \"collect.test\", \"port\": 9001, "
                                "\"public_key\": \"") +
                    kPem + "\"}"),
      &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->analytics.host, "collect.test");
  EXPECT_EQ(settings->analytics.port, 9001);
  // rfind with start position 0 can match only at the very beginning, so this tests for a prefix.
  // The prefix ends in a real line break, which shows that the JSON escape was decoded.
  EXPECT_EQ(
      settings->analytics.public_key.rfind("-----BEGIN PUBLIC KEY-----\n", 0),
      0u);
  // An empty "analytics" object and a missing one must both leave the struct's default port, 8081,
  // in place.
  auto defaults = ParseNetSettings(WithAnalytics("{}"), &error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_EQ(defaults->analytics.port, 8081);
  EXPECT_EQ(ParseNetSettings(kValid, &error)->analytics.port, 8081);

  // Nothing is sent from the repository's own document.
  auto repository = ParseNetSettings(RepositoryDocument(), &error);
  ASSERT_TRUE(repository) << error;
  EXPECT_EQ(repository->analytics.host, "");
  EXPECT_EQ(repository->analytics.public_key, "");
}

TEST(NetSettingsTest, RefusesABadAnalyticsMemberAsTheCheckerDoes) {
  const struct {
    std::string member;
    const char* why;  // null: valid
  } cases[] = {
      {"{\"host\": \"127.0.0.1\", \"port\": 1}", nullptr},
      {"{\"host\": \"\", \"public_key\": \"\"}", nullptr},
      {"[]", "analytics: not an object"},
      {"{\"host\": \"c.test:8081\"}", "analytics.host"},
      {"{\"host\": \"c test\"}", "analytics.host"},
      {"{\"host\": 5}", "analytics.host"},
      {"{\"port\": 0}", "analytics.port"},
      {"{\"port\": 65536}", "analytics.port"},
      {"{\"port\": \"8081\"}", "analytics.port"},
      {"{\"public_key\": \"MIGfMA0\"}", "analytics.public_key"},
      {"{\"public_key\": \"-----BEGIN PUBLIC KEY-----\\nab$d\\n"
       "-----END PUBLIC KEY-----\"}",
       "analytics.public_key"},
      {"{\"key\": \"x\"}", "unknown member \"key\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = WithAnalytics(c.member);
    std::string error;
    const bool parsed = ParseNetSettings(text, &error).has_value();
    EXPECT_EQ(parsed, c.why == nullptr);
    if (c.why) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    // The script is compared with the parser's answer, not with the table. If the build accepted a
    // document that the parser refuses, the library would embed it and then start with empty
    // settings.
    EXPECT_EQ(CheckerAccepts(text), parsed);
  }
}

TEST(NetSettingsTest, ReadsTheUpdateKeyAndOriginAsTheCheckerDoes) {
  // The repository's own key: a genuine minisign public-key file's Base64.
  std::string error;
  auto repository = ParseNetSettings(RepositoryDocument(), &error);
  ASSERT_TRUE(repository) << error;
  const std::string key = repository->update.public_key;
  // The first row below is built from this key and must be valid, so the test stops here if the
  // repository's document has none.
  ASSERT_FALSE(key.empty());
  auto with_update = [](const std::string& member) {
    return Edited("{\n  \"environments\"",
                  "{\"update\": " + member + ", \"environments\"");
  };
  // The origin may have a port but no path, and must use https. Keep the full, valid member as the
  // first row, since it is parsed again after the loop to check the values.
  const struct {
    std::string member;
    const char* why;  // null: valid
  } cases[] = {
      {"{\"public_key\": \"" + key +
           "\", \"web_service_origin\": \"https://web.test:8443\"}",
       nullptr},
      {"{}", nullptr},
      {"{\"public_key\": \"\", \"web_service_origin\": \"\"}", nullptr},
      {"[]", "update: not an object"},
      {"{\"public_key\": \"@@\"}", "update.public_key"},
      {"{\"public_key\": 5}", "update.public_key"},
      // Base64 of text that is no key file, of another algorithm's key and
      // of a key too short.
      {"{\"public_key\": \"aGVsbG8=\"}", "update.public_key"},
      {"{\"public_key\": "
       "\"dW50cnVzdGVkIGNvbW1lbnQ6IHgKV0hnQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ"
       "UFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK\"}",
       "update.public_key"},
      {"{\"public_key\": "
       "\"dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ"
       "UFBQUFBQUFBQUFBQT0K\"}",
       "update.public_key"},
      {"{\"web_service_origin\": \"http://web.test\"}",
       "update.web_service_origin"},
      {"{\"web_service_origin\": \"https://web.test/path\"}",
       "update.web_service_origin"},
      {"{\"origin\": \"x\"}", "unknown member \"origin\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = with_update(c.member);
    const auto settings = ParseNetSettings(text, &error);
    EXPECT_EQ(settings.has_value(), c.why == nullptr) << error;
    if (c.why) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_EQ(CheckerAccepts(text), settings.has_value());
  }
  auto full = ParseNetSettings(with_update(cases[0].member), &error);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->update.public_key, key);
  EXPECT_EQ(full->update.web_service_origin, "https://web.test:8443");
}

TEST(NetSettingsTest, EmbeddedDocumentIsTheRepositoryOne) {
  // ReadNetSettings looks at this variable first, so a value set in the shell that runs the tests
  // would otherwise decide the result.
  util::ScopedEnvForTest no_override("TAVELIN_NET_SETTINGS", nullptr);
  std::string error;
  auto expected = ParseNetSettings(RepositoryDocument(), &error);
  ASSERT_TRUE(expected) << error;
  // ReadNetSettings is called instead of GetNetSettings because the latter keeps its first answer
  // for the whole process, which another test may already have caused.
  const NetSettings read = ReadNetSettings();
  EXPECT_EQ(read.production.api, expected->production.api);
  EXPECT_EQ(read.test.backend, expected->test.backend);
  EXPECT_EQ(read.pre_release.long_connection,
            expected->pre_release.long_connection);
}

// A named file that is refused is never swapped for the embedded document:
// no servers at all (the start ends on the refusal).
TEST(NetSettingsTest, FileNamedByTheEnvironmentIsUsedOrGivesNoServers) {
  util::file::TempDirForTest temp;
  const std::string good = temp.Path("good.json");
  const std::string bad = temp.Path("bad.json");
  std::ofstream(good) << kValid;
  // Differs from the good file by a "/x" after one host name, which is enough to refuse the whole
  // document.
  std::ofstream(bad) << Edited("api.p.test", "api.p.test/x");
  {
    util::ScopedEnvForTest env("TAVELIN_NET_SETTINGS", good);
    EXPECT_EQ(ReadNetSettings().production.api, "api.p.test");
  }
  std::string embedded;
  {
    util::ScopedEnvForTest env("TAVELIN_NET_SETTINGS", nullptr);
    embedded = ReadNetSettings().production.api;
  }
  // Without this check the loop below would prove nothing: an empty host shows a refusal only if
  // falling back to the embedded document would have given a non-empty one.
  EXPECT_FALSE(embedded.empty());
  // Two kinds of failure must end the same way: a file that exists but is invalid, and a path
  // where no file was written.
  for (const std::string& path : {bad, temp.Path("missing.json")}) {
    util::ScopedEnvForTest env("TAVELIN_NET_SETTINGS", path);
    EXPECT_EQ(ReadNetSettings().production.api, "") << path;
  }
}

TEST(NetSettingsTest, ReadsTheVoiceEndpointsAsTheCheckerDoes) {
  auto with_voice = [](const std::string& member) {
    // Voice settings are written inside an environment, so the edit is anchored on the backend of
    // test, which occurs once in the document. That is why the expected errors start with
    // "environments.test.voice".
    return Edited("\"backend\": \"192.0.2.7\"",
                  "\"backend\": \"192.0.2.7\", \"voice\": " + member);
  };
  // Unlike the update origin, a voice URL may have a path, as "/session" in the first row shows.
  // Both URLs must be https when they are not empty. The first row has to stay the complete, valid
  // one, because the field checks after the loop parse it again.
  const struct {
    std::string member;
    const char* why;  // null: valid
  } cases[] = {
      {R"({"url": "https://v.t.test/session", "anycast": ["192.0.2.8"],
           "access_url": "https://a.t.test:8443", "access_anycast": []})",
       nullptr},
      {"{}", nullptr},
      {R"({"url": ""})", nullptr},
      {"[]", "environments.test.voice: not an object"},
      {R"({"url": "http://v.t.test/session"})", "environments.test.voice.url"},
      {R"({"access_url": "wss://a.t.test"})",
       "environments.test.voice.access_url"},
      {R"({"url": 7})", "environments.test.voice.url"},
      // The addresses travel joined by ',': IPv4 only.
      {R"({"anycast": ["2001:db8::1"]})", "voice.anycast: element 0"},
      {R"({"access_anycast": ["192.0.2.8", "v.t.test"]})",
       "voice.access_anycast: element 1"},
      {R"({"anycast": "192.0.2.8"})", "voice.anycast: not an array"},
      {R"({"urls": ""})", "unknown member \"urls\""},
  };
  std::string error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = with_voice(c.member);
    const auto settings = ParseNetSettings(text, &error);
    EXPECT_EQ(settings.has_value(), c.why == nullptr) << error;
    if (c.why) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_EQ(CheckerAccepts(text), settings.has_value());
  }
  auto full = ParseNetSettings(with_voice(cases[0].member), &error);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->voice.test.url, "https://v.t.test/session");
  EXPECT_EQ(full->voice.test.anycast, std::vector<std::string>{"192.0.2.8"});
  EXPECT_EQ(full->voice.test.access_url, "https://a.t.test:8443");
  EXPECT_TRUE(full->voice.test.access_anycast.empty());
  // Only test was given a "voice" member, so production must stay empty and not inherit its
  // values.
  EXPECT_TRUE(full->voice.production.url.empty());

  // The repository's document names both endpoints of every environment.
  auto repository = ParseNetSettings(RepositoryDocument(), &error);
  ASSERT_TRUE(repository) << error;
  const VoiceSettings& voice = repository->voice;
  for (const VoiceEndpoints* env :
       {&voice.production, &voice.test, &voice.pre_release}) {
    EXPECT_FALSE(env->url.empty());
    EXPECT_FALSE(env->access_url.empty());
  }
  // These counts are tied to the repository's document, so adding or removing one of these
  // addresses there means changing them here too.
  EXPECT_EQ(voice.production.anycast.size(), 2u);
  EXPECT_EQ(voice.production.access_anycast.size(), 2u);
  EXPECT_EQ(voice.pre_release.anycast.size(), 2u);
}

}  // namespace
}  // namespace kevda::utils

namespace kevda::utils {
namespace {

TEST(NetSettingsTest, RemoteConfigMembersAreOptionalAndCheckedAsByTheChecker) {
  const std::string key =
      "-----BEGIN PUBLIC KEY-----\\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK\\n"
      "-----END PUBLIC KEY-----\\n";
  // Two members share the name "remote_config": a string inside an environment, and a top-level
  // object with the key, its version and the app id. Rows on "quic" include production's closing
  // brace and put it back after the new string. Rows on "api" close the anycast object early and
  // leave the new object open, so the brace that used to end anycast now ends it. An origin with a
  // trailing slash is already refused, since "/" counts as a path.
  const struct {
    std::string from;
    std::string to;
    const char* why;  // null: valid
  } cases[] = {
      {"\"quic\": \"q.p.test\"}",
       "\"quic\": \"q.p.test\", \"remote_config\": \"https://rc.p.test:8443\"}",
       nullptr},
      {"\"quic\": \"q.p.test\"}",
       "\"quic\": \"q.p.test\", \"remote_config\": \"\"}", nullptr},
      {"\"quic\": \"q.p.test\"}",
       "\"quic\": \"q.p.test\", \"remote_config\": \"http://rc.p.test\"}",
       "environments.production.remote_config"},
      {"\"quic\": \"q.p.test\"}",
       "\"quic\": \"q.p.test\", \"remote_config\": \"https://rc.p.test/\"}",
       "environments.production.remote_config"},
      {"\"api\": []",
       "\"api\": []}, \"remote_config\": {\"public_key\": \"" + key +
           "\", \"public_key_version\": 2, "
           "\"app_id\": \"a1\"",
       nullptr},
      {"\"api\": []",
       "\"api\": []}, \"remote_config\": {\"public_key_version\": 0",
       "remote_config.public_key_version"},
      {"\"api\": []", "\"api\": []}, \"remote_config\": {\"public_key\": \"x\"",
       "remote_config.public_key"},
      {"\"api\": []", "\"api\": []}, \"remote_config\": {\"app\": \"x\"",
       "unknown member"},
  };
  for (const auto& c : cases) {
    const std::string text = Edited(c.from, c.to);
    SCOPED_TRACE(text);
    std::string error;
    const auto settings = ParseNetSettings(text, &error);
    EXPECT_EQ(settings.has_value(), c.why == nullptr) << error;
    if (c.why) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_EQ(CheckerAccepts(text), settings.has_value());
  }
  const auto hosts = ParseNetSettings(
      Edited(
          "\"quic\": \"q.p.test\"}",
          "\"quic\": \"q.p.test\", \"remote_config\": \"https://rc.p.test\"}"),
      nullptr);
  ASSERT_TRUE(hosts);
  // The origin is written under environments.production but is stored in `remote_config`, not in
  // the production hosts. With no top-level object in this document, the key version keeps its
  // default of 1.
  EXPECT_EQ(hosts->remote_config.production_host, "https://rc.p.test");
  EXPECT_EQ(hosts->remote_config.public_key_version, 1);
  const auto repository = ParseNetSettings(RepositoryDocument(), nullptr);
  ASSERT_TRUE(repository);
  // The repository's document carries neither a key nor a production origin for this service, and
  // an empty key means that no pull is sent.
  EXPECT_TRUE(repository->remote_config.public_key.empty());
  EXPECT_TRUE(repository->remote_config.production_host.empty());
}

}  // namespace
}  // namespace kevda::utils
