// The long-connection service in a started runtime (kevda's main looper on
// its own thread) against the long connection's peer over TLS on 127.0.0.1,
// whose address the network settings name as "127.0.0.1:<port>".
#include "kevda/signal/signal_service_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/net/quic/quic_net_connection_impl.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/config/core_config_service_impl.h"
#include "kevda/services/config/core_config_service_peer_for_test.h"
#include "kevda/services/network/network_config_service_impl.h"
#include "kevda/services/server_push/server_push_service.h"
#include "kevda/services/task/task_service_impl.h"
#include "kevda/signal/business_rsp_packet.h"
#include "kevda/signal/connection_strategy.h"
#include "kevda/signal/pb/channel_watch_dog.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "kevda/signal/state_manager.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "quic_echo/quic_echo_peer.h"
#include "tests/peers/long_connection/lc_peer_for_test.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "util/time/time_util.h"

namespace kevda::signal {
namespace signal_service_impl_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::ManualClock;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

constexpr char kTokenA[] = "tok-A-SECRET-5d1e";
constexpr char kTokenB[] = "tok-B-SECRET-8c2f";

std::mutex g_mutex;
std::vector<std::string> g_reports;  // "code MV501=..."

void CaptureReport(int32_t,
                   const std::string& code,
                   std::unordered_map<std::string, std::string>&& params) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = params.find("MV501");
  g_reports.push_back(
      code + (it != params.end() ? " MV501=" + it->second : std::string()));
}

size_t ReportCount(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const std::string& r : g_reports)
    n += r == line;
  return n;
}

struct StateEvent {
  SignalState state, last;
  SignalError error;
  bool on_main;
};

class Listener : public SignalService::Listener {
 public:
  void OnSignalStateChanged(SignalState state,
                            SignalState last,
                            SignalError error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({state, last, error, base::IsInMainThread()});
  }
  std::vector<StateEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(SignalState state) {
    size_t n = 0;
    for (const auto& e : Events())
      n += e.state == state;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<StateEvent> events_;
};

class PushDelegate : public server_push::RawDataPushDelegate {
 public:
  void OnPushResult(uint32_t type, const std::string& content) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pushes_.push_back(std::to_string(type) + ":" + content +
                      (base::IsInMainThread() ? "" : " (off main)"));
  }
  std::vector<std::string> Pushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> pushes_;
};

// The wire form of a directed push: field 1 the type, field 2 the content.
std::string DirectedHex(uint32_t type, const std::string& content) {
  std::string bytes;
  bytes.push_back(0x08);
  bytes.push_back(static_cast<char>(type));
  bytes.push_back(0x12);
  bytes.push_back(static_cast<char>(content.size()));
  bytes += content;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// The remote configuration's "keep_alive_enable", switchable by the test.
class KeepAliveConfig : public NetworkConfigInterface {
 public:
  bool HasValue(const std::string& key) override {
    return key == "keep_alive_enable";
  }
  std::string GetStringValue(const std::string&, std::string d) override {
    return d;
  }
  bool GetBooleanValue(const std::string& key, bool d) override {
    return key == "keep_alive_enable" ? keep_alive.load() : d;
  }
  int64_t GetInt64Value(const std::string&, int64_t d) override { return d; }
  void AddConfigChangeListener(const std::string& key,
                               OnConfigChangeListener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key == "keep_alive_enable")
      listener_ = listener;
  }
  void RemoveConfigChangeListener(const std::string&,
                                  OnConfigChangeListener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ == listener)
      listener_ = nullptr;
  }
  void Set(bool value) {
    keep_alive = value;
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_)
      listener_->OnConfigChanged("keep_alive_enable");
  }

  std::atomic<bool> keep_alive{true};

 private:
  std::mutex mutex_;
  OnConfigChangeListener* listener_ = nullptr;
};

std::shared_ptr<KeepAliveConfig>& TheKeepAliveConfig() {
  static auto config = std::make_shared<KeepAliveConfig>();
  return config;
}

class SignalServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new util::file::TempDirForTest();
    certs_ok_ = base::net::test::MakeTestCertificates(certs_->path(), "lcsvc",
                                                      "127.0.0.1") &&
                base::net::AddTrustedCaFile(certs_->Path("lcsvc_ca.pem"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_);
    // The configuration outlives each case; a case that switched keep-alive
    // off must not leave the next one unable to connect.
    TheKeepAliveConfig()->keep_alive = true;
    peer_ = std::make_unique<::test::LongConnectionPeer>(
        dir_.path(), certs_->Path("lcsvc_cert.pem"),
        certs_->Path("lcsvc_key.pem"));
    ASSERT_GT(peer_->port(), 0);
    SetPlan("");
    utils::NetSettings settings;
    const std::string host = "127.0.0.1:" + std::to_string(peer_->port());
    settings.production = {"127.0.0.1:9", "127.0.0.1:9", host, host, ""};
    utils::SetNetSettingsForTest(settings);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_reports.clear();
    }
    // The built-in services first, then the network configuration over a
    // configuration the test switches.
    RegisterBuiltinServices();
    // The slots as the process had them, put back at the end. The built-in
    // registration runs once per process, so a case before this one may have
    // emptied or taken the long connection's slots; this case wants the
    // service's own (the push service subscribes through them).
    saved_hooks_ = GetRuntimeHooks();
    {
      RuntimeHooks& hooks = MutableRuntimeHooks();
      hooks.subscribe_long_connection_pushes = nullptr;
      hooks.unsubscribe_long_connection_pushes = nullptr;
      hooks.add_long_connection_state_listener = nullptr;
      hooks.remove_long_connection_state_listener = nullptr;
      hooks.restart_long_connection = nullptr;
      RegisterSignalServices();
      hooks.report_event = &CaptureReport;
    }
    ServiceFactory factory;
    factory.make = []() -> std::shared_ptr<Service> {
      return std::make_shared<NetworkConfigServiceImpl>(TheKeepAliveConfig());
    };
    factory.to_interface = [](Service* service) -> void* {
      return dynamic_cast<NetworkConfigService*>(service);
    };
    saved_network_config_ = FindServiceFactory(0, 4);
    internal::AddServiceFactory(0, 4, std::move(factory));
    test::StartRuntimeForTest(log_);
    service_ = QuerySignalServiceImpl();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(RunOnMainLooper([&] { service_->AddListener(&listener_); }));
  }

  void TearDown() override {
    if (Runtime::SharedInstance()) {
      EXPECT_TRUE(RunOnMainLooper([&] {
        if (auto* s = QuerySignalServiceImpl())
          s->RemoveListener(&listener_);
        if (auto* push = server_push::QueryServerPushService())
          push->UnsubscribeAll(&push_delegate_);
      }));
      Runtime::ShutdownRuntime();
    }
    if (saved_hooks_)
      MutableRuntimeHooks() = *saved_hooks_;
    // A connection may have taught the process the server's time.
    util::time::SetServerTimestamp(util::time::GetTimestamp());
    utils::SetNetSettingsForTest(utils::NetSettings());
    // The library's network configuration again for the tests that follow.
    if (saved_network_config_)
      internal::AddServiceFactory(0, 4, std::move(saved_network_config_));
    // Neither the log nor the peer's record ever holds a token.
    const std::string text = log_.Text();
    for (const char* secret : {kTokenA, kTokenB}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      EXPECT_EQ(peer_->FramesText().find(secret), std::string::npos);
    }
  }

  void SetPlan(const std::string& extra, const char* token = kTokenA) {
    SetPlanOf(*peer_, extra, token);
  }

  static void SetPlanOf(::test::LongConnectionPeer& peer,
                        const std::string& extra,
                        const char* token = kTokenA) {
    std::string plan = std::string(R"({"token":")") + token +
                       R"(","update_meta":{"code":0,"message":"ok"})";
    if (!extra.empty())
      plan += "," + extra;
    peer.SetPlan(plan + "}");
  }

  static void Login(const std::string& user, const std::string& token) {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = user;
    info["token"] = token;
    PlatformLoginSucceeded(info);
  }

  // Runs what the main and IO loopers hold, in the order the service's work
  // travels between them (the channel on the IO looper, listeners told on
  // the main one), twice over.
  static void SettleLoopers() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
    }
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  // The service's state, read on the main looper where its users read it.
  SignalState State() {
    SignalState state = kDisconnected;
    EXPECT_TRUE(RunOnMainLooper([&] { state = service_->GetState(); }));
    return state;
  }
  bool WaitState(SignalState state, uint64_t ms = 10000) {
    return WaitUntil([&] { return State() == state; }, ms);
  }
  int32_t ReconnectState() {
    int32_t state = -1;
    EXPECT_TRUE(RunOnMainLooper(
        [&] { state = StateManagerImpl::GetInstance()->reconnect_state(); }));
    return state;
  }
  bool WaitEvent(SignalState state, size_t count = 1, uint64_t ms = 10000) {
    return WaitUntil([&] { return listener_.Count(state) >= count; }, ms);
  }

  // The service's and its channel's lines of the log so far, for a failure
  // to say which step of a connection or disconnection did not come.
  std::string SignalLines() {
    std::string out;
    std::istringstream in(log_.Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find("[Signal]") != std::string::npos)
        out += line.substr(0, 300) + "\n";
    }
    return out;
  }

  std::vector<base::json::JsonValue> FramesOf(const std::string& cmd) {
    std::vector<base::json::JsonValue> out;
    for (auto& f : peer_->Frames()) {
      if (f["cmd"].AsString() == cmd && f["cmd_type"].AsUInt64() == 0)
        out.push_back(f);
    }
    return out;
  }

  void LoginAndConnect(const std::string& user = "user-a",
                       const char* token = kTokenA) {
    Login(user, token);
    ASSERT_TRUE(WaitEvent(kConnected));
  }

  // Sent from the main looper, as the services that use the connection
  // send; the future is read here.
  SignalService::ReplyFuture Request(const std::string& cmd,
                                     uint64_t timeout_ms) {
    vrpc::tavelin::conn_common::UpdateMetaReq req;
    auto* meta = req.add_meta_infos();
    meta->set_key("k");
    meta->set_value("v");
    std::optional<SignalService::ReplyFuture> future;
    EXPECT_TRUE(RunOnMainLooper([&] {
      future = service_->SendRequest(
          std::make_shared<PbReqPacket>(cmd, "conn_access",
                                        req.SerializeAsString()),
          timeout_ms, FROM_HERE);
    }));
    return std::move(*future);
  }

  static bool Done(const SignalService::ReplyFuture& f, uint64_t ms = 5000) {
    return WaitUntil([&] { return f.IsReady(); }, ms);
  }

  static util::file::TempDirForTest* certs_;
  static bool certs_ok_;
  util::file::TempDirForTest dir_;
  test::LogCaptureForTest log_;
  std::unique_ptr<::test::LongConnectionPeer> peer_;
  ServiceFactory saved_network_config_;
  // Empty until SetUp took them: a set-up that stopped early has nothing to
  // put back.
  std::optional<RuntimeHooks> saved_hooks_;
  SignalServiceImpl* service_ = nullptr;
  Listener listener_;
  PushDelegate push_delegate_;
};

