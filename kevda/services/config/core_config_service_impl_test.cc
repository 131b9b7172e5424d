#include "kevda/services/config/core_config_service_impl.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/json/json_value.h"
#include "base/net/http_client.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/cgi/core_config_sender.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda {
namespace core_config_service_impl_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;

// The API server of these tests (core_config_peer_for_test.py), over HTTPS
// with a test CA, reached as a.test.
class CoreConfigPeer : public base::net::test::TestPeer {
 public:
  explicit CoreConfigPeer(const std::string& dir)
      : TestPeer("kevda/services/config/core_config_peer_for_test.py",
                 Prepare(dir)) {}

 private:
  static std::vector<std::string> Prepare(const std::string& dir) {
    if (base::net::test::MakeTestCertificates(dir, "core", "a.test"))
      base::net::AddTrustedCaFile(dir + "/core_ca.pem");
    return {"--dir",  dir,
            "--cert", dir + "/core_cert.pem",
            "--key",  dir + "/core_key.pem"};
  }
};

// The API client's sender, with a record of what it was asked to send and
// of how each request ended: replied, or dropped through its token.
struct Sender {
  static Sender& Instance() {
    static Sender sender;
    return sender;
  }

  static void Send(const CoreConfigRequest& request,
                   CoreConfigReplyCallback on_reply) {
    Sender& self = Instance();
    {
      std::lock_guard lock(self.mutex);
      self.requests.push_back(request);
    }
    // Counted once the reply was handed on: by then its handling is on the
    // main looper's queue (or done), so a wait for the count followed by a
    // turn of that looper sees it handled.
    cgi::SendCoreConfigRequest(request,
                               [on_reply](int32_t http_status, int64_t code,
                                          const base::json::JsonValue& data) {
                                 on_reply(http_status, code, data);
                                 Instance().delivered.fetch_add(1);
                               });
    if (request.cancel_token) {
      request.cancel_token->RegisterCancelCallback(
          [] { Instance().dropped.fetch_add(1); });
    }
  }

  void Reset() {
    std::lock_guard lock(mutex);
    requests.clear();
    delivered = 0;
    dropped = 0;
  }
  std::vector<CoreConfigRequest> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }

  std::mutex mutex;
  std::vector<CoreConfigRequest> requests;
  std::atomic<int> delivered{0};
  std::atomic<int> dropped{0};
};

// Tells which keys it heard of, in order.
class RecordingListener : public CoreConfigListener {
 public:
  void OnCoreConfigChanged(const std::string& key) override {
    keys.push_back(key);
    if (on_change)
      on_change();
  }
  std::vector<std::string> keys;
  std::function<void()> on_change;
};

base::variant::Variant Login(const std::string& user_id,
                             const std::string& token) {
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = user_id;
  info["token"] = token;
  return info;
}

// A runtime whose main looper runs on a thread of its own, as in production,
// the loopback API server, and a service on a clock the test moves. The
// service lives on the main looper: the cases reach it there and take its
// answers back through locals.
class CoreConfigServiceTest : public ::testing::Test {
 protected:
  CoreConfigServiceTest()
      : log_(/*start=*/false), peer_(log_.temp().Path("")) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    utils::NetSettings settings;
    settings.production.api = "a.test:" + std::to_string(peer_.port());
    utils::SetNetSettingsForTest(settings);
    loopers_.emplace(/*manual_clock=*/false, "kevda");
    test::StartRuntimeForTest(log_);
    SignOut();

