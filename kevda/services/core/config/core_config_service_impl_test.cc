/*
 * Runs the core config service on a main looper that is the test's own thread, against a loopback
 * API server whose replies the cases write as files. Requests leave through a runtime hook set to
 * Sender, which records them and passes them on to the real API client, so a case can count what
 * was asked, answered and dropped. Time is a variable of the fixture, which tests the limit on
 * request frequency without waiting. SetUp and TearDown depend on their order: loopers before
 * runtime before service, and the reverse at the end.
 */
#include "kevda/services/core/config/core_config_service_impl.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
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
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "kevda/framework/src/runtime/runtime.h"
#include "kevda/framework/src/runtime/runtime_for_test.h"
#include "kevda/framework/src/runtime/runtime_hooks.h"
#include "kevda/framework/src/runtime/service_accessors.h"
#include "kevda/platform/Desktop/desktop_account_service.h"
#include "kevda/services/core/cgi/core_config_sender.h"
#include "kevda/utils/kevda_utils.h"
#include "kevda/utils/net_settings.h"
#include "tests/peers/api/api_peer_for_test.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

// The API server of these tests (core_config_peer_for_test.py), over HTTPS
// with a test CA, reached as a.test.
class CoreConfigPeer : public base::net::test::TestPeer {
 public:
  explicit CoreConfigPeer(const std::string& dir)
      : TestPeer("kevda/services/core/config/core_config_peer_for_test.py",
                 Prepare(dir)) {}

 private:
  // Static because it runs while the base class's arguments are being made, before this object
  // exists. That also puts the certificates and the trusted CA in place before the server is
  // started.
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
    // One record for the whole process, so SetUp and TearDown both reset it to keep the cases
    // apart.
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
    cgi::SendCoreConfigRequest(request,
                               [on_reply](int32_t http_status, int64_t code,
                                          const base::json::JsonValue& data) {
                                 // Counted before the service handles the reply. WaitForReplies
                                 // reads the count only after the looper has gone idle, when the
                                 // handling is over as well.
                                 Instance().delivered.fetch_add(1);
                                 on_reply(http_status, code, data);
                               });
    // A withdrawn request gets no reply, so its cancellation is counted instead. Otherwise
    // WaitForReplies would wait for it in vain. A request without a token can only end with a
    // reply.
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
    // Hands out a copy made under the lock, so a case can index it while further requests are
    // being recorded.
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
    // Runs after the key is noted, and may remove or destroy other listeners in the middle of a
    // notification.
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

// A runtime whose main looper is this thread, the loopback API server, and a
// service on a clock the test moves.
class CoreConfigServiceTest : public ::testing::Test {
 protected:
  // The peer works in the temporary directory of log_, so log_ must stay declared before peer_.
  // Members are built in the order of their declaration, not of this list.
  CoreConfigServiceTest()
      : log_(/*start=*/false), peer_(log_.temp().Path("")) {}

  void SetUp() override {
    // Port 0 means that the server did not come up, and no case could get a reply.
    ASSERT_NE(peer_.port(), 0);
    utils::NetSettings settings;
    settings.production.api = "a.test:" + std::to_string(peer_.port());
    utils::SetNetSettingsForTest(settings);
    base::threading::LooperOptions options;
    // With the main looper on this thread, posted work runs only when a case pumps it. Between two
    // calls of a case nothing can slip in.
    options.main_on_calling_thread = true;
    options.create_compute = false;
    LooperThread::InitializeLoopers("kevda", options);
    test::StartRuntimeForTest(log_);
    // Begins signed out, whatever account an earlier case left behind.
    PlatformLogout();

    Sender::Instance().Reset();
    // Set before the service is made, so that no request of it can go past the record.
    MutableRuntimeHooks().send_core_config_request = &Sender::Send;
    service_ = MakeService();
  }

  void TearDown() override {
    // Some cases have already shut the service down and dropped it.
    if (service_)
      service_->OnUnInit();
    service_.reset();
    // Signs out once the service is gone, so this log-out does not reach it.
    PlatformLogout();
    // Every request sent has ended before the next test.
    EXPECT_TRUE(
        WaitForReplies(static_cast<int>(Sender::Instance().Requests().size())));
    Sender::Instance().Reset();
    MutableRuntimeHooks().send_core_config_request =
        &cgi::SendCoreConfigRequest;
    // Comes after the wait above, which needs the looper and the API client still running to bring
    // in the last replies.
    Runtime::ShutdownRuntime();
    utils::SetNetSettingsForTest(saved_net_settings_);
    // The loopers go with the case: the next one makes its own, with its
    // main looper where it wants it.
    base::threading::LooperThread::UnInitializeLoopers();
  }