util::file::TempDirForTest* SignalServiceTest::certs_ = nullptr;
bool SignalServiceTest::certs_ok_ = false;

TEST_F(SignalServiceTest, TheSettingsPortReplacesTheDefault) {
  std::string host, server_ip, random_id = "unread";
  int32_t port = 0, kind = 0;
  ASSERT_TRUE(RunOnMainLooper([&] {
    host = SignalServiceTestPeer::Host(*service_);
    port = SignalServiceTestPeer::Port(*service_);
    kind = service_->GetProtocolType();
    server_ip = service_->GetServerIp();
    random_id = service_->MakeRandomId();
  }));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, peer_->port());
  // The strategy's kind before its first choice.
  EXPECT_EQ(kind, ConnectionStrategy::kQuic);
  EXPECT_EQ(server_ip, "127.0.0.1");
  EXPECT_EQ(random_id, "");
}

TEST_F(SignalServiceTest, SignInAuthenticatesAndTellsListenersOnMain) {
  LoginAndConnect();
  const auto events = listener_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].state, kConnecting);
  EXPECT_EQ(events[0].last, kDisconnected);
  EXPECT_EQ(events[0].error, 0);
  EXPECT_EQ(events[1].state, kConnected);
  EXPECT_EQ(events[1].last, kConnecting);
  EXPECT_EQ(events[1].error, 0);
  EXPECT_TRUE(events[0].on_main && events[1].on_main);
  const auto frames = peer_->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["cmd"].AsString(), "auth-bind");
  EXPECT_EQ(frames[0]["message"]["auth_info"]["uid"].AsString(), "user-a");
  EXPECT_EQ(frames[0]["message"]["auth_info"]["source"].AsString(), "web");
  EXPECT_TRUE(frames[0]["token_ok"].AsBoolean());
}

// The peer's authentication reply carries no server time (0): the server
// clock the process learnt before stays, not 1970, which would make every
// span ending "now" look older than a day.
TEST_F(SignalServiceTest, AnAuthReplyWithoutTheServersTimeLeavesTheClock) {
  const int64_t learnt = util::time::GetTimestamp() + 3600;
  util::time::SetServerTimestamp(learnt);
  LoginAndConnect();
  // After the connected state's work on the main looper.
  ASSERT_TRUE(RunOnMainLooper([] {}));
  EXPECT_GE(util::time::GetServerTimestamp(), learnt);
  EXPECT_LE(util::time::GetServerTimestamp(), learnt + 60);
}

