// The tones controller on the real runtime (kevda's main looper on a thread
// of its own, as in production) against the service stand-in over TLS on
// 127.0.0.1: its call road answers the API requests, its long connection
// (the user-assets module of tools/service_standin/user_assets_road.py) the
// voice-list request, with the test user signed in and the long
// connection's host set to the stand-in's second port.
#include "kevda/services/media/tones_controller_impl.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/media/media_cgi_fixture_for_test.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;
using base::threading::test::ManualClock;

constexpr char kAgent[] = "agent-t";
constexpr char kTonesPath[] = "/api/user/agent/getUserTTSTones";
constexpr char kUpdatePath[] = "/api/user/agent/update";

// The stand-in with its long connection on a second port (or without one),
// its request record, call_road.json and user_assets.json in `dir`. Its own
// process, its output unread: it announces its ports in files, since it
// goes on printing after the first line a test peer's reader takes.
class TonesStandin {
 public:
  TonesStandin(const std::string& dir, bool long_connection) : dir_(dir) {
    const std::string& p = Certificate();
    if (p.empty())
      return;
    std::vector<std::string> args = {
        TAVELIN_PYTHON,
        std::string(TAVELIN_SOURCE_DIR) +
            "/tools/service_standin/service_standin.py",
        "--cert",
        p + "_cert.pem",
        "--key",
        p + "_key.pem",
        "--record",
        dir + "/record.jsonl",
        "--port-file",
        dir + "/port",
        "--no-voice",
        "--parent",
        std::to_string(getpid())};
    if (long_connection) {
      args.insert(
          args.end(),
          {"--proto-py", std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py",
           "--lc-port-file", dir + "/lcport"});
    }
    // Made before the fork: the child may not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    port_ = ReadPort("port");
    if (long_connection)
      lc_port_ = ReadPort("lcport");
  }
  ~TonesStandin() {
    if (pid_ <= 0)
      return;
    // Nothing of it is read after the case: no need to let it end cleanly.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  TonesStandin(const TonesStandin&) = delete;
  TonesStandin& operator=(const TonesStandin&) = delete;

  // 0 when the stand-in did not start (or has no long connection).
  int port() const { return port_; }
  int lc_port() const { return lc_port_; }

  // Replaces the user-assets answers (renamed over, never read
  // half-written).
  void UserAssets(const std::string& json) const {
    const std::string path = dir_ + "/user_assets.json";
    std::ofstream(path + ".new", std::ios::trunc) << json;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  // The API requests to `path` the call road saw.
  size_t ApiRequests(const std::string& path) const {
    size_t count = 0;
    for (const JsonValue& entry : Entries("call"))
      count += entry["path"].AsString() == path;
    return count;
  }
  // The voice-list requests the long connection saw.
  std::vector<JsonValue> SignalRequests() const {
    return Entries("user_assets");
  }
  bool trusted() const { return !Certificate().empty(); }

 private:
  // The port the stand-in wrote into `name` once it listened; 0 when it
  // wrote none in time.
  int ReadPort(const std::string& name) const {
    int port = 0;
    base::threading::test::WaitUntil(
        [&] {
          std::ifstream(dir_ + "/" + name) >> port;
          return port > 0;
        },
        30000);
    return port;
  }
  std::vector<JsonValue> Entries(const std::string& kind) const {
    std::ifstream in(dir_ + "/record.jsonl");
    std::vector<JsonValue> entries;
    for (std::string line; std::getline(in, line);) {
      JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0 &&
          value["kind"].AsString() == kind) {
        entries.push_back(std::move(value));
      }
    }
    return entries;
  }
  // Made and trusted once per program, for a.test and 127.0.0.1, where the
  // long connection is reached.
  static const std::string& Certificate() {
    static const std::string prefix = [] {
      const std::string folder =
          util::file::ProgramFolderForTest("tones_standin_certificate");
      if (folder.empty())
        return std::string();
      const std::string p = folder + "/standin";
      std::ofstream(p + ".ext", std::ios::trunc)
          << "subjectAltName=DNS:a.test,IP:127.0.0.1\n";
      const bool made = test::MakeTestServerCertificate(p, "tones-test-ca");
      return made && base::net::AddTrustedCaFile(p + "_ca.pem") ? p
                                                                : std::string();
    }();
    return prefix;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int lc_port_ = 0;
};

// Tells one journal, shared by several delegates, what each heard and
// whether it heard it on the main looper. Touched on the main looper only.
class JournalDelegate : public TonesControllerDelegate {
 public:
  JournalDelegate(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}

  void OnTonesUpdateCompletion(const ResponseCommonInfo&) override {
    Add("update");
  }
  void OnSignalConnectedChanged(bool connected) override {
    Add(connected ? "connected" : "not connected");
  }
  void OnLanguageChanged(const std::string& language) override {
    Add("language " + language);
  }

 private:
  void Add(const std::string& what) {
    journal_->push_back(name_ + " " + what +
                        (base::IsInMainThread() ? "" : " (off main)"));
  }

  std::string name_;
  std::vector<std::string>* journal_;
};

struct TonesAnswer {
  ResponseCommonInfo info;
  TonesInfo tones;
  bool on_main = false;
};

class TonesControllerTest : public test::MediaCgiTest {
 protected:
  explicit TonesControllerTest(bool long_connection = true)
      : long_connection_(long_connection),
        standin_(standin_dir_.Path(""), long_connection) {
    // Read by the long connection when it connects, after the sign-in of
    // SetUp. Without the stand-in's, a port nobody listens on.
    const int port = long_connection ? standin_.lc_port() : 9;
    utils::NetSettings settings = saved_net_settings_;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    settings.production.long_connection = host;
    settings.production.quic = host;
    utils::SetNetSettingsForTest(settings);
  }
  ~TonesControllerTest() override {
    utils::SetNetSettingsForTest(saved_net_settings_);
  }

  void SetUp() override {
    ASSERT_NE(standin_.port(), 0) << "the stand-in did not start";
    ASSERT_TRUE(standin_.lc_port() != 0 || !long_connection_)
        << "the stand-in's long connection did not start";
    ASSERT_TRUE(standin_.trusted());
    test::MediaCgiTest::SetUp();
    UseApiHost(standin_.port());
  }
  void TearDown() override {
    OnMain([this] { controllers_.clear(); });
    test::MediaCgiTest::TearDown();
  }

  // A controller made on the main looper, released there at the end.
  TonesControllerImpl* MakeController() {
    TonesControllerImpl* made = nullptr;
    OnMain([&] {
      controllers_.push_back(std::make_shared<TonesControllerImpl>());
      made = controllers_.back().get();
    });
    return made;
  }
  TonesControllerImpl* Controller() {
    if (controllers_.empty())
      return MakeController();
    return controllers_.front().get();
  }

  // Sets the switch and tells its listeners, as a pushed configuration
  // does; they hear it on the main looper.
  void SetSwitch(bool on) {
    adapters_.config->Set(kTonesSignalSwitchKey, on);
    adapters_.config->Fire(kTonesSignalSwitchKey, kTonesSignalSwitchKey);
    RunMain();
  }

  static signal::SignalState SignalState() {
    return FromMain([] {
      signal::SignalService* service = signal::QuerySignalService();
      return service ? service->GetState() : signal::kDisconnected;
    });
  }
  bool WaitConnected() {
    return RunUntil([] {
      signal::SignalService* service = signal::QuerySignalService();
      return service && service->GetState() == signal::kConnected;
    });
  }

  TonesAnswer Fetch(TonesControllerImpl* controller) {
    return Await<TonesAnswer>([controller](auto done) {
      controller->RequestTonesInfo(
          kAgent, [done](const ResponseCommonInfo& info, const TonesInfo& t) {
            done({info, t, base::IsInMainThread()});
          });
    });
  }
  TonesAnswer Fetch() { return Fetch(Controller()); }

  const bool long_connection_;
  util::file::TempDirForTest standin_dir_;
  TonesStandin standin_;
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  std::vector<std::shared_ptr<TonesControllerImpl>> controllers_;
};

// The records of one route as text, field by field and in order, so that
// two routes' answers compare as a whole.
std::string Describe(const TonesInfo& tones) {
  std::string out;
  const auto add = [&out](const auto&... parts) {
    ((out += parts, out += "|"), ...);
    out += "\n";
  };
  const auto num = [](auto value) { return std::to_string(value); };
  for (const auto& t : tones.tts_tones) {
    add("tts", num(t->order), t->tone_id, t->tone_name, t->tag,
        num(t->on_call_ui_type), num(t->source), num(t->speed), t->gender,
        t->call_type, t->sample);
  }
  for (const auto& t : tones.user_tts_tones) {
    add("user", num(t->id), num(t->autoplay), t->tone_id, num(t->source),
        t->tone_name, t->input_text, num(t->status), t->sample, t->call_type);
  }
  for (const auto& t : tones.on_call_tones) {
    add("on_call", num(t->order), t->tone_id, t->tone_name, t->tag,
        num(t->on_call_ui_type), num(t->source), num(t->speed), t->call_tag,
        t->sample, num(t->update_on_select));
  }
  for (const auto& t : tones.agent_tts_tones)
    add("agent", num(t->autoplay), t->tone_id, num(t->source), t->tone_name);
  if (const auto& words = tones.gray_guide_words) {
    add("words", words->index_page_words, words->on_call_words,
        num(words->red_dot));
    for (const auto& rule : words->replace_rules)
      add("rule", rule->text, rule->color, rule->dark_color);
    for (const std::string& id : words->tone_ids)
      add("guided", id);
  }
  return out;
}

// The route follows the switch as read at the start and at each change:
// absent or off the API request, on the long connection.
TEST_F(TonesControllerTest, RequestsTakeTheRouteTheSwitchGives) {
  ASSERT_TRUE(WaitConnected());
  struct Step {
    const char* what;
    std::optional<bool> set;  // changed and told before the request
    bool over_signal;
  };
  const Step steps[] = {
      {"switch absent", std::nullopt, false},
      {"switched off", false, false},
      {"switched on", true, true},
      {"on again, unchanged", true, true},
      {"switched off again", false, false},
  };
  size_t api = 0, signal = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.set)
      SetSwitch(*step.set);
    const TonesAnswer answer = Fetch();
    EXPECT_TRUE(answer.info.success) << answer.info.msg;
    EXPECT_TRUE(answer.on_main);
    EXPECT_FALSE(answer.tones.tts_tones.empty());
    (step.over_signal ? signal : api) += 1;
    EXPECT_EQ(standin_.ApiRequests(kTonesPath), api);
    EXPECT_EQ(standin_.SignalRequests().size(), signal);
  }
  const std::vector<JsonValue> asked = standin_.SignalRequests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["agent_id"].AsString(), kAgent);

  // A controller made with the switch on takes the long connection at once.
  adapters_.config->Set(kTonesSignalSwitchKey, true);
  TonesControllerImpl* fresh = MakeController();
  EXPECT_TRUE(Fetch(fresh).info.success);
  EXPECT_EQ(standin_.SignalRequests().size(), signal + 1);
  EXPECT_EQ(standin_.ApiRequests(kTonesPath), api);
}

