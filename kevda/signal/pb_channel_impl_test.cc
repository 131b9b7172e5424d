// The channel over real sockets: the long connection's peer on 127.0.0.1,
// over TLS, or over QUIC through the QUIC peer's relay to the same peer.
#include "kevda/signal/pb_channel_impl.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/loopback_for_test.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/net/connection_builders.h"
#include "kevda/net/quic/quic_net_connection_impl.h"
#include "kevda/signal/packet_processor.h"
#include "kevda/signal/pb/channel_watch_dog.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "quic_echo/quic_echo_peer.h"
#include "tests/peers/long_connection/lc_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::signal {
namespace pb_channel_impl_test {
namespace {

using base::threading::Looper;
using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;

// Three distinct markers that go in with the bind request. TearDown() searches the log and the
// peer's record for them, so each must be a string that nothing else would print.
constexpr char kToken[] = "tok-SECRET-1f3a";
constexpr char kUskey[] = "usk-SECRET-77c2";
constexpr char kMd5[] = "md5-SECRET-90ab";

// Runs the task on the looper and blocks until it has finished, which is why capturing the
// caller's locals by reference works. Called from the looper's own thread it would wait for a task
// that can't start.
void RunOn(const std::shared_ptr<Looper>& looper, std::function<void()> task) {
  std::promise<void> done;
  looper->PostTask(FROM_HERE, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// One flat record for the three kinds of callback; the fields a kind doesn't use keep their
// defaults. A "data" or "verify" event therefore has state 0, which matches neither connected (1)
// nor disconnected (-1).
struct Event {
  std::string kind;  // "state", "data", "verify"
  int32_t state = 0;
  ChannelErrCode error = 0;
  std::string message;
  int32_t status = 0;
  int32_t cmd_type = 0;
  std::string cmd, msg_id, body;
};

// Turns delegate callbacks into a list that the test thread polls. Callbacks append under mutex_
// and the wait methods work on copies, so neither side holds the lock while it does anything else.
class Recorder : public ChannelClient::Delegate {
 public:
  void OnStateChange(ChannelState state) override {
    Event e;
    e.kind = "state";
    e.state = state;
    // Read from inside the callback on purpose: this holds the channel to copying the client's
    // error before it tells of the state.
    e.error = channel->GetLastError();
    e.message = channel->GetLastErrorMessage();
    Add(std::move(e));
  }
  bool OnIncomingData(int32_t status,
                      int32_t cmd_type,
                      const std::string& cmd,
                      const std::string& msg_id,
                      const std::string& body) override {
    Event e;
    e.kind = "data";
    e.status = status;
    e.cmd_type = cmd_type;
    e.cmd = cmd;
    e.msg_id = msg_id;
    e.body = body;
    // The hook runs before the event is recorded and outside mutex_. It may send or sleep without
    // blocking Events(), and a test that sees the event in the list knows the hook has finished
    // with it.
    if (on_data)
      on_data(e);
    Add(std::move(e));
    return true;
  }
  int32_t HandleSSLVerify(int32_t error,
                          const std::string&,
                          const std::string&,
                          const std::tm&) override {
    Event e;
    e.kind = "verify";
    e.error = error;
    Add(std::move(e));
    // Refuses the certificate, so a failed verification ends the attempt.
    return 0;
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The first state change to `state`.
  bool WaitState(int32_t state, Event* out = nullptr, uint64_t ms = 10000) {
    // Events are never removed, so a state reached before the call counts as well, and a second
    // wait for the same state finds the first one again. A case that needs a fresh start takes a
    // new Recorder, as Reconnect() does.
    return WaitUntil(
        [&] {
          for (const Event& e : Events()) {
            if (e.kind == "state" && e.state == state) {
              if (out)
                *out = e;
              return true;
            }
          }
          return false;
        },
        ms);
  }
  // The first state change of any kind.
  bool WaitAnyState(Event* out, uint64_t ms = 10000) {
    return WaitUntil(
        [&] {
          for (const Event& e : Events()) {
            if (e.kind == "state") {
              *out = e;
              return true;
            }
          }
          return false;
        },
        ms);
  }
  bool WaitData(const std::string& cmd, Event* out = nullptr) {
    return WaitUntil([&] {
      for (const Event& e : Events()) {
        if (e.kind == "data" && e.cmd == cmd) {
          if (out)
            *out = e;
          return true;
        }
      }
      return false;
    });
  }

  // Must be set before the channel can report anything, since OnStateChange() uses it without a
  // null check; Connect() sets it ahead of the channel's own Connect.
  ChannelClient* channel = nullptr;
  std::function<void(const Event&)> on_data;

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Passes every outgoing frame through unchanged and answers every received
// packet with a copy whose body is "mock".
class PassThroughInterceptor : public ChannelDataInterceptor {
 public:
  // The future already holds its value when it is returned, so the frame has nothing to wait for.
  base::threading::Future<std::string> InterceptSend(
      const std::string& data,
      PacketFrameType frame_type) override {
    EXPECT_EQ(frame_type, kPacketFramePb);
    ++sends;
    base::threading::Promise<std::string> promise;
    promise.SetValue(data);
    return promise.GetFuture();
  }
  base::threading::Future<PbInfo> InterceptReceivePacket(
      const std::string& packet,
      const PbInfo& info,
      PacketFrameType frame_type) override {
    EXPECT_EQ(frame_type, kPacketFramePb);
    // The first argument is the packet's body alone, without head or prefix.
    EXPECT_EQ(info.body, packet);
    PbInfo copy = info;
    // A different body lets the test tell this copy from the original packet.
    copy.body = "mock";
    base::threading::Promise<PbInfo> promise;
    promise.SetValue(copy);
    return promise.GetFuture();
  }
  base::threading::Future<std::string> InterceptReceive(
      const std::string& data,
      PacketFrameType frame_type) override {
    ADD_FAILURE() << "the channel hands whole packets, size " << data.size()
                  << ", frame type " << frame_type;
    return base::threading::Promise<std::string>().GetFuture();
  }
  // Atomic because the test thread reads it while the channel may still be sending.
  std::atomic<int> sends{0};
};

// A static behind a function, because the hook that fills it is a lambda without captures and
// can't reach the fixture. DefaultParamsMutex() guards it.
std::vector<std::string>& DefaultParams() {
  static std::vector<std::string> params;
  return params;
}
std::mutex& DefaultParamsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Gives each case a peer process, an IO looper and a recorder of its own. The test parameter is
// the connection type, so every case runs once over TLS and once over QUIC, and quic() picks the
// expectations that differ.
class ChannelSocketTest : public ::testing::TestWithParam<int32_t> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new util::file::TempDirForTest();
    // Done once for the suite, with the outcome kept for SetUp() to assert. Both CA files are
    // registered, so the certificate for other.test has a valid chain and can fail on its name
    // only.
    certs_ok_ = base::net::test::MakeTestCertificates(certs_->path(), "lc",
                                                      "server.test") &&
                base::net::test::MakeTestCertificates(certs_->path(), "lcother",
                                                      "other.test") &&
                base::net::AddTrustedCaFile(certs_->Path("lc_ca.pem")) &&
                base::net::AddTrustedCaFile(certs_->Path("lcother_ca.pem"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_);
    // The hooks are global to the process, so the earlier one is kept and TearDown() puts it back.
    saved_hook_ = MutableRuntimeHooks().set_event_default_param;
    MutableRuntimeHooks().set_event_default_param = [](const std::string& k,
                                                       const std::string& v) {
      std::lock_guard<std::mutex> lock(DefaultParamsMutex());
      DefaultParams().push_back(k + "=" + v);
    };
    {
      // Values left by the case before would otherwise be counted in this one.
      std::lock_guard<std::mutex> lock(DefaultParamsMutex());
      DefaultParams().clear();
    }
    StartPeer("lc");
    // A bind answer may take seconds on a loaded machine: only the case on
    // the bind time-outs waits less for it.
    SetAuthTimeouts({20000});
  }

  // The ping ladders scaled by 1/50 (the exact ladders are the watchdog's
  // unit tests) with the bind time-outs `auth`.
  void SetAuthTimeouts(std::vector<uint64_t> auth) {
    // Set on the IO looper, where the channels are made and run. At this scale a step of 160 ms
    // stands for 8 seconds and one of 1500 ms for 75 seconds.
    RunOn(io_, [&] {
      ChannelWatchDogTestPeer::SetTables({std::move(auth),
                                          {160, 260, 420, 680, 1100, 1500},
                                          {1500, 1100, 500, 260, 140, 60, 0}});
    });
  }

  void TearDown() override {
    // The channel goes on its own looper and before the recorder it points to; the tables are
    // reset only when no channel of this case uses them any more.
    RunOn(io_, [&] {
      channel_.reset();
      ChannelWatchDogTestPeer::ResetTables();
    });
    MutableRuntimeHooks().set_event_default_param = saved_hook_;
    // Whatever the case, neither the log nor the peer's record holds the
    // token, the device key or the bus-parameter digest.
    const std::string text = logs_->Text();
    // With an empty log the searches below would pass without having looked at anything.
    EXPECT_FALSE(text.empty());
    for (const char* secret : {kToken, kUskey, kMd5}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      // peer_ is still null when SetUp() failed before starting it.
      if (peer_) {
        EXPECT_EQ(peer_->FramesText().find(secret), std::string::npos)
            << secret;
      }
    }
    logs_.reset();
  }

  bool quic() const { return GetParam() == PbChannelClient::kQuic; }

  // The peer, and on QUIC the relay in front of it, with the certificate
  // set `cert`.
  void StartPeer(const std::string& cert) {
    // The relay goes before the peer it forwards to.
    quic_.reset();
    peer_.reset();
    const std::string cert_file = certs_->Path(cert + "_cert.pem");
    const std::string key_file = certs_->Path(cert + "_key.pem");
    // Over QUIC the relay holds the certificate and the peer behind it is made without one. The
    // client must then dial the relay, so port_ differs from peer_->port(); over TLS the two are
    // the same.
    if (quic()) {
      peer_ = std::make_unique<::test::LongConnectionPeer>(dir_.path());
      ::test::QuicEchoPeer::Options options;
      options.alpn = kevda::net::kQuicNetConnectionAlpn;
      options.cert_file = cert_file;
      options.key_file = key_file;
      options.behaviour = ::test::QuicEchoPeer::Behaviour::kRelay;
      options.relay_port = peer_->port();
      quic_ = std::make_unique<::test::QuicEchoPeer>(options);
      port_ = quic_->port();
    } else {
      peer_ = std::make_unique<::test::LongConnectionPeer>(dir_.path(),
                                                           cert_file, key_file);
      port_ = peer_->port();
    }
    // Both are checked because on QUIC either of the two processes may have failed to start.
    ASSERT_GT(peer_->port(), 0);
    ASSERT_GT(port_, 0);
  }

  // `then` runs in the same IO looper task, before the attempt can move on.
  void Connect(int port = 0,
               std::unique_ptr<ChannelDataInterceptor> interceptor = nullptr,
               const std::function<void()>& then = nullptr) {
    RunOn(io_, [&] {
      // Port 0 stands for the port StartPeer() found. The host name is the one in the "lc"
      // certificate, and the resolver leads it to the loopback address. 7 is the channel id that a
      // case reads back.
      channel_ = CreatePbChannel(
          "server.test", port ? port : port_, 7, recorder_.get(),
          std::make_shared<base::net::test::LoopbackResolver>(), GetParam(),
          kevda::net::ConnectionBuilder::Create(0), std::move(interceptor));
      // Set in the same task as the creation and before Connect, so even a callback made from
      // inside Connect finds it.
      recorder_->channel = channel_.get();
      AuthInfo auth;
      auth.uid = "u-42";
      auth.token = kToken;
      auth.source = "web";
      auth.env_name = "env-a";
      DeviceInfo device;
      device.app_version = "9.8.7";
      device.app_operation_system = "win";
      device.device_id = "dev-1";
      device.lorvid36 = "L36";
      device.x_device_id = "L36";
      device.uskey = kUskey;
      device.bus_params_md5 = kMd5;
      device.package_type = "dev";
      connect_result_ = channel_->Connect(auth, device);
      if (then)
        then();
    });
  }

  // A new channel with a new recorder, the old one gone first.
  void Reconnect() {
    // The old channel holds a raw pointer to the old recorder, so it is destroyed before that
    // recorder is replaced. The new one starts empty, and no event of the earlier attempt can
    // satisfy a wait.
    RunOn(io_, [&] { channel_.reset(); });
    recorder_ = std::make_unique<Recorder>();
    Connect();
  }

  // Builds the peer's JSON instructions. The expected secrets are included so that the peer can
  // compare them itself and record only flags such as token_ok. `extra` is pasted in as it is, so
  // it must be complete JSON members, for example "auth":{"code":0}.
  std::string Plan(const std::string& extra = "") {
    std::string plan = std::string(R"({"token":")") + kToken +
                       R"(","uskey":")" + kUskey + R"(","md5":")" + kMd5 +
                       R"(")";
    if (!extra.empty())
      plan += "," + extra;
    return plan + "}";
  }

  // Keeps the order in which the peer recorded the frames.
  std::vector<base::json::JsonValue> FramesOf(const std::string& cmd) {
    std::vector<base::json::JsonValue> out;
    for (auto& f : peer_->Frames()) {
      if (f["cmd"].AsString() == cmd)
        out.push_back(f);
    }
    return out;
  }

  static util::file::TempDirForTest* certs_;
  static bool certs_ok_;
  // The first of the non-static members, so the capture is already running when the looper and the
  // peer are made.
  std::unique_ptr<kevda::test::LogCaptureForTest> logs_ =
      std::make_unique<kevda::test::LogCaptureForTest>();
  util::file::TempDirForTest dir_;
  std::unique_ptr<::test::LongConnectionPeer> peer_;
  std::unique_ptr<::test::QuicEchoPeer> quic_;
  // The port the client dials: the peer's own over TLS, the relay's over QUIC.
  int port_ = 0;
  std::shared_ptr<Looper> io_ = LooperThread::Create("lc-io");
  // Declared before channel_, so it also outlives the channel when members are destroyed.
  std::unique_ptr<Recorder> recorder_ = std::make_unique<Recorder>();
  std::unique_ptr<ChannelClient> channel_;
  bool connect_result_ = false;
  decltype(RuntimeHooks::set_event_default_param) saved_hook_ = nullptr;
};

util::file::TempDirForTest* ChannelSocketTest::certs_ = nullptr;
bool ChannelSocketTest::certs_ok_ = false;

TEST_P(ChannelSocketTest, AnAcceptedBindConnectsWithTheRecordsFields) {
  peer_->SetPlan(Plan(
      R"("auth":{"code":0,"timestamp":1700000000123,"client_ip":"203.0.113.9"})"));
  Connect();
  EXPECT_TRUE(connect_result_);
  Event connected;
  ASSERT_TRUE(recorder_->WaitState(1, &connected));
  EXPECT_EQ(channel_->GetState(), -1);  // the channel's own holder
  EXPECT_EQ(channel_->GetChannelId(), 7u);
  std::string time_stamp;
  // Read on the IO looper because the result is a pointer to the map the client works with there,
  // not a copy.
  RunOn(io_, [&] { time_stamp = channel_->GetAuthResult()->at("time_stamp"); });
  EXPECT_EQ(time_stamp, "1700000000123");
  {
    std::lock_guard<std::mutex> lock(DefaultParamsMutex());
    // The whole list is compared: the address from the bind answer is reported exactly once, and
    // nothing else is.
    EXPECT_EQ(DefaultParams(), (std::vector<std::string>{"MV996=203.0.113.9"}));
  }

  const auto frames = peer_->Frames();
  ASSERT_FALSE(frames.empty());
  // The bind request must be the very first frame, so it carries sequence number 1; command type 0
  // marks a request.
  const auto& first = frames[0];
  EXPECT_EQ(first["seq_no"].AsInteger(), 1);
  EXPECT_EQ(first["cmd"].AsString(), "auth-bind");
  EXPECT_EQ(first["cmd_type"].AsInteger(), 0);
  EXPECT_EQ(first["module"].AsString(), "conn_access");
  EXPECT_EQ(first["msg_id"].AsString().size(), 16u);
  // The peer compared the secrets with its plan; the record has only the outcome, which is what
  // lets TearDown() search it for them.
  EXPECT_TRUE(first["token_ok"].AsBoolean());
  EXPECT_TRUE(first["device_secrets_ok"].AsBoolean());
  const auto& message = first["message"];
  EXPECT_EQ(message["biz_id"].AsString(), "tavelin");
  EXPECT_EQ(message["env_name"].AsString(), "env-a");
  EXPECT_EQ(message["auth_info"]["uid"].AsString(), "u-42");
  EXPECT_EQ(message["auth_info"]["source"].AsString(), "web");
  EXPECT_EQ(message["device_info"]["app_version"].AsString(), "9.8.7");
  EXPECT_EQ(message["device_info"]["x_device_id"].AsString(), "L36");

  RunOn(io_, [&] { channel_.reset(); });
  // Shows that the bind request does get logged, so the search for secrets in TearDown() has a
  // relevant line to look at.
  EXPECT_NE(logs_->Text().find("Pb Send AuthBind"), std::string::npos);
}

TEST_P(ChannelSocketTest, ARefusedBindDisconnectsWithTheServersCode) {
  struct Case {
    const char* name;
    const char* auth;
    ChannelErrCode error;
    const char* message;
  };
  // Three places where a refusal can show: a code in the answer's body, which also brings its
  // message; a status in the head, which gets a fixed message; and a body that doesn't parse,
  // which gives 151 and no message.
  const Case cases[] = {
      {"token invalid", R"({"code":41103,"message":"token invalid"})", 41103,
       "token invalid"},
      {"head status", R"({"status":500})", 500, "server channel error"},
      {"unparsable body", R"({"garbage":true})", 151, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->SetPlan(Plan(std::string(R"("auth":)") + c.auth));
    Reconnect();
    Event down;
    ASSERT_TRUE(recorder_->WaitState(-1, &down));
    EXPECT_EQ(down.error, c.error);
    EXPECT_EQ(down.message, c.message);
    // The error stays readable after the callback, because the channel keeps its own copy.
    EXPECT_EQ(channel_->GetLastError(), c.error);
    for (const Event& e : recorder_->Events())
      EXPECT_NE(e.state, 1);
  }
}

TEST_P(ChannelSocketTest, NoBindAnswerTimesOutLongerEachAttempt) {
  // The real ladder scaled by 1/50, then a step long enough for the answer
  // the last attempt gets.
  SetAuthTimeouts({300, 400, 600, 20000});
  peer_->SetPlan(Plan(R"("auth":{"silent":true})"));
  std::vector<int64_t> waits;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The first three attempts get no answer at all; the fourth is accepted and so must end in
    // state 1.
    if (attempt == 3)
      peer_->SetPlan(Plan(R"("auth":{"code":0})"));
    // Measured from before the connection is opened, so the waits include the handshake. That is
    // why only lower bounds are checked.
    const auto start = std::chrono::steady_clock::now();
    Reconnect();
    Event e;
    ASSERT_TRUE(recorder_->WaitAnyState(&e));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
    if (attempt < 3) {
      EXPECT_EQ(e.state, -1);
      // 206 is the error of a bind left unanswered. Each attempt is a new channel, so the step it
      // has reached must be kept outside the channel.
      EXPECT_EQ(e.error, 206);
    } else {
      EXPECT_EQ(e.state, 1);
    }
  }
  // Scaled 300, 400, 600: each wait at least its step, and growing.
  EXPECT_GE(waits[0], 300);
  EXPECT_GE(waits[1], 400);
  EXPECT_GE(waits[2], 600);
  // Starts at 1 so that the 0 expected below can only come from the looper's answer. The accepted
  // bind has set the count back, and the next attempt would begin with the shortest wait again.
  uint32_t counter = 1;
  RunOn(io_, [&] { counter = ChannelWatchDogImpl::AuthTimeoutCounter(); });
  EXPECT_EQ(counter, 0u);
}

TEST_P(ChannelSocketTest, PongsKeepItAliveAndSilenceBreaksTheHeartbeat) {
  // Three pongs, then pongs of another ping: they change nothing.
  peer_->SetPlan(
      Plan(R"("auth":{"code":0},"pong":{"answer":3,"then":"other_id"})"));
  Connect();
  ASSERT_TRUE(recorder_->WaitState(1));
  Event down;
  // Waits longer than the default, since the whole ping ladder has to run up and down again before
  // the heartbeat is given up with 203.
  ASSERT_TRUE(recorder_->WaitState(-1, &down, 20000));
  EXPECT_EQ(down.error, 203);
  // No pong ever reached the delegate.
  for (const Event& e : recorder_->Events())
    EXPECT_NE(e.cmd, "ping");
  const auto pings = FramesOf("ping");
  // Scaled: three answered (160, 160, 260 apart), then the walk down from
  // 420: 420 once more, 260, 140, 60 and the end.
  ASSERT_GE(pings.size(), 7u);
  std::vector<int64_t> gaps;
  // gaps[0] lies between the first and second ping, so seven pings give six gaps.
  for (size_t i = 1; i < pings.size(); ++i) {
    gaps.push_back(pings[i]["at_ms"].AsInteger() -
                   pings[i - 1]["at_ms"].AsInteger());
  }
  // The times are the peer's arrival times: a ping the transport held back
  // longer than the next one shortens the gap between them by that much.
  // Over QUIC on a loaded machine that reaches tens of milliseconds; the
  // steps (160, 260, 420) stay apart by more than the allowance.
  constexpr int64_t kArrivalJitterMs = 40;
  // With the allowance the floors are 120, 220 and 380. A ladder that failed to climb would still
  // be caught: a repeated 160 is below 220, and a repeated 260 is below 380.
  EXPECT_GE(gaps[0], 160 - kArrivalJitterMs);
  EXPECT_GE(gaps[1], 260 - kArrivalJitterMs);
  EXPECT_GE(gaps[2], 420 - kArrivalJitterMs);
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i]["module"].AsString(), "conn_access");
    // A ping message without fields serializes to no bytes, so the frame is a head only.
    EXPECT_EQ(pings[i]["body_len"].AsInteger(), 0);
  }
  // The three answered pings must have left a time behind, although the later pongs with another
  // id don't count.
  uint64_t last_pong = 0;
  RunOn(io_, [&] { last_pong = channel_->GetLastPongTime(); });
  EXPECT_GT(last_pong, 0u);
}

TEST_P(ChannelSocketTest, PushesAreAcknowledgedBeforeTheDelegateSeesThem) {
  peer_->SetPlan(Plan(R"("auth":{"code":0},"echo_requests":true,)"
                      R"("pushes":[{"cmd":"directed","body_hex":"0801",)"
                      R"("msg_id":"push-0000000001","need_ack":true},)"
                      R"({"cmd":"project_update","body_hex":"",)"
                      R"("msg_id":"push-0000000002","need_ack":false}])"));
  // A request sent from inside the delegate call takes the next number: it
  // comes after the ack only if the ack went out first.
  std::atomic<bool> probed{false};
  // Set before Connect(), because from then on the IO looper may call it.
  recorder_->on_data = [&](const Event& e) {
    // exchange() lets only the first "directed" push send the probe, so exactly one probe frame is
    // expected.
    if (e.cmd == "directed" && !probed.exchange(true)) {
      recorder_->channel->Send("probe", "probe-000000001", "", "user_assets");
    }
  };
  Connect();
  Event push;
  ASSERT_TRUE(recorder_->WaitData("directed", &push));
  // Command types seen here are 0 for a request, 1 for its reply, 2 for a push and 3 for an
  // acknowledgement.
  EXPECT_EQ(push.cmd_type, 2);
  EXPECT_EQ(push.msg_id, "push-0000000001");
  EXPECT_EQ(push.body, "\x08\x01");
  ASSERT_TRUE(recorder_->WaitData("project_update"));
  // Frames of one connection arrive in order, so once the probe is recorded the acknowledgement
  // sent before it is there too.
  ASSERT_TRUE(WaitUntil([&] { return FramesOf("probe").size() == 1; }));
  std::vector<base::json::JsonValue> acks;
  for (auto& f : peer_->Frames()) {
    if (f["cmd_type"].AsInteger() == 3)
      acks.push_back(f);
  }
  // Only the push with need_ack set is answered. The acknowledgement repeats its command and
  // msg_id, with no module and no body.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["cmd"].AsString(), "directed");
  EXPECT_EQ(acks[0]["msg_id"].AsString(), "push-0000000001");
  EXPECT_EQ(acks[0]["module"].AsString(), "");
  EXPECT_EQ(acks[0]["body_len"].AsInteger(), 0);
  EXPECT_LT(acks[0]["seq_no"].AsInteger(),
            FramesOf("probe")[0]["seq_no"].AsInteger());
  // The echoed probe comes back as a reply.
  Event reply;
  ASSERT_TRUE(recorder_->WaitData("probe", &reply));
  EXPECT_EQ(reply.cmd_type, 1);
}

TEST_P(ChannelSocketTest, SequenceNumbersCountEveryFrameUntilReset) {
  peer_->SetPlan(Plan(R"("auth":{"code":0},"echo_requests":true)"));
  Connect();
  ASSERT_TRUE(recorder_->WaitState(1));
  bool sent = true;
  // All sends and the reset are in one looper task, so no ping can take a number between them.
  RunOn(io_, [&] {
    // Before the first ping (160 ms): the numbers follow on from auth-bind.
    for (int i = 0; i < 3; ++i) {
      // After a failed send the && skips the remaining ones, and the check of `sent` below reports
      // it.
      sent =
          sent && channel_->Send("req", "req-00000000000" + std::to_string(i),
                                 "b", "user_assets");
    }
    channel_->ResetSeqNo();
    sent = sent && channel_->Send("after", "after-0000000001", "", "m");
  });
  EXPECT_TRUE(sent);
  ASSERT_TRUE(WaitUntil([&] { return FramesOf("after").size() == 1; }));
  std::vector<int64_t> numbers;
  for (auto& f : peer_->Frames()) {
    // Pings are left out because they use numbers from the same counter and may follow at any
    // moment after the task.
    if (f["cmd"].AsString() != "ping")
      numbers.push_back(f["seq_no"].AsInteger());
  }
  ASSERT_GE(numbers.size(), 5u);
  EXPECT_EQ(numbers[0], 1);  // auth-bind
  EXPECT_EQ(numbers[1], 2);
  EXPECT_EQ(numbers[2], 3);
  EXPECT_EQ(numbers[3], 4);
  EXPECT_EQ(numbers[4], 1);  // after ResetSeqNo
}

TEST_P(ChannelSocketTest, BytesThatAreNoFrameCloseTheChannel) {
  // A head that parses, so that in the first case the changed byte alone is at fault.
  const std::string good_head = [] {
    vrpc::tavelin::conn_common::Head head;
    head.set_cmd_type(2);
    head.set_cmd("directed");
    return head.SerializeAsString();
  }();
  std::string bad_magic =
      PacketProcessor::BuildPrefix(good_head.size(), 0) + good_head;
  // Overwrites the first byte of the prefix and leaves the lengths and the head behind it intact.
  bad_magic[0] = 0x12;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second prefix announces 4294967295 bytes that never come: it must be refused on the prefix
  // alone, or the channel would go on waiting. The third has correct lengths, but its text field
  // is not UTF-8.
  const Case cases[] = {
      {"bad magic", bad_magic},
      {"4 GiB body", PacketProcessor::BuildPrefix(0, 0xffffffffu)},
      {"head does not parse",
       PacketProcessor::BuildPrefix(4, 0) + std::string("\x12\x02\xc3\x28", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is JSON, so the raw bytes travel in it as hex.
    peer_->SetPlan(Plan(std::string(R"("auth":{"code":0},"raw":[{"hex":")") +
                        util::crypto::EncodeHex(c.bytes) + R"("}])"));
    Reconnect();
    Event down;
    ASSERT_TRUE(recorder_->WaitState(-1, &down));
    EXPECT_EQ(down.error, 151);
    // No part of the broken input may reach the delegate as a packet.
    for (const Event& e : recorder_->Events())
      EXPECT_NE(e.kind, "data");
  }
}

TEST_P(ChannelSocketTest, TransportEndsAreTranslated) {
  // The peer closes after authentication.
  peer_->SetPlan(Plan(R"("auth":{"code":0},"close_after_ms":300)"));
  Connect();
  ASSERT_TRUE(recorder_->WaitState(1));
  Event down;
  ASSERT_TRUE(recorder_->WaitState(-1, &down));
  EXPECT_NE(down.error, 0);
  // Over TLS the peer's close is seen directly as base error -403, which becomes 211. Behind the
  // relay the exact code is left open and only an error is required.
  if (!quic()) {
    EXPECT_EQ(down.error, 211);
  }
}

TEST_P(ChannelSocketTest, ACertificateForAnotherNameIsRefused) {
  // Replaces the peer from SetUp() by one whose certificate is for other.test, while Connect()
  // still asks for server.test.
  StartPeer("lcother");
  peer_->SetPlan(Plan(R"("auth":{"code":0})"));
  Connect();
  Event down;
  ASSERT_TRUE(recorder_->WaitState(-1, &down));
  if (!quic()) {
    // The verification code is added to 400: a host name mismatch is 62 in OpenSSL, so the error
    // is 462.
    EXPECT_EQ(down.error, 400 + X509_V_ERR_HOSTNAME_MISMATCH);
  } else {
    EXPECT_NE(down.error, 0);
  }
  // The bind request carries the token, so it must not have gone out to a peer whose name didn't
  // match.
  EXPECT_TRUE(FramesOf("auth-bind").empty());
}

TEST_P(ChannelSocketTest, NoDelegateCallAfterResetDelegateReturns) {
  // Pushes keep coming while another thread detaches the delegate. The
  // client acknowledges each one itself, in the task of its looper that then
  // hands it to the delegate.
  std::string pushes;
  // The delays grow by 1 ms for each push, which spreads the 200 pushes out so that the detaching
  // falls among them.
  for (int i = 0; i < 200; ++i) {
    if (i)
      pushes += ",";
    pushes += R"({"cmd":"directed","body_hex":"0801","msg_id":"m)" +
              std::to_string(1000000000000000 + i) + R"(","delay_ms":)" +
              std::to_string(i) + R"(,"need_ack":true})";
  }
  peer_->SetPlan(Plan(R"("auth":{"code":0},"pushes":[)" + pushes + "]"));
  std::atomic<bool> reset_done{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> calls{0};
  recorder_->on_data = [&](const Event&) {
    // The flag is set only after ResetDelegate() has returned, so a call that finds it set has
    // broken the promise.
    if (reset_done.load())
      ++late_calls;
    ++calls;
    // Makes each callback last long enough for the other thread to ask for the lock while one is
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Connect();
  // Detaching starts only when pushes are known to be flowing, with most of the 200 still to come.
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 20; }));
  std::thread other([&] {
    channel_->ResetDelegate();
    reset_done = true;
  });
  other.join();
  // Once every push is acknowledged and the looper has finished the task of
  // the last, none is left to hand over.
  ASSERT_TRUE(WaitUntil([&] {
    int acks = 0;
    for (auto& f : peer_->Frames()) {
      // The ids run from m1000000000000000 to m1000000000000199, so this prefix fits them all and
      // nothing else the client acknowledges here.
      acks += f["cmd_type"].AsInteger() == 3 &&
              f["msg_id"].AsString().rfind("m1000000000000", 0) == 0;
    }
    return acks == 200;
  }));
  // An empty task runs only after the one in progress, which may still be in the hand-over that
  // follows the last acknowledgement.
  RunOn(io_, [] {});
  EXPECT_EQ(late_calls.load(), 0);
  // State changes still copy the client's error.
  bool closed = false;
  RunOn(io_, [&] { closed = channel_->Disconnect(); });
  EXPECT_TRUE(closed);
  // The detached delegate hears nothing of the disconnect, yet the channel has taken over the
  // client's error.
  EXPECT_EQ(channel_->GetLastError(), 1);
}