  std::shared_ptr<CoreConfigServiceImpl> MakeService() {
    // The service reads now_ms_ through the fixture at each call, so a case moves time just by
    // changing the member.
    auto service =
        std::make_shared<CoreConfigServiceImpl>([this] { return now_ms_; });
    service->OnInit();
    return service;
  }

  // The kind is "anon" or "auth" and names the file the server answers from. Writing again
  // replaces the earlier reply.
  void WriteReply(const std::string& kind, const std::string& reply) {
    std::ofstream(log_.temp().Path(kind + ".json")) << reply;
  }
  // Gives one line per request that reached the server, and an empty list when the log was never
  // written.
  std::vector<std::string> PeerRequests() {
    std::ifstream in(log_.temp().Path("requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  // Runs the main looper until `count` replies in all were handed over or
  // dropped.
  bool WaitForReplies(int count) {
    // The count is a total since the last reset, not a number of further replies: after
    // WaitForReplies(1), the next single reply is awaited with 2.
    return base::threading::test::WaitUntil(
        [&] {
          base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper());
          return Sender::Instance().delivered + Sender::Instance().dropped >=
                 count;
        },
        20000);
  }
  // One request with `data` as the envelope's data, answered and handled.
  void Answer(const std::string& data) {
    // Only the anonymous reply is written, so this helper works only while nobody is signed in.
    WriteReply("anon",
               R"({"status": 200, "body": {"code": 0, "data": )" + data + "}}");
    const int before =
        Sender::Instance().delivered + Sender::Instance().dropped;
    // Moves just beyond the minimum interval, so that repeated calls in one case are not turned
    // away as too frequent.
    now_ms_ += CoreConfigServiceImpl::kMinRequestIntervalMs + 1;
    service_->StartRequest();
    ASSERT_TRUE(WaitForReplies(before + 1));
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  test::LogCaptureForTest log_;
  CoreConfigPeer peer_;
  test::ScopedTestHosts hosts_;
  uint64_t now_ms_ = 1000000;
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
    // Each row needs a fresh service. The value stored by the first row would otherwise still be
    // there in the third, and the clock does not move, so the second request would be turned away.
    service_->OnUnInit();
    service_ = MakeService();
    WriteReply("anon", R"({"status": )" + std::to_string(c.status) +
                           R"(, "body": {"code": )" + std::to_string(c.code) +
                           R"(, "data": {"a": true}}})");
    const int before = Sender::Instance().delivered;
    service_->StartRequest();
    ASSERT_TRUE(WaitForReplies(before + 1));
    EXPECT_EQ(service_->GetBooleanValue("a", false), c.stored);
    // The log is not cleared between rows, but status and code together make this text different
    // for each row.
    const std::string failure =
        "core config request failed, status code: " + std::to_string(c.status) +
        ", code:" + std::to_string(c.read_code);
    EXPECT_EQ(log_.Count(failure), c.stored ? 0u : 1u);
  }
}

TEST_F(CoreConfigServiceTest, OneRequestPerKindAndMinute) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  WriteReply("auth", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  service_->StartRequest();
  // Ten seconds later is still within the interval: the call is logged and sends nothing.
  now_ms_ += 10000;
  service_->StartRequest();
  EXPECT_EQ(Sender::Instance().Requests().size(), 1u);
  EXPECT_EQ(log_.Count("Request ignored due to high frequency. need_auth_: 0"),
            1u);

  // A login uses the other kind's time: not held back by the request above.
  PlatformLoginSucceeded(Login("u1", "secret-token"));
  // The login sends its request by itself, at the same clock time at which the anonymous one was
  // just refused. Calling StartRequest once more then meets the limit of the authenticated kind.
  ASSERT_EQ(Sender::Instance().Requests().size(), 2u);
  EXPECT_TRUE(Sender::Instance().Requests()[1].need_auth);
  service_->StartRequest();
  EXPECT_EQ(log_.Count("Request ignored due to high frequency. need_auth_: 1"),
            1u);

  now_ms_ += CoreConfigServiceImpl::kMinRequestIntervalMs + 1;
  service_->StartRequest();
  EXPECT_EQ(Sender::Instance().Requests().size(), 3u);
  // Three ends for three requests: the anonymous one dropped by the login, and two authenticated
  // ones answered.
  ASSERT_TRUE(WaitForReplies(3));
  // The login withdrew the anonymous request, which may or may not have
  // reached the server by then; the other two did.
  std::vector<std::string> seen = PeerRequests();
  // Takes out the anonymous line if it is there, so the comparison does not depend on how far that
  // request got.
  std::erase(seen, "anon");
  EXPECT_EQ(seen, (std::vector<std::string>{"auth secret-token",
                                            "auth secret-token"}));
  EXPECT_EQ(Sender::Instance().dropped.load(), 1);
  // The login token never reaches the log.
  EXPECT_EQ(log_.Count("secret-token"), 0u);
}

TEST_F(CoreConfigServiceTest, FirstRequestOfAKindIsNotHeldBackOnAYoungClock) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  now_ms_ = 5000;  // a machine that started seconds ago
  // If a request never sent were treated as sent at time 0, this one would look only 5000 ms
  // younger and be held back.
  service_->StartRequest();
  EXPECT_EQ(Sender::Instance().Requests().size(), 1u);
  ASSERT_TRUE(WaitForReplies(1));
}

TEST_F(CoreConfigServiceTest, LoginCancelsThePendingUnauthenticatedRequest) {
  // The delay of 300 ms keeps this request unanswered until the login arrives.
  WriteReply(
      "anon",
      R"({"status": 200, "delay_ms": 300, "body": {"code": 0, "data": {"anon": true}}})");
  WriteReply("auth",
             R"({"status": 200, "body": {"code": 0, "data": {"auth": true}}})");
  service_->StartRequest();
  PlatformLoginSucceeded(Login("u1", "tok"));

  auto requests = Sender::Instance().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Only the anonymous request carries a token, since it is the one a login withdraws. The
  // authenticated request has none.
  ASSERT_NE(requests[0].cancel_token, nullptr);
  EXPECT_TRUE(requests[0].cancel_token->IsCancelled());
  EXPECT_EQ(requests[1].cancel_token, nullptr);
  EXPECT_EQ(log_.Count("cancel last not need auth request"), 1u);

  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(Sender::Instance().dropped.load(), 1);
  // The withdrawn reply must leave no value behind, although the server was told to send one.
  EXPECT_FALSE(service_->GetBooleanValue("anon", false));
  EXPECT_TRUE(service_->GetBooleanValue("auth", false));
}

TEST_F(CoreConfigServiceTest, ListenersHearOnlyOfAddedOrChangedKeys) {
  RecordingListener a, b;
  service_->AddCoreConfigListener("a", &a);
  // Adding the same listener for the same key again has no effect: the first answer below gives it
  // one entry, not two.
  service_->AddCoreConfigListener("a", &a);
  service_->AddCoreConfigListener("b", &b);

  Answer(R"({"a": true})");
  EXPECT_EQ(a.keys, std::vector<std::string>{"a"});
  // The value of "a" is the same as before, so only the listener of the new key "b" hears of this
  // answer.
  Answer(R"({"a": true, "b": "x"})");
  EXPECT_EQ(a.keys, std::vector<std::string>{"a"});
  EXPECT_EQ(b.keys, std::vector<std::string>{"b"});
  EXPECT_TRUE(service_->GetBooleanValue("a", false));
  EXPECT_EQ(service_->GetStringValue("b", ""), "x");
  // A key missing from a later answer keeps its value.
  Answer(R"({"a": false})");
  EXPECT_EQ(a.keys, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(service_->GetStringValue("b", ""), "x");
  // An empty object changes nothing and tells nobody.
  Answer("{}");
  EXPECT_EQ(a.keys.size(), 2u);
  EXPECT_EQ(b.keys.size(), 1u);

  // One removal is enough, even though the listener was added twice.
  service_->RemoveCoreConfigListener("a", &a);
  Answer(R"({"a": true})");
  EXPECT_EQ(a.keys.size(), 2u);
}

TEST_F(CoreConfigServiceTest, ReadsOfAnotherKindAnswerTheDefault) {
  Answer(R"({"n": 1, "t": "true", "o": {"x": 1}})");
  EXPECT_TRUE(service_->GetBooleanValue("n", true));
  // The string "true" is not turned into a boolean, so the default false comes back.
  EXPECT_FALSE(service_->GetBooleanValue("t", false));
  EXPECT_EQ(service_->GetStringValue("n", "d"), "d");
  EXPECT_EQ(service_->GetStringValue("t", "d"), "true");
  EXPECT_EQ(service_->GetStringValue("o", "d"), "d");
  EXPECT_EQ(service_->GetStringValue("absent", "d"), "d");
  // Two complaints of each sort: "n" and "t" read as booleans, "n" and "o" read as strings. The
  // absent key gives its default without a complaint.
  EXPECT_EQ(log_.Count("not boolean type! please check!"), 2u);
  EXPECT_EQ(log_.Count("not string type! please check!"), 2u);

  // An array in place of the object is refused as a whole, and the values stored earlier stay
  // readable.
  Answer("[1, 2]");
  EXPECT_EQ(log_.Count("json is not object!"), 1u);
  EXPECT_EQ(service_->GetStringValue("t", "d"), "true");
}

TEST_F(CoreConfigServiceTest,
       LogoutForgetsValuesSilentlyAndNextRequestIsUnauthenticated) {
  WriteReply("auth",
             R"({"status": 200, "body": {"code": 0, "data": {"a": true}}})");
  RecordingListener a;
  service_->AddCoreConfigListener("a", &a);
  PlatformLoginSucceeded(Login("u1", "tok"));
  ASSERT_TRUE(WaitForReplies(1));
  EXPECT_TRUE(service_->GetBooleanValue("a", false));

  PlatformLogout();
  // The value is gone, but the listener's count stays at one: the log-out itself is not reported
  // as a change.
  EXPECT_FALSE(service_->GetBooleanValue("a", false));
  EXPECT_EQ(a.keys.size(), 1u);

  // Both kinds may go at once again; without a login it is the anonymous one.
  WriteReply("anon",
             R"({"status": 200, "body": {"code": 0, "data": {"a": true}}})");
  service_->StartRequest();
  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(PeerRequests(), (std::vector<std::string>{"auth tok", "anon"}));
  // The new value is the same true as before the log-out. It is announced again because the
  // log-out had removed it, which makes it an added key.
  EXPECT_EQ(a.keys.size(), 2u);  // listeners stay across logout
}

TEST_F(CoreConfigServiceTest, ResumeFetchesAgain) {
  WriteReply("anon", R"({"status": 200, "body": {"code": 0, "data": {}}})");
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  // Making the service in SetUp sends nothing, so this one request is the work of the resume.
  EXPECT_EQ(Sender::Instance().Requests().size(), 1u);
  EXPECT_EQ(log_.Count("start request core config by OnResume"), 1u);
  ASSERT_TRUE(WaitForReplies(1));
}

TEST_F(CoreConfigServiceTest, ListenerMayRemoveAnotherDuringNotification) {
  // Held by pointer so that it can be destroyed in the middle of the notification.
  auto second = std::make_unique<RecordingListener>();
  RecordingListener first;
  // Whichever runs first removes and destroys the other one.
  first.on_change = [&] {
    if (second) {
      // Removed before it is destroyed, because the service keeps plain pointers and would
      // otherwise call a dead listener.
      service_->RemoveCoreConfigListener("k", second.get());
      second.reset();
    }
  };
  RecordingListener* second_raw = second.get();
  // Both directions are set up, so the case does not depend on which listener is called first.
  // This side only removes the other, which lives on the stack.
  second->on_change = [&] { service_->RemoveCoreConfigListener("k", &first); };
  service_->AddCoreConfigListener("k", &first);
  service_->AddCoreConfigListener("k", second_raw);
  // If `first` runs first, it has one key and the other is destroyed, which counts as 0. If the
  // other runs first, the counts are 0 and 1. The sum is 1 either way.
  Answer(R"({"k": 1})");
  // Exactly one of the two heard of it; the other was removed first.
  EXPECT_EQ(first.keys.size() + (second ? second->keys.size() : 0), 1u);
}

TEST_F(CoreConfigServiceTest, ReplyAfterTheServiceIsGoneIsDropped) {
  WriteReply(
      "anon",
      R"({"status": 200, "delay_ms": 100, "body": {"code": 0, "data": {"a": 1}}})");
  service_->StartRequest();
  // The reply is held back for 100 ms, so the service is shut down and released while its request
  // is still open.
  service_->OnUnInit();
  service_.reset();
  // Satisfied whether the request is answered or dropped. What matters is that a reply handed over
  // now finds no service and does no harm.
  ASSERT_TRUE(WaitForReplies(1));
}

TEST_F(CoreConfigServiceTest, WithoutAnApiClientTheRequestIsOnlyLogged) {
  // TearDown sets the hook again, so the change stays within this case. Nothing passes through
  // Sender, and TearDown then has no reply to wait for.
  MutableRuntimeHooks().send_core_config_request = nullptr;
  service_->StartRequest();
  EXPECT_EQ(log_.Count("no API client, core config request not sent"), 1u);
  EXPECT_TRUE(PeerRequests().empty());
}

TEST_F(CoreConfigServiceTest, InitConfigStartsTheRegisteredService) {
  WriteReply(
      "anon",
      R"({"status": 200, "body": {"code": 0, "data": {"signal_enable_quic": true}}})");
  // Works on the service in the registry, which is a different object from service_. A single
  // request shows that service_ did not send one too.
  InitConfig();
  ASSERT_EQ(Sender::Instance().Requests().size(), 1u);
  EXPECT_FALSE(Sender::Instance().Requests()[0].need_auth);
  EXPECT_EQ(Sender::Instance().Requests()[0].url_path,
            "api/v3/config/appCoreConfig");
  ASSERT_TRUE(WaitForReplies(1));
  ASSERT_NE(QueryCoreConfigService(), nullptr);
  // Read through the registry, because the reply went to the registered service and service_ knows
  // nothing of it.
  EXPECT_TRUE(
      QueryCoreConfigService()->GetBooleanValue("signal_enable_quic", false));
}

}  // namespace
}  // namespace kevda