// Both routes carry the same recorded catalogue: the long connection's
// messages become the same records the API reply does, field by field.
TEST_F(TonesControllerTest, BothRoutesGiveTheSameLists) {
  ASSERT_TRUE(WaitConnected());
  const TonesAnswer by_api = Fetch();
  SetSwitch(true);
  const TonesAnswer by_signal = Fetch();
  ASSERT_EQ(standin_.SignalRequests().size(), 1u);
  ASSERT_TRUE(by_api.info.success) << by_api.info.msg;
  ASSERT_TRUE(by_signal.info.success) << by_signal.info.msg;
  EXPECT_EQ(by_signal.info.status_code, 0);
  EXPECT_EQ(by_signal.info.biz_code, 0);
  EXPECT_EQ(by_signal.info.msg, "ok");
  // Not vacuous: every list and the guide words are there.
  EXPECT_FALSE(by_api.tones.tts_tones.empty());
  EXPECT_FALSE(by_api.tones.user_tts_tones.empty());
  EXPECT_FALSE(by_api.tones.on_call_tones.empty());
  EXPECT_FALSE(by_api.tones.agent_tts_tones.empty());
  ASSERT_NE(by_api.tones.gray_guide_words, nullptr);
  EXPECT_FALSE(by_api.tones.gray_guide_words->replace_rules.empty());
  EXPECT_FALSE(by_api.tones.gray_guide_words->tone_ids.empty());
  EXPECT_EQ(Describe(by_signal.tones), Describe(by_api.tones));
}