// Given up (a sign-out) while its attempt is under way, the channel still
// completes the attempt on its looper: the authentication of the account
// just signed out goes out to nobody, and the attempt's end is told to
// nobody.
TEST_P(ChannelSocketTest, AChannelGivenUpSendsAndTellsNothingMore) {
  peer_->SetPlan(Plan(R"("auth":{"code":0})"));
  size_t told_before = 0;
  Connect(0, nullptr, [&] {
    // Runs in the same looper task as Connect, so the attempt is given up before it can reach the
    // bind.
    channel_->StopSending();
    told_before = recorder_->Events().size();
  });
  ASSERT_TRUE(connect_result_);
  // The log line proves that the attempt really got as far as the bind and was stopped there.
  // Without it, the missing frame could just mean the test looked too early.
  ASSERT_TRUE(WaitUntil([&] {
    return logs_->Text().find("given up, not sent: auth-bind") !=
           std::string::npos;
  }));
  // Lets the rest of the attempt play out, so that anything it might still report would be in the
  // list.
  ASSERT_TRUE(RunLooperUntilIdle(io_));
  EXPECT_TRUE(FramesOf("auth-bind").empty());
  EXPECT_EQ(recorder_->Events().size(), told_before);
  bool sent = true;
  RunOn(io_,
        [&] { sent = channel_->Send("req", "req-000000000001", "b", "m"); });
  // A later request is refused as well, not only the bind of the attempt under way.
  EXPECT_FALSE(sent);
  EXPECT_TRUE(peer_->Frames().empty());
}