TEST_F(SignalServiceTest, DirectedPushesReachTheirDelegateOnceOnMain) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    server_push::QueryServerPushService()->Subscribe(15, &push_delegate_);
  }));
  LoginAndConnect();
  const std::string push = std::string(R"({"push":{"cmd":"directed",)") +
                           R"("msg_id":"m-1","body_hex":")" +
                           DirectedHex(15, "eval") + R"("}})";
  ASSERT_TRUE(peer_->Control(push));
  ASSERT_TRUE(peer_->Control(push));
  ASSERT_TRUE(
      peer_->Control(R"({"push":{"cmd":"nobody_listens","msg_id":"m-2"}})"));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Count("unexpected cmd:nobody_listens") > 0; }));
  const auto pushes = push_delegate_.Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], "15:eval");
  EXPECT_EQ(ReportCount("kevda_push_packet_conflict MV501=m-1"), 1u);
  EXPECT_EQ(ReportCount("kevda_push_packet_report_event MV501=directed"), 2u);
}

// The channel hears whether the service took each packet it handed on:
// nothing while disconnected, never the types that only go out.
TEST_F(SignalServiceTest, IncomingDataIsTakenOnlyWhenConnectedAndRoutable) {
  auto take = [&](int32_t cmd_type) {
    bool taken = false;
    EXPECT_TRUE(RunOnLooper(LooperThread::IOLooper(), [&] {
      taken = service_->OnIncomingData(0, cmd_type, "late_cmd", "no-such-id",
                                       std::string());
    }));
    return taken;
  };
  EXPECT_FALSE(take(1));
  EXPECT_EQ(log_.Count("SignalService is disconnect, ignore this data"), 1u);
  LoginAndConnect();
  const struct {
    int32_t cmd_type;
    bool taken;
  } cases[] = {{0, false}, {3, false}, {1, true}, {2, true}, {9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd_type);
    EXPECT_EQ(take(c.cmd_type), c.taken);
  }
  EXPECT_EQ(log_.Count("should not come here"), 2u);
}

TEST_F(SignalServiceTest, UpdateMetaIsAnsweredAndReported) {
  LoginAndConnect();
  auto future = Request("update-meta", 2000);
  ASSERT_TRUE(Done(future));
  UpdateMetaPbRspPacket reply;
  reply.Parse(future.GetValue());
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.rsp_code, 0);
  EXPECT_EQ(reply.message, "ok");
  EXPECT_EQ(ReportCount("kevda_packet_report_event MV501=0"), 1u);
}

TEST_F(SignalServiceTest, FailedRequestsGetTheirStatus) {
  // Before any sign-in there is no sender: answered at once.
  auto early = Request("silent", 200);
  ASSERT_TRUE(early.IsReady());
  EXPECT_EQ(early.GetValue()->status, 212u);

  LoginAndConnect();
  auto silent = Request("silent", 200);
  ASSERT_TRUE(Done(silent));
  EXPECT_EQ(silent.GetValue()->status, 1u);
  EXPECT_FALSE(silent.GetValue()->msg_id.empty());

  auto closed = Request("silent", 5000);
  ASSERT_TRUE(peer_->Control(R"({"close":true})"));
  ASSERT_TRUE(Done(closed));
  EXPECT_EQ(closed.GetValue()->status, 210u);
}

TEST_F(SignalServiceTest, ARequestWhileDisconnectedWaitsForTheConnection) {
  SetPlan(R"("auth":{"silent":true})");
  Login("user-a", kTokenA);
  ASSERT_TRUE(WaitEvent(kConnecting));
  auto pending = Request("silent", 200);
  ASSERT_TRUE(Done(pending));
  EXPECT_EQ(pending.GetValue()->status, 208u);
  EXPECT_EQ(pending.GetValue()->message, "waiting to connect until timeout");
  EXPECT_EQ(pending.GetValue()->msg_id, "");
}

TEST_F(SignalServiceTest, LanguageChangeUpdatesMetaOnlyWhileConnected) {
  SetPlan(R"("auth":{"silent":true})");
  Login("user-a", kTokenA);
  ASSERT_TRUE(WaitEvent(kConnecting));
  ASSERT_TRUE(RunOnMainLooper([&] { service_->OnLanguageChanged("fr-FR"); }));
  SetPlan("");
  ASSERT_TRUE(RunOnMainLooper([&] { service_->Disconnect(kReasonNotify); }));
  ASSERT_TRUE(WaitEvent(kConnected, 1, 15000));
  ASSERT_TRUE(RunOnMainLooper([&] { service_->OnLanguageChanged("de-DE"); }));
  ASSERT_TRUE(WaitUntil([&] { return FramesOf("update-meta").size() == 1; }))
      << FramesOf("update-meta").size() << " sent\n"
      << SignalLines();
  const auto frames = FramesOf("update-meta");
  EXPECT_EQ(frames[0]["meta"]["language"].AsString(), "de-DE");
}