// What each long-connection reply gives the caller: the reply's code, the
// error's code as a number and its mapping, and the lists only from a
// readable body.
TEST_F(TonesControllerTest, LongConnectionRepliesGiveTheirOutcome) {
  ASSERT_TRUE(WaitConnected());
  SetSwitch(true);
  struct Case {
    const char* what;
    const char* control;  // the answer of user_assets.json
    bool success;
    int32_t status_code;
    int32_t biz_code;
    const char* msg;
    bool guide_words;  // an (empty) guide-words record
  };
  const Case cases[] = {
      // Guide words with nothing in them: a body that is not empty.
      {"no error, empty lists", R"({"rsp": {"grayGuideWords": {}}})", true, 0,
       0, "", true},
      {"code 0", R"({"rsp": {"error": {"code": "0", "message": "ok"}}})", true,
       0, 0, "ok", true},
      {"code 500 as text",
       R"({"rsp": {"error": {"code": "500", "message": "busy"}}})", false, -1,
       500, "busy", true},
      {"a code that is no number",
       R"({"rsp": {"error": {"code": "x1", "message": "odd"}}})", true, 0, 0,
       "odd", true},
      {"a code the mapping keeps",
       R"({"rsp": {"error": {"code": "212", "message": "later"}}})", false, 212,
       212, "later", true},
      {"a status error", R"({"status": 7})", false, 1, 0, "", false},
      {"an empty body", R"({"body_hex": ""})", false, 2, 0, "", false},
      {"an unreadable body", R"({"body_hex": "ffff"})", false, 2, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin_.UserAssets(std::string(R"({"get_user_tts_tones": )") + c.control +
                        "}");
    const TonesAnswer answer = Fetch();
    EXPECT_EQ(answer.info.success, c.success);
    EXPECT_EQ(answer.info.status_code, c.status_code);
    EXPECT_EQ(answer.info.biz_code, c.biz_code);
    EXPECT_EQ(answer.info.msg, c.msg);
    EXPECT_TRUE(answer.on_main);
    EXPECT_TRUE(answer.tones.tts_tones.empty());
    EXPECT_TRUE(answer.tones.on_call_tones.empty());
    EXPECT_TRUE(answer.tones.user_tts_tones.empty());
    EXPECT_TRUE(answer.tones.agent_tts_tones.empty());
    ASSERT_EQ(answer.tones.gray_guide_words != nullptr, c.guide_words);
    if (c.guide_words) {
      EXPECT_TRUE(answer.tones.gray_guide_words->tone_ids.empty());
      EXPECT_TRUE(answer.tones.gray_guide_words->index_page_words.empty());
    }
  }
  EXPECT_EQ(standin_.SignalRequests().size(), std::size(cases));
  EXPECT_EQ(standin_.ApiRequests(kTonesPath), 0u);
}

// A reply that never comes ends, once the long connection's own time-out
// has passed (20 s wired, 30 s wireless at most), in the failure of a reply
// with a status error; a controller released meanwhile hears nothing.
TEST_F(TonesControllerTest, ARequestWithoutReplyFailsAtTheTimeOut) {
  ASSERT_TRUE(WaitConnected());
  adapters_.config->Set(kTonesSignalSwitchKey, true);
  TonesControllerImpl* kept = MakeController();
  TonesControllerImpl* released = MakeController();
  standin_.UserAssets(R"({"get_user_tts_tones": {"silent": true}})");
  ManualClock clock;
  std::optional<ResponseCommonInfo> kept_answer;
  bool released_answered = false;
  OnMain([&] {
    kept->RequestTonesInfo(
        kAgent, [&](const ResponseCommonInfo& info, const TonesInfo&) {
          kept_answer = info;
        });
    released->RequestTonesInfo(
        kAgent, [&](const ResponseCommonInfo&, const TonesInfo&) {
          released_answered = true;
        });
    controllers_.pop_back();
  });
  ASSERT_TRUE(RunUntil([&] { return standin_.SignalRequests().size() == 2; }));
  RunMain();
  EXPECT_FALSE(FromMain([&] { return kept_answer.has_value(); }));

  clock.Advance(std::chrono::milliseconds(30001));
  ASSERT_TRUE(RunUntil([&] { return kept_answer.has_value(); }));
  RunMain();
  const ResponseCommonInfo info = FromMain([&] { return *kept_answer; });
  EXPECT_FALSE(info.success);
  EXPECT_EQ(info.status_code, 1);
  EXPECT_EQ(info.biz_code, 0);
  EXPECT_FALSE(FromMain([&] { return released_answered; }));
}

// Adding twice keeps one entry, removing one never added changes nothing;
// language changes and long-connection state changes reach the delegates
// once each, in the order they were added, on the main looper.
TEST_F(TonesControllerTest, DelegatesHearChangesInTheOrderAdded) {
  ASSERT_TRUE(WaitConnected());
  TonesControllerImpl* controller = Controller();
  std::vector<std::string> journal;
  JournalDelegate a("a", &journal), b("b", &journal), c("c", &journal);
  OnMain([&] {
    controller->AddDelegate(&b);
    controller->AddDelegate(&a);
    controller->AddDelegate(&b);
    controller->RemoveDelegate(&c);
    controller->AddDelegate(nullptr);
  });
  const auto journal_now = [&] { return FromMain([&] { return journal; }); };
  auto* localization =
      dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService());
  ASSERT_NE(localization, nullptr);

  // The long connection's "connected" may reach the controller only now
  // (told through the main looper after the wait saw it): the delegates
  // hear it too, and the case looks at the language lines.
  const auto languages = [&] {
    std::vector<std::string> told;
    for (const std::string& line : journal)
      if (line.find(" language ") != std::string::npos)
        told.push_back(line);
    return told;
  };
  localization->SetCurrentLanguageTag("fr-FR");
  ASSERT_TRUE(RunUntil([&] { return languages().size() >= 2; }));
  EXPECT_EQ(FromMain(languages),
            (std::vector<std::string>{"b language fr-FR", "a language fr-FR"}));

  // Signed out and in again: every state change, each told to b then a.
  // The first connection's "connected" is told through a main-looper task
  // that the IO looper posts after setting the state WaitConnected saw; it
  // may not have run yet, and landing after the clear it would open the
  // sequence. Both loopers run what they hold before the journal restarts.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::IOLooper()));
  RunMain();
  OnMain([&] { journal.clear(); });
  PlatformLogout();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(RunUntil(
      [&] { return !journal.empty() && journal.back() == "a connected"; }));
  const std::vector<std::string> told = journal_now();
  ASSERT_GE(told.size(), 4u);
  ASSERT_EQ(told.size() % 2, 0u);
  for (size_t i = 0; i < told.size(); i += 2) {
    const std::string state = told[i].substr(2);
    EXPECT_EQ(told[i], "b " + state);
    EXPECT_EQ(told[i + 1], "a " + state);
    // Connected only at the end.
    EXPECT_EQ(state == "connected", i + 2 == told.size()) << state;
  }

  OnMain([&] {
    journal.clear();
    controller->RemoveDelegate(&b);
  });
  localization->SetCurrentLanguageTag("de-DE");
  ASSERT_TRUE(RunUntil([&] { return !journal.empty(); }));
  RunMain();
  EXPECT_EQ(journal_now(), (std::vector<std::string>{"a language de-DE"}));
  OnMain([&] { controller->RemoveDelegate(&a); });
}