TEST_P(ChannelSocketTest, AClosedPortEndsTheAttempt) {
  const int closed = base::net::test::ClosedLoopbackPort();
  peer_->SetPlan(Plan());
  Connect(closed);
  Event down;
  ASSERT_TRUE(recorder_->WaitState(-1, &down, 20000));
  // A refused TCP connection is base error -204 and becomes 207. QUIC runs over UDP, where a
  // closed port shows differently, so only an error is required there.
  if (!quic()) {
    EXPECT_EQ(down.error, 207);
  }
  EXPECT_NE(down.error, 0);
}

TEST_P(ChannelSocketTest, TheControlPortPushesAndCloses) {
  peer_->SetPlan(Plan(R"("auth":{"code":0})"));
  Connect();
  ASSERT_TRUE(recorder_->WaitState(1));
  // Unlike a push from the plan, this one is sent on demand, after the channel is known to be
  // connected.
  ASSERT_TRUE(
      peer_->Control(R"({"push":{"cmd":"project_update","body_hex":"0806",)"
                     R"("msg_id":"push-0000000009","need_ack":true}})"));
  Event push;
  ASSERT_TRUE(recorder_->WaitData("project_update", &push));
  EXPECT_EQ(push.body, "\x08\x06");
  // The acknowledgement is polled for, since it may reach the peer's record later than the push
  // reaches the delegate.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& f : peer_->Frames()) {
      if (f["cmd_type"].AsInteger() == 3 &&
          f["msg_id"].AsString() == "push-0000000009") {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(peer_->Control(R"({"close":true})"));
  Event down;
  ASSERT_TRUE(recorder_->WaitState(-1, &down));
  EXPECT_NE(down.error, 0);
}

TEST_P(ChannelSocketTest, AnInterceptorSeesTheTrafficAndAddsPackets) {
  peer_->SetPlan(Plan(R"("auth":{"code":0},"pushes":[{"cmd":"directed",)"
                      R"("body_hex":"0801","msg_id":"push-0000000001"}])"));
  auto interceptor = std::make_unique<PassThroughInterceptor>();
  // Taken before the ownership moves to the channel; it can be used as long as channel_ keeps its
  // client.
  PassThroughInterceptor* seen = interceptor.get();
  Connect(0, std::move(interceptor));
  ASSERT_TRUE(recorder_->WaitState(1));
  // Handled once at once and once more as the interceptor's copy.
  ASSERT_TRUE(WaitUntil([&] {
    int pushes = 0;
    for (const Event& e : recorder_->Events())
      pushes += e.cmd == "directed";
    return pushes == 2;
  }));
  std::vector<std::string> bodies;
  for (const Event& e : recorder_->Events()) {
    if (e.cmd == "directed")
      bodies.push_back(e.body);
  }
  // The order counts too: the original comes first, then the copy the interceptor resolved.
  EXPECT_EQ(bodies, (std::vector<std::string>{"\x08\x01", "mock"}));
  EXPECT_GE(seen->sends.load(), 1);
  // Passing through the interceptor must not send a frame twice.
  EXPECT_EQ(FramesOf("auth-bind").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TlsAndQuic,
                         ChannelSocketTest,
                         ::testing::Values(PbChannelClient::kTls,
                                           PbChannelClient::kQuic),
                         [](const auto& info) {
                           // Names the two runs of each case, so that they end in /Tls and /Quic
                           // instead of an index.
                           return info.param == PbChannelClient::kTls
                                      ? std::string("Tls")
                                      : std::string("Quic");
                         });

}  // namespace
}  // namespace pb_channel_impl_test
}  // namespace kevda::signal