TEST_F(SignalServiceTest, APeerCloseIsToldAndRetriedWithinTheFirstBackOff) {
  LoginAndConnect();
  ASSERT_TRUE(peer_->Control(R"({"close":true})"));
  ASSERT_TRUE(WaitEvent(kDisconnected));
  for (const auto& e : listener_.Events()) {
    if (e.state == kDisconnected) {
      EXPECT_NE(e.error, 0);
      EXPECT_EQ(e.last, kConnected);
    }
  }
  // The first delay of a back-off not yet grown is the random part alone.
  ASSERT_TRUE(WaitEvent(kConnected, 2, 4000));
  EXPECT_EQ(FramesOf("auth-bind").size(), 2u);
}

// A peer that lets every connection in and breaks it at once with a frame
// that is no frame meets the growing back-off: being authenticated is not
// being healthy. A connection that then holds past the threshold starts the
// back-off afresh. The delays are read on a clock the reconnect timer runs
// by: advanced to just before each expected delay, then on in small steps
// until the timer fired.
TEST_F(SignalServiceTest,
       APeerThatBreaksEveryConnectionMeetsTheGrowingBackOff) {
  // No ping falls due while a connection is held for a minute: the clock
  // moves on faster than a pong could come back.
  struct Tables {
    Tables() {
      EXPECT_TRUE(
          base::threading::test::RunOnLooper(LooperThread::IOLooper(), [] {
            ChannelWatchDogTestPeer::SetTables(
                {{15000, 20000, 30000}, {120000}, {120000, 0}});
          }));
    }
    ~Tables() {
      EXPECT_TRUE(base::threading::test::RunOnLooper(
          LooperThread::IOLooper(),
          [] { ChannelWatchDogTestPeer::ResetTables(); }));
    }
  } tables;
  ManualClock clock;
  constexpr uint64_t kStepMs = 50;
  constexpr uint64_t kRandomMs = 2000;
  const auto fired = [] {
    uint64_t n = 0;
    EXPECT_TRUE(RunOnMainLooper([&] {
      n = StateManagerTestPeer::ReconnectTimerFired(
          *StateManagerImpl::GetInstance());
    }));
    return n;
  };
  const auto running = [] {
    bool r = false;
    EXPECT_TRUE(RunOnMainLooper([&] {
      r = StateManagerTestPeer::TimerRunning(*StateManagerImpl::GetInstance());
    }));
    return r;
  };
  // How long the reconnect timer runs, when it runs for `at_least`. Read by
  // its firing, not by its running: the next connection may already have
  // broken and started it again.
  const auto delay = [&](uint64_t at_least) -> uint64_t {
    EXPECT_TRUE(running());
    const uint64_t before = fired();
    const auto start = clock.Now();
    const auto elapsed = [&] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() -
                                                                start)
              .count());
    };
    if (at_least > 0) {
      clock.Advance(std::chrono::milliseconds(at_least - 1));
      if (fired() != before)
        return elapsed();
    }
    while (fired() == before && elapsed() <= at_least + kRandomMs + kStepMs)
      clock.Advance(std::chrono::milliseconds(kStepMs));
    return elapsed();
  };

  // Eight zero bytes after the authentication reply: no magic.
  SetPlan(R"("raw":[{"hex":"0000000000000000"}])");
  Login("user-a", kTokenA);
  const std::vector<uint64_t> bases = {0,     1000,  1000,  2000,  3000,
                                       5000,  8000,  13000, 21000, 34000,
                                       55000, 60000, 60000};
  for (size_t i = 0; i < bases.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    ASSERT_TRUE(WaitEvent(kDisconnected, i + 1));
    // Each one was authenticated before it broke.
    ASSERT_EQ(listener_.Count(kConnected), i + 1);
    EXPECT_EQ(FramesOf("auth-bind").size(), i + 1);
    // The peer behaves from the connection after the last delay on.
    if (i + 1 == bases.size())
      SetPlan("");
    // Measured from the end of the clock's step that fired the timer
    // before: the connection it made may have broken and started this one
    // within that step (Advance runs what falls due and what follows at
    // once, the peer's answers included), up to a step earlier.
    const uint64_t waited = delay(bases[i]);
    EXPECT_GE(waited + kStepMs, bases[i]);
    EXPECT_LE(waited, bases[i] + kRandomMs + kStepMs);
  }
  ASSERT_TRUE(WaitEvent(kConnected, bases.size() + 1));

  // Held past the threshold, then closed by the peer: tried again after the
  // random part alone.
  clock.Advance(std::chrono::milliseconds(kHealthyConnectionMs));
  ASSERT_EQ(State(), kConnected);
  ASSERT_TRUE(peer_->Control(R"({"close":true})"));
  ASSERT_TRUE(WaitEvent(kDisconnected, bases.size() + 1));
  EXPECT_LE(delay(0), kRandomMs + kStepMs);
  ASSERT_TRUE(WaitEvent(kConnected, bases.size() + 2));
}