// A voice change goes through the API whatever the switch says, and its
// answer reaches the caller unchanged: saved, or refused with its code.
TEST_F(TonesControllerTest, VoiceUpdatesGoThroughTheApi) {
  ASSERT_TRUE(WaitConnected());
  const TonesAnswer listed = Fetch();
  ASSERT_FALSE(listed.tones.tts_tones.empty());
  const auto tone = listed.tones.tts_tones.back();
  SetSwitch(true);
  struct Case {
    const char* what;
    std::string tone_id;
    int32_t source;
    bool success;
    int32_t biz_code;
  };
  const Case cases[] = {
      {"a listed voice", tone->tone_id, tone->source, true, 0},
      {"a voice no list has", "no-such-tone", 1, false, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TonesControllerImpl* controller = Controller();
    const ResponseCommonInfo info =
        Await<ResponseCommonInfo>([controller, &c](auto done) {
          controller->UpdateTtsConfig(
              kAgent, 2, c.tone_id, c.source,
              [done](const ResponseCommonInfo& info) { done(info); });
        });
    EXPECT_EQ(info.success, c.success) << info.msg;
    EXPECT_EQ(info.status_code, 200);
    EXPECT_EQ(info.biz_code, c.biz_code);
  }
  EXPECT_EQ(standin_.ApiRequests(kUpdatePath), 2u);
  // The saved voice is the agent's now, over the long connection too.
  const TonesAnswer after = Fetch();
  ASSERT_EQ(after.tones.agent_tts_tones.size(), 1u);
  EXPECT_EQ(after.tones.agent_tts_tones[0]->tone_id, tone->tone_id);
  EXPECT_EQ(standin_.SignalRequests().size(), 1u);
}

class TonesWithoutConnectionTest : public TonesControllerTest {
 protected:
  TonesWithoutConnectionTest() : TonesControllerTest(false) {}
};

// The switch on but no long connection: the API request answers, instead
// of a request that would wait for a connection until its time-out.
TEST_F(TonesWithoutConnectionTest, SwitchOnFallsBackToTheApi) {
  SetSwitch(true);
  ASSERT_NE(SignalState(), signal::kConnected);
  const TonesAnswer answer = Fetch();
  EXPECT_TRUE(answer.info.success) << answer.info.msg;
  EXPECT_FALSE(answer.tones.tts_tones.empty());
  EXPECT_EQ(standin_.ApiRequests(kTonesPath), 1u);
}

}  // namespace
}  // namespace kevda