    Sender::Instance().Reset();
    MutableRuntimeHooks().send_core_config_request = &Sender::Send;
    service_ = MakeService();
  }

  void TearDown() override {
    OnMain([&] {
      if (service_)
        service_->OnUnInit();
      service_.reset();
    });
    SignOut();
    // Every request sent has ended before the next test.
    EXPECT_TRUE(
        WaitForReplies(static_cast<int>(Sender::Instance().Requests().size())));
    Sender::Instance().Reset();
    MutableRuntimeHooks().send_core_config_request =
        &cgi::SendCoreConfigRequest;
    Runtime::ShutdownRuntime();
    utils::SetNetSettingsForTest(saved_net_settings_);
    // The loopers go with the case: the next one makes its own.
    loopers_.reset();
  }

  // Runs `task` on the main looper and returns once it ran.
  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(RunOnMainLooper(std::move(task)));
  }
  static void IdleMain() {
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  // The shell reports account changes from a thread of its own; the
  // services hear of them on the main looper, which this waits for.
  static void SignIn(const std::string& user_id, const std::string& token) {
    PlatformLoginSucceeded(Login(user_id, token));
    IdleMain();
  }
  static void SignOut() {
    PlatformLogout();
    if (LooperThread::MainLooper())
      IdleMain();
  }

  // A service made and started on the main looper.
  std::shared_ptr<CoreConfigServiceImpl> MakeService() {
    std::shared_ptr<CoreConfigServiceImpl> service;
    OnMain([&] {
      service = std::make_shared<CoreConfigServiceImpl>(
          [this] { return now_ms_.load(); });
      service->OnInit();
    });
    return service;
  }
  // Stops the service and starts a new one in its place.
  void RemakeService() {
    OnMain([&] { service_->OnUnInit(); });
    std::shared_ptr<CoreConfigServiceImpl> fresh = MakeService();
    OnMain([&] { service_ = std::move(fresh); });
  }
  void StartRequest() {
    OnMain([&] { service_->StartRequest(); });
  }
  bool Boolean(const std::string& key, bool default_value) {
    bool value = default_value;
    OnMain([&] { value = service_->GetBooleanValue(key, default_value); });
    return value;
  }
  std::string String(const std::string& key, const std::string& default_value) {
    std::string value;
    OnMain([&] { value = service_->GetStringValue(key, default_value); });
    return value;
  }
  void AddListener(const std::string& key, CoreConfigListener* listener) {
    OnMain([&] { service_->AddCoreConfigListener(key, listener); });
  }
  void RemoveListener(const std::string& key, CoreConfigListener* listener) {
    OnMain([&] { service_->RemoveCoreConfigListener(key, listener); });
  }

  void WriteReply(const std::string& kind, const std::string& reply) {
    std::ofstream(log_.temp().Path(kind + ".json")) << reply;
  }
  std::vector<std::string> PeerRequests() {
    std::ifstream in(log_.temp().Path("requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  // Waits until `count` replies in all were handed over or dropped, and the
  // main looper has handled them.
  bool WaitForReplies(int count) {
    const bool arrived = base::threading::test::WaitUntil(
        [&] {
          return Sender::Instance().delivered + Sender::Instance().dropped >=
                 count;
        },
        20000);
    auto main = LooperThread::MainLooper();
    return arrived &&
           (!main || base::threading::test::RunLooperUntilIdle(main));
  }
  // One request with `data` as the envelope's data, answered and handled.
  void Answer(const std::string& data) {
    WriteReply("anon",
               R"({"status": 200, "body": {"code": 0, "data": )" + data + "}}");
    const int before =
        Sender::Instance().delivered + Sender::Instance().dropped;
    now_ms_ += CoreConfigServiceImpl::kMinRequestIntervalMs + 1;
    StartRequest();
    ASSERT_TRUE(WaitForReplies(before + 1));
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  test::LogCaptureForTest log_;
  CoreConfigPeer peer_;
  test::ScopedTestHosts hosts_;
  std::optional<base::threading::test::LooperEnvironment> loopers_;
  // Moved by the test between its calls, read by the service on the main
  // looper.
  std::atomic<uint64_t> now_ms_{1000000};
  std::shared_ptr<CoreConfigServiceImpl> service_;
};

TEST_F(CoreConfigServiceTest, EnvelopeCodesDecideWhetherValuesAreStored) {
  // The envelope's code counts only in a 200 reply: the API client reads
  // no code out of another status.
  const struct {
    int status;
    int code;
    bool stored;
    int read_code;
  } cases[] = {{200, 0, true, 0},
               {200, 200, true, 200},
               {200, 1001, false, 1001},
               {500, 0, false, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "status " << c.status << " code " << c.code);
    RemakeService();
    WriteReply("anon", R"({"status": )" + std::to_string(c.status) +
                           R"(, "body": {"code": )" + std::to_string(c.code) +
                           R"(, "data": {"a": true}}})");
    const int before = Sender::Instance().delivered;
    StartRequest();
    ASSERT_TRUE(WaitForReplies(before + 1));
    EXPECT_EQ(Boolean("a", false), c.stored);
    const std::string failure =
        "core config request failed, status code: " + std::to_string(c.status) +
        ", code:" + std::to_string(c.read_code);
    EXPECT_EQ(log_.Count(failure), c.stored ? 0u : 1u);
  }
}

TEST_F(CoreConfigServiceTest, OneRequestPerKindAndMinute) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  WriteReply("auth", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  size_t sent_before_login = 0;
  // One task up to the login, which so finds the anonymous request still
  // out, whatever the loopers do meanwhile.
  OnMain([&] {
    service_->StartRequest();
    now_ms_ += 10000;
    service_->StartRequest();
    sent_before_login = Sender::Instance().Requests().size();
    // A login uses the other kind's time: not held back by the request
    // above.
    PlatformLoginSucceeded(Login("u1", "secret-token"));
  });
  EXPECT_EQ(sent_before_login, 1u);
  EXPECT_EQ(log_.Count("Request ignored due to high frequency. need_auth_: 0"),
            1u);
  ASSERT_EQ(Sender::Instance().Requests().size(), 2u);
  EXPECT_TRUE(Sender::Instance().Requests()[1].need_auth);
  StartRequest();
  EXPECT_EQ(log_.Count("Request ignored due to high frequency. need_auth_: 1"),
            1u);

  now_ms_ += CoreConfigServiceImpl::kMinRequestIntervalMs + 1;
  StartRequest();
  EXPECT_EQ(Sender::Instance().Requests().size(), 3u);
  ASSERT_TRUE(WaitForReplies(3));
  // The login withdrew the anonymous request, which may or may not have
  // reached the server by then; the other two did.
  std::vector<std::string> seen = PeerRequests();
  std::erase(seen, "anon");
  EXPECT_EQ(seen, (std::vector<std::string>{"auth secret-token",
                                            "auth secret-token"}));
  EXPECT_EQ(Sender::Instance().dropped.load(), 1);
  // The login token never reaches the log.
  EXPECT_EQ(log_.Count("secret-token"), 0u);
}

// The start line names the whole address, so that a log shows which server
// environment was asked, and whether the request may only go over HTTPS.
TEST_F(CoreConfigServiceTest, StartLineNamesTheAddressAndTheRequestKind) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  StartRequest();
  ASSERT_TRUE(WaitForReplies(1));
  const std::string url = "https://a.test:" + std::to_string(peer_.port()) +
                          "/api/v3/config/appCoreConfig";
  EXPECT_EQ(log_.Count("start request config, url: " + url +
                       ", https_only :1, need_auth_: 0"),
            1u);
}

TEST_F(CoreConfigServiceTest, FirstRequestOfAKindIsNotHeldBackOnAYoungClock) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  now_ms_ = 5000;  // a machine that started seconds ago
  StartRequest();
  EXPECT_EQ(Sender::Instance().Requests().size(), 1u);
  ASSERT_TRUE(WaitForReplies(1));
}

TEST_F(CoreConfigServiceTest, LoginCancelsThePendingUnauthenticatedRequest) {
  WriteReply(
      "anon",
      R"({"status": 200, "delay_ms": 300, "body": {"code": 0, "data": {"anon": true}}})");
  WriteReply("auth",
             R"({"status": 200, "body": {"code": 0, "data": {"auth": true}}})");
  // One task: the login comes while the anonymous request is out, however
  // slow the machine.
  OnMain([&] {
    service_->StartRequest();
    PlatformLoginSucceeded(Login("u1", "tok"));
  });

  auto requests = Sender::Instance().Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_NE(requests[0].cancel_token, nullptr);
  EXPECT_TRUE(requests[0].cancel_token->IsCancelled());
  EXPECT_EQ(requests[1].cancel_token, nullptr);
  EXPECT_EQ(log_.Count("cancel last not need auth request"), 1u);

  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(Sender::Instance().dropped.load(), 1);
  EXPECT_FALSE(Boolean("anon", false));
  EXPECT_TRUE(Boolean("auth", false));
}

TEST_F(CoreConfigServiceTest, ListenersHearOnlyOfAddedOrChangedKeys) {
  RecordingListener a, b;
  AddListener("a", &a);
  AddListener("a", &a);
  AddListener("b", &b);

  // The listeners are written on the main looper; each Answer has waited
  // for that looper to handle the reply before they are read here.
  Answer(R"({"a": true})");
  EXPECT_EQ(a.keys, std::vector<std::string>{"a"});
  Answer(R"({"a": true, "b": "x"})");
  EXPECT_EQ(a.keys, std::vector<std::string>{"a"});
  EXPECT_EQ(b.keys, std::vector<std::string>{"b"});
  EXPECT_TRUE(Boolean("a", false));
  EXPECT_EQ(String("b", ""), "x");
  // A key missing from a later answer keeps its value.
  Answer(R"({"a": false})");
  EXPECT_EQ(a.keys, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(String("b", ""), "x");
  // An empty object changes nothing and tells nobody.
  Answer("{}");
  EXPECT_EQ(a.keys.size(), 2u);
  EXPECT_EQ(b.keys.size(), 1u);

  RemoveListener("a", &a);
  Answer(R"({"a": true})");
  EXPECT_EQ(a.keys.size(), 2u);
}

TEST_F(CoreConfigServiceTest, ReadsOfAnotherKindAnswerTheDefault) {
  Answer(R"({"n": 1, "t": "true", "o": {"x": 1}})");
  EXPECT_TRUE(Boolean("n", true));
  EXPECT_FALSE(Boolean("t", false));
  EXPECT_EQ(String("n", "d"), "d");
  EXPECT_EQ(String("t", "d"), "true");
  EXPECT_EQ(String("o", "d"), "d");
  EXPECT_EQ(String("absent", "d"), "d");
  EXPECT_EQ(log_.Count("not boolean type! please check!"), 2u);
  EXPECT_EQ(log_.Count("not string type! please check!"), 2u);

  Answer("[1, 2]");
  EXPECT_EQ(log_.Count("json is not object!"), 1u);
  EXPECT_EQ(String("t", "d"), "true");
}

TEST_F(CoreConfigServiceTest,
       LogoutForgetsValuesSilentlyAndNextRequestIsUnauthenticated) {
  WriteReply("auth",
             R"({"status": 200, "body": {"code": 0, "data": {"a": true}}})");
  RecordingListener a;
  AddListener("a", &a);
  SignIn("u1", "tok");
  ASSERT_TRUE(WaitForReplies(1));
  EXPECT_TRUE(Boolean("a", false));

  SignOut();
  EXPECT_FALSE(Boolean("a", false));
  EXPECT_EQ(a.keys.size(), 1u);

  // Both kinds may go at once again; without a login it is the anonymous one.
  WriteReply("anon",
             R"({"status": 200, "body": {"code": 0, "data": {"a": true}}})");
  StartRequest();
  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(PeerRequests(), (std::vector<std::string>{"auth tok", "anon"}));
  EXPECT_EQ(a.keys.size(), 2u);  // listeners stay across logout
}

TEST_F(CoreConfigServiceTest, ResumeFetchesAgain) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  // The lifecycle reports call their listeners on the reporting thread, and
  // the service starts its request there: they are reported where it lives.
  OnMain([] {
    util::applifecycle::ReportAppPause();
    util::applifecycle::ReportAppResume();
  });
  EXPECT_EQ(Sender::Instance().Requests().size(), 1u);
  EXPECT_EQ(log_.Count("start request core config by OnResume"), 1u);
  ASSERT_TRUE(WaitForReplies(1));
}

TEST_F(CoreConfigServiceTest, ListenerMayRemoveAnotherDuringNotification) {
  auto second = std::make_unique<RecordingListener>();
  RecordingListener first;
  // Whichever runs first removes and destroys the other one. Both run on
  // the main looper, inside the service's notification.
  first.on_change = [&] {
    if (second) {
      service_->RemoveCoreConfigListener("k", second.get());
      second.reset();
    }
  };
  RecordingListener* second_raw = second.get();
  second->on_change = [&] { service_->RemoveCoreConfigListener("k", &first); };
  AddListener("k", &first);
  AddListener("k", second_raw);
  Answer(R"({"k": 1})");
  // Exactly one of the two heard of it; the other was removed first.
  EXPECT_EQ(first.keys.size() + (second ? second->keys.size() : 0), 1u);
}

TEST_F(CoreConfigServiceTest, ReplyAfterTheServiceIsGoneIsDropped) {
  WriteReply(
      "anon",
      R"({"status": 200, "delay_ms": 100, "body": {"code": 0, "data": {"a": 1}}})");
  OnMain([&] {
    service_->StartRequest();
    service_->OnUnInit();
    service_.reset();
  });
  ASSERT_TRUE(WaitForReplies(1));
}

TEST_F(CoreConfigServiceTest, WithoutAnApiClientTheRequestIsOnlyLogged) {
  MutableRuntimeHooks().send_core_config_request = nullptr;
  StartRequest();
  EXPECT_EQ(log_.Count("no API client, core config request not sent"), 1u);
  EXPECT_TRUE(PeerRequests().empty());
}

TEST_F(CoreConfigServiceTest, InitConfigStartsTheRegisteredService) {
  WriteReply(
      "anon",
      R"({"status": 200, "body": {"code": 0, "data": {"signal_enable_quic": true}}})");
  // Started where the service lives: the request's state is the main
  // looper's.
  OnMain([] { InitConfig(); });
  ASSERT_EQ(Sender::Instance().Requests().size(), 1u);
  EXPECT_FALSE(Sender::Instance().Requests()[0].need_auth);
  EXPECT_EQ(Sender::Instance().Requests()[0].url_path,
            "api/v3/config/appCoreConfig");
  ASSERT_TRUE(WaitForReplies(1));
  bool registered = false;
  bool quic = false;
  OnMain([&] {
    CoreConfigService* service = QueryCoreConfigService();
    registered = service != nullptr;
    quic = service && service->GetBooleanValue("signal_enable_quic", false);
  });
  ASSERT_TRUE(registered);
  EXPECT_TRUE(quic);
}

}  // namespace
}  // namespace core_config_service_impl_test
}  // namespace kevda