TEST_F(SignalServiceTest, AnAuthCodeOutsideTheRetryListStopsReconnecting) {
  SetPlan(R"("auth":{"code":41103})");
  Login("user-a", kTokenA);
  ASSERT_TRUE(WaitEvent(kDisconnected));
  EXPECT_EQ(listener_.Events().back().error, 41103);
  ASSERT_TRUE(WaitUntil([&] { return ReconnectState() == kReconnectStopped; }));
  // Past the first back-off (at most its random part, 2 s) by a clock the
  // reconnect timer runs by. A reconnect would have left the service
  // connecting, or its bind at the peer.
  {
    ManualClock clock;
    clock.Advance(std::chrono::milliseconds(2500));
  }
  SettleLoopers();
  EXPECT_EQ(State(), kDisconnected);
  EXPECT_EQ(FramesOf("auth-bind").size(), 1u);
}

TEST_F(SignalServiceTest, SignOutIsQuietAndEndsRequests) {
  SetPlan(R"("auth":{"silent":true})");
  Login("user-a", kTokenA);
  ASSERT_TRUE(WaitEvent(kConnecting));
  auto pending = Request("silent", 60000);
  const size_t told = listener_.Events().size();
  const size_t ends = peer_->Ends();
  PlatformLogout();
  ASSERT_TRUE(Done(pending));
  EXPECT_EQ(pending.GetValue()->status, 210u);
  ASSERT_TRUE(WaitState(kDisconnected));
  // Once the peer saw the connection end it has recorded all it carried:
  // a frame still on its way when the state changed is counted here.
  ASSERT_TRUE(WaitUntil([&] { return peer_->Ends() == ends + 1; }));
  const size_t frames = peer_->Frames().size();
  SettleLoopers();
  EXPECT_EQ(listener_.Events().size(), told);
  // No new connection, and nothing more on one.
  EXPECT_EQ(peer_->Frames().size(), frames);
  EXPECT_EQ(peer_->Ends(), ends + 1);
}

// The long connection never starts the core configuration (whose request
// would go out from every runtime that only wants a connection); once
// something else runs it, its "signal_enable_quic" reaches the strategy,
// a value it held before the connection listened included.
TEST_F(SignalServiceTest, TheQuicSwitchIsFollowedOnceTheCoreConfigurationRuns) {
  const auto live_core = [] {
    return QueryLiveService(kCoreServiceCategory,
                            ServiceKeyOf<CoreConfigService>::kId);
  };
  LoginAndConnect();
  ASSERT_TRUE(RunOnMainLooper([&] { EXPECT_EQ(live_core(), nullptr); }));
  PlatformLogout();
  ASSERT_TRUE(WaitState(kDisconnected));

  std::shared_ptr<ConnectionStrategy> strategy;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { strategy = SignalServiceTestPeer::Strategy(*service_); }));
  ASSERT_NE(strategy, nullptr);
  ASSERT_FALSE(strategy->GetQuicEnableConfig());
  const auto values = [](const char* text) {
    base::json::JsonValue value;
    EXPECT_EQ(value.ParseFromJson(text, std::strlen(text)), 0) << text;
    return value;
  };
  CoreConfigServiceImpl* core = nullptr;
  ASSERT_TRUE(RunOnMainLooper([&] {
    core = dynamic_cast<CoreConfigServiceImpl*>(QueryCoreConfigService());
    ASSERT_NE(core, nullptr);
    kevda::CoreConfigServiceTestPeer::SetValues(
        *core, values(R"({"signal_enable_quic": true})"));
  }));
  ASSERT_NE(core, nullptr);
  // Not heard yet: the service did not listen when it started.
  EXPECT_FALSE(strategy->GetQuicEnableConfig());
  // Its next connection finds the running configuration.
  Login("user-a", kTokenA);
  EXPECT_TRUE(WaitUntil([&] { return strategy->GetQuicEnableConfig(); }));
  ASSERT_TRUE(RunOnMainLooper([&] {
    kevda::CoreConfigServiceTestPeer::SetValues(
        *core, values(R"({"signal_enable_quic": false})"));
  }));
  EXPECT_FALSE(strategy->GetQuicEnableConfig());
  // Other keys leave the switch alone.
  ASSERT_TRUE(RunOnMainLooper([&] {
    kevda::CoreConfigServiceTestPeer::SetValues(
        *core, values(R"({"signal_enable_quic": true, "other": 1})"));
    kevda::CoreConfigServiceTestPeer::SetValues(*core,
                                                values(R"({"other": 2})"));
  }));
  EXPECT_TRUE(strategy->GetQuicEnableConfig());
}

TEST_F(SignalServiceTest, SigningInAsAnotherUserReplacesTheChannel) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    server_push::QueryServerPushService()->Subscribe(15, &push_delegate_);
  }));
  LoginAndConnect("user-a", kTokenA);
  SetPlan("", kTokenB);
  Login("user-b", kTokenB);
  ASSERT_TRUE(WaitUntil([&] { return FramesOf("auth-bind").size() == 2; }));
  const auto binds = FramesOf("auth-bind");
  EXPECT_EQ(binds[1]["message"]["auth_info"]["uid"].AsString(), "user-b");
  EXPECT_TRUE(binds[1]["token_ok"].AsBoolean());
  ASSERT_TRUE(WaitState(kConnected));
  ASSERT_TRUE(peer_->Control(std::string(R"({"push":{"cmd":"directed",)") +
                             R"("msg_id":"b-1","body_hex":")" +
                             DirectedHex(15, "for-b") + R"("}})"));
  ASSERT_TRUE(WaitUntil([&] { return push_delegate_.Pushes().size() == 1; }));
  EXPECT_EQ(push_delegate_.Pushes()[0], "15:for-b");
  // The same user and token again change nothing: no new connection is
  // started (the listeners would be told it connects) nor bound.
  const std::string heard = "when login succeeded, keep_alive_enable";
  const size_t logins = log_.Count(heard);
  const size_t told = listener_.Events().size();
  Login("user-b", kTokenB);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(heard) > logins; }));
  SettleLoopers();
  EXPECT_EQ(State(), kConnected);
  EXPECT_EQ(listener_.Events().size(), told);
  EXPECT_EQ(FramesOf("auth-bind").size(), 2u);
  EXPECT_EQ(log_.Count("login without logout before"), 1u);
}

TEST_F(SignalServiceTest, KeepAliveOffForbidsConnectingUntilItIsOn) {
  TheKeepAliveConfig()->keep_alive = false;
  Login("user-a", kTokenA);
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("signal service is disabled") > 0; }));
  SettleLoopers();
  EXPECT_TRUE(FramesOf("auth-bind").empty());
  EXPECT_EQ(State(), kDisconnected);
  TheKeepAliveConfig()->Set(true);
  ASSERT_TRUE(WaitEvent(kConnected));
  EXPECT_EQ(FramesOf("auth-bind").size(), 1u);
  // Switched off again: a quiet disconnect.
  const size_t told = listener_.Events().size();
  TheKeepAliveConfig()->Set(false);
  ASSERT_TRUE(WaitState(kDisconnected));
  SettleLoopers();
  EXPECT_EQ(listener_.Events().size(), told);
}

TEST_F(SignalServiceTest, RestartTellsListeners401AndConnectsAgain) {
  LoginAndConnect();
  ASSERT_NE(GetRuntimeHooks().restart_long_connection, nullptr);
  GetRuntimeHooks().restart_long_connection(2);
  ASSERT_TRUE(WaitEvent(kDisconnected));
  bool told = false;
  for (const auto& e : listener_.Events())
    told = told || (e.state == kDisconnected && e.error == 401);
  EXPECT_TRUE(told);
  ASSERT_TRUE(WaitEvent(kConnected, 2, 5000));
}

TEST_F(SignalServiceTest, SuspendDisconnectsQuietlyAndResumeReconnects) {
  LoginAndConnect();
  const size_t told = listener_.Events().size();
  util::applifecycle::ReportAppSuspend();
  ASSERT_TRUE(WaitState(kDisconnected));
  SettleLoopers();
  EXPECT_EQ(listener_.Events().size(), told);
  util::applifecycle::ReportAppResume();
  ASSERT_TRUE(WaitEvent(kConnected, 2));
}

TEST_F(SignalServiceTest, TheDisconnectTaskIsToldWith401AndHolds) {
  LoginAndConnect();
  ASSERT_TRUE(RunOnMainLooper([] {
    dynamic_cast<TaskServiceImpl*>(QueryTaskService())
        ->OnTaskShouldExcute(TaskInfo("disconnect"));
  }));
  ASSERT_TRUE(WaitEvent(kDisconnected)) << SignalLines();
  EXPECT_EQ(listener_.Events().back().error, 401);
  EXPECT_EQ(ReconnectState(), kReconnectHeld);
}

TEST_F(SignalServiceTest, AnEndedStateManagerGetsNoMoreTasks) {
  ASSERT_TRUE(RunOnMainLooper([] { StateManagerImpl::Destroy(); }));
  // Delivered to a freed manager, this would be a use after free.
  ASSERT_TRUE(RunOnMainLooper([] {
    dynamic_cast<TaskServiceImpl*>(QueryTaskService())
        ->OnTaskShouldExcute(TaskInfo("disconnect"));
  }));
  EXPECT_EQ(log_.Count("task should excute: disconnect"), 0u);
  ASSERT_TRUE(RunOnMainLooper([] { StateManagerImpl::GetInstance(); }));
}

TEST_F(SignalServiceTest, ShutDownWhileConnectingCallsNobodyAfterwards) {
  SetPlan(R"("auth":{"silent":true})");
  Login("user-a", kTokenA);
  ASSERT_TRUE(WaitEvent(kConnecting));
  const size_t told = listener_.Events().size();
  Runtime::ShutdownRuntime();
  // The shut-down has stopped the loopers and joined their threads: nobody
  // is left who could call.
  EXPECT_EQ(base::threading::LooperThread::MainLooper(), nullptr);
  EXPECT_EQ(base::threading::LooperThread::IOLooper(), nullptr);
  EXPECT_EQ(listener_.Events().size(), told);
}

// With QUIC switched on and found reachable on this network, the service
// connects over QUIC (here through the QUIC peer's relay to a peer of its
// own), authenticates there and gets its pushes; the attempt's result clears
// the crash flag its choice set.
TEST_F(SignalServiceTest, AChosenQuicConnectionAuthenticatesThroughTheRelay) {
  util::file::TempDirForTest plain_dir;
  ::test::LongConnectionPeer plain(plain_dir.path());
  ASSERT_GT(plain.port(), 0);
  SetPlanOf(plain, "");
  ::test::QuicEchoPeer::Options options;
  options.alpn = kevda::net::kQuicNetConnectionAlpn;
  options.cert_file = certs_->Path("lcsvc_cert.pem");
  options.key_file = certs_->Path("lcsvc_key.pem");
  options.behaviour = ::test::QuicEchoPeer::Behaviour::kRelay;
  options.relay_port = plain.port();
  ::test::QuicEchoPeer relay(options);
  ASSERT_GT(relay.port(), 0);

  auto store = base::zkv::ZKV::Concurrent(
      util::file::MakeFilePath(GetGlobalPreferencesDirPath(),
                               ConnectionStrategy::kStoreName),
      base::zkv::ZKVVersionConfig::
          KeepOldVersionAndUseLatestVersionForNewFile());
  ASSERT_TRUE(store);
  store->SetBool(ConnectionStrategy::kQuicConfigKey, true);
  store->SetInt32(ConnectionStrategy::ConnectivityKey(
                      ConnectionStrategy::CurrentNetworkStr()),
                  1);
  // As the service's own start sets its servers, off the main looper: there
  // the strategy asks for no check of its own, and the stored reachability
  // decides.
  service_->SetQuicServerInfo("127.0.0.1", relay.port(), false);
  ASSERT_TRUE(RunOnMainLooper([&] {
    server_push::QueryServerPushService()->Subscribe(15, &push_delegate_);
  }));

  LoginAndConnect();
  int32_t kind = 0;
  std::string domain;
  ASSERT_TRUE(RunOnMainLooper([&] {
    kind = service_->GetProtocolType();
    domain = service_->GetCurrentDomain();
  }));
  EXPECT_EQ(kind, ConnectionStrategy::kQuic);
  EXPECT_EQ(domain, "127.0.0.1");
  EXPECT_GE(relay.handshakes(), 1);
  bool bound = false;
  for (auto& f : plain.Frames())
    bound = bound || f["cmd"].AsString() == "auth-bind";
  EXPECT_TRUE(bound);
  EXPECT_TRUE(FramesOf("auth-bind").empty());  // the TCP peer saw nothing
  EXPECT_EQ(ReportCount("kevda_connect_strategy MV501=true"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !store->GetBool("empty_version"); }));

  ASSERT_TRUE(plain.Control(std::string(R"({"push":{"cmd":"directed",)") +
                            R"("msg_id":"m-q","body_hex":")" +
                            DirectedHex(15, "quic") + R"("}})"));
  ASSERT_TRUE(WaitUntil([&] { return !push_delegate_.Pushes().empty(); }));
  EXPECT_EQ(push_delegate_.Pushes()[0], "15:quic");
}

}  // namespace
}  // namespace signal_service_impl_test
}  // namespace kevda::signal
