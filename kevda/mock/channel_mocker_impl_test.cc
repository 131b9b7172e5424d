#include "kevda/mock/channel_mocker_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/net/loopback_for_test.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_backend_for_test.h"
#include "kevda/mock/mock_switch.h"
#include "kevda/net/connection_builders.h"
#include "kevda/signal/packet_processor.h"
#include "kevda/signal/pb/channel_auth_handler.h"
#include "kevda/signal/pb_channel_impl.h"
#include "tests/peers/long_connection/lc_peer_for_test.h"
#include "tests/peers/mock_backend/mock_backend_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::mock {
namespace channel_mocker_impl_test {
namespace {

using base::json::JsonValue;
using base::threading::LooperThread;
using base::threading::test::WaitUntil;

constexpr char kPbPath[] = "/mock-tools-be/client-pb";
constexpr char kPush = 2;

void RunOnIO(const std::function<void()>& task) {
  std::promise<void> done;
  LooperThread::IOLooper()->PostTask(FROM_HERE, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

std::string B64(const std::string& bytes) {
  return util::crypto::Encode64(bytes);
}

std::string Packet(const std::string& cmd,
                   const std::string& msg_id,
                   const std::string& body) {
  std::string out;
  signal::PacketProcessor processor(nullptr);
  EXPECT_TRUE(processor.Pack(kPush, 1, cmd, msg_id, "", body, &out));
  return out;
}

// What a future gave, read from the test's thread. Shared with the
// continuation, which may outlive the test's scope.
template <typename T>
class Outcome {
 public:
  void Set(const T& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  std::optional<T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

struct ReportedEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};
std::mutex& EventsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<ReportedEvent>& Events() {
  static std::vector<ReportedEvent> events;
  return events;
}
std::vector<ReportedEvent> MockDataEvents() {
  std::lock_guard lock(EventsMutex());
  std::vector<ReportedEvent> found;
  for (const auto& event : Events()) {
    if (event.code == "mock_data")
      found.push_back(event);
  }
  return found;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

// The names of a recorded exchange's headers, in order and in lower case.
std::vector<std::string> HeaderNames(const JsonValue& exchange) {
  const JsonValue& headers = exchange["headers"];
  std::vector<std::string> names;
  for (size_t i = 0; i < headers.Size(); ++i)
    names.push_back(Lower(headers[i][0].AsString()));
  return names;
}

std::string HeaderOf(const JsonValue& exchange, const std::string& name) {
  const JsonValue& headers = exchange["headers"];
  for (size_t i = 0; i < headers.Size(); ++i) {
    if (Lower(headers[i][0].AsString()) == Lower(name))
      return headers[i][1].AsString();
  }
  return "";
}

// A started development runtime (its own main, IO and other loopers) with the
// mock layer on and the mock-backend peer as its backend.
class ChannelMockerTest : public ::testing::Test {
 protected:
  ChannelMockerTest() : log_(/*start=*/false), backend_(log_.temp().Path("")) {}

  void SetUp() override {
    ASSERT_NE(backend_.port(), 0);
    SetMockBackendForTest(backend_.Address());
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(EventsMutex());
          Events().push_back({code, std::move(params)});
        };
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.is_release_version = false;
    startup.app_version = "9.8.7";
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
    SetDebugAssistantMockEnabled(true);
    ResetMockSwitchForTest();
  }

  void TearDown() override {
    if (mocker_)
      RunOnIO([&] { mocker_.reset(); });
    Runtime::ShutdownRuntime();
    MutableRuntimeHooks().report_event = nullptr;
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
  }

  // The mocker the long connection would get, through the runtime's slot.
  void MakeMocker() {
    auto make = GetRuntimeHooks().create_channel_mocker;
    ASSERT_NE(make, nullptr);
    mocker_ = make("u-42", "");
    ASSERT_NE(mocker_, nullptr);
  }

  // The operations as the channel client makes them: on the IO looper, the
  // continuation on the same looper.
  std::shared_ptr<Outcome<std::string>> Send(
      const std::string& data,
      signal::PacketFrameType type = signal::kPacketFramePb) {
    auto outcome = std::make_shared<Outcome<std::string>>();
    RunOnIO([&] {
      mocker_->InterceptSend(data, type)
          .Then(LooperThread::IOLooper(),
                [outcome](const std::string& bytes) { outcome->Set(bytes); });
    });
    return outcome;
  }
  std::shared_ptr<Outcome<signal::PbInfo>> Receive(const std::string& packet) {
    auto outcome = std::make_shared<Outcome<signal::PbInfo>>();
    RunOnIO([&] {
      mocker_
          ->InterceptReceivePacket(packet, signal::PbInfo(),
                                   signal::kPacketFramePb)
          .Then(LooperThread::IOLooper(),
                [outcome](const signal::PbInfo& got) { outcome->Set(got); });
    });
    return outcome;
  }

  std::vector<JsonValue> PbExchanges() const {
    std::vector<JsonValue> found;
    for (auto& exchange : backend_.Exchanges()) {
      if (exchange["path"].AsString() == kPbPath)
        found.push_back(exchange);
    }
    return found;
  }
  // Every task finished so far has been reported; continuations of values
  // set before the report have run once this returns true.
  bool WaitFinished(size_t tasks) {
    const bool done =
        WaitUntil([&] { return MockDataEvents().size() >= tasks; }, 15000);
    RunOnIO([] {});
    return done;
  }

  kevda::test::LogCaptureForTest log_;
  kevda::test::MockBackendPeer backend_;
  std::unique_ptr<signal::ChannelDataInterceptor> mocker_;
};

TEST_F(ChannelMockerTest, TheSlotGivesNoMockerWhileTheLayerIsOff) {
  ASSERT_NE(GetRuntimeHooks().create_channel_mocker, nullptr);
  struct Case {
    const char* name;
    bool stored_switch;
    bool backend;
  };
  const Case cases[] = {
      {"switch off", false, true},
      {"no backend in the build", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMockBackendForTest(c.backend ? std::optional(backend_.Address())
                                    : std::optional<std::string>(""));
    SetDebugAssistantMockEnabled(c.stored_switch);
    ResetMockSwitchForTest();
    EXPECT_EQ(GetRuntimeHooks().create_channel_mocker("u-42", ""), nullptr);
  }
  EXPECT_TRUE(PbExchanges().empty());
}

TEST_F(ChannelMockerTest, ASendTakesTheBackendsBytesOrGoesOutUnchanged) {
  struct Case {
    const char* name;
    signal::PacketFrameType type;
    std::string answer;
    std::string expected;  // empty: the packet's own bytes
  };
  const std::vector<Case> cases = {
      {"xmpp frame, bytes from the backend", signal::kPacketFrameXmpp,
       R"({"text": ")" + B64("<iq>mock</iq>") + R"(", "hit": "1"})",
       "<iq>mock</iq>"},
      {"pb frame, bytes from the backend", signal::kPacketFramePb,
       R"({"text": ")" + B64("replaced") + R"("})", "replaced"},
      {"an empty 200 body", signal::kPacketFramePb, R"({"none": true})", ""},
      {"a failed exchange", signal::kPacketFramePb,
       R"({"status": 503, "text": ")" + B64("ignored") + R"("})", ""},
      {"a body that is not Base64", signal::kPacketFramePb,
       R"({"text": "%%%"})", ""},
      {"hit_mock_rule absent on channel pb", signal::kPacketFramePb,
       R"({"text": ")" + B64("no-hit") +
           R"(", "headers": [["channel", "pb"]]})",
       "no-hit"},
      {"hit_mock_rule not a number on channel pb", signal::kPacketFramePb,
       R"({"text": ")" + B64("odd-hit") +
           R"(", "hit": "2x", "headers": [["channel", "pb"]]})",
       "odd-hit"},
      {"hit 2 on another channel", signal::kPacketFramePb,
       R"({"text": ")" + B64("xmpp-hit") +
           R"(", "hit": "2", "headers": [["channel", "xmpp"]]})",
       "xmpp-hit"},
  };
  MakeMocker();
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Script(R"({"pb": [)" + c.answer + "]}");
    const std::string packet = std::string("pkt\0-", 5) + c.name;
    auto outcome = Send(packet, c.type);
    ASSERT_TRUE(WaitFinished(++done));
    ASSERT_TRUE(outcome->Get().has_value());
    EXPECT_EQ(*outcome->Get(), c.expected.empty() ? packet : c.expected);

    const auto exchanges = PbExchanges();
    ASSERT_EQ(exchanges.size(), done);
    const JsonValue& sent = exchanges.back();
    EXPECT_EQ(sent["body"].AsString(), B64(packet));
    const std::vector<std::string> ours = {
        "content-type", "user_id",    "app_id",  "device_id",
        "app_version",  "session_id", "channel", "send"};
    std::vector<std::string> seen;
    for (const auto& name : HeaderNames(sent)) {
      if (std::find(ours.begin(), ours.end(), name) != ours.end())
        seen.push_back(name);
    }
    EXPECT_EQ(seen, ours);
    EXPECT_EQ(HeaderOf(sent, "channel"),
              c.type == signal::kPacketFrameXmpp ? "xmpp" : "pb");
    EXPECT_EQ(HeaderOf(sent, "send"), "1");
    EXPECT_EQ(HeaderOf(sent, "user_id"), "u-42");
    EXPECT_EQ(HeaderOf(sent, "app_version"), "9.8.7");
    EXPECT_EQ(HeaderOf(sent, "session_id").size(), 16u);
    const auto events = MockDataEvents();
    EXPECT_EQ(events.back().params.at("MV502"), HeaderOf(sent, "session_id"));
    EXPECT_GE(std::stoll(events.back().params.at("MV501")), 0);
  }
}

TEST_F(ChannelMockerTest, AReceivedPacketGetsTheBackendsPacketOrNothing) {
  const std::string own = Packet("real-push", "r-1", "real body");
  const std::string mock = Packet("mock-push", "m-9", "mock body");
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> cmd;  // the delivered packet's, if any
  };
  const std::vector<Case> cases = {
      {"a response mock",
       R"({"hit": "2", "text": ")" + B64(mock) +
           R"(", "headers": [["channel", "pb"]]})",
       "mock-push"},
      {"a response packet",
       R"({"text": ")" + B64(mock) +
           R"(", "headers": [["channel", "pb"], ["packettype", "responsePacket"]]})",
       "mock-push"},
      {"the last channel header counts",
       R"({"hit": "2", "text": ")" + B64(mock) +
           R"(", "headers": [["channel", "xmpp"], ["channel", "pb"]]})",
       "mock-push"},
      {"bytes not taken as a packet", R"({"text": ")" + B64(mock) + R"("})",
       std::nullopt},
      {"a failed exchange on channel pb",
       R"({"status": 500, "headers": [["channel", "pb"]]})", "real-push"},
      {"a failed exchange", R"({"status": 500})", std::nullopt},
      {"an empty 200 body", R"({"none": true})", std::nullopt},
  };
  MakeMocker();
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Script(R"({"pb": [)" + c.answer + "]}");
    auto outcome = Receive(own);
    ASSERT_TRUE(WaitFinished(++done));
    EXPECT_EQ(outcome->Get().has_value(), c.cmd.has_value());
    if (c.cmd && outcome->Get()) {
      EXPECT_EQ(outcome->Get()->cmd, *c.cmd);
      EXPECT_EQ(outcome->Get()->cmd_type, 2u);
      EXPECT_EQ(outcome->Get()->body,
                *c.cmd == "mock-push" ? "mock body" : "real body");
    }
    const auto exchanges = PbExchanges();
    ASSERT_EQ(exchanges.size(), done);
    EXPECT_EQ(HeaderOf(exchanges.back(), "send"), "0");
    EXPECT_EQ(HeaderOf(exchanges.back(), "channel"), "pb");
  }
}

TEST_F(ChannelMockerTest, PacketsBackToBackNeverOverlapTheirExchanges) {
  // The first answer is slow: the second packet's exchange must wait for it.
  const std::string mock = Packet("mock-push", "m-1", "later");
  backend_.Script(R"({"pb_send": [{"delay_ms": 400, "text": ")" + B64("first") +
                  R"("}], "pb_recv": [{"hit": "2", "text": ")" + B64(mock) +
                  R"(", "delay_ms": 400, "headers": [["channel", "pb"]]}]})");
  MakeMocker();
  auto sent = Send("packet-1");
  auto received = Receive(Packet("real", "r-1", "x"));
  auto sent_again = Send("packet-3");
  ASSERT_TRUE(WaitFinished(3));
  ASSERT_TRUE(sent->Get().has_value());
  EXPECT_EQ(*sent->Get(), "first");
  ASSERT_TRUE(received->Get().has_value());
  EXPECT_EQ(received->Get()->msg_id, "m-1");
  ASSERT_TRUE(sent_again->Get().has_value());
  EXPECT_EQ(*sent_again->Get(), "first");

  const auto exchanges = PbExchanges();
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(HeaderOf(exchanges[0], "send"), "1");
  EXPECT_EQ(HeaderOf(exchanges[1], "send"), "0");
  EXPECT_EQ(HeaderOf(exchanges[2], "send"), "1");
  EXPECT_EQ(exchanges[0]["body"].AsString(), B64("packet-1"));
  EXPECT_GE(exchanges[1]["at"].AsReal() - exchanges[0]["at"].AsReal(), 0.39);
  EXPECT_GE(exchanges[2]["at"].AsReal() - exchanges[1]["at"].AsReal(), 0.39);
  // Each task has its own session.
  EXPECT_NE(HeaderOf(exchanges[0], "session_id"),
            HeaderOf(exchanges[1], "session_id"));
}

TEST_F(ChannelMockerTest, AnAnswerWithoutAWholePacketFinishesItsTask) {
  const std::string whole = Packet("mock-push", "m-2", "whole one");
  struct Case {
    const char* name;
    bool send;
    std::string bytes;  // what the first answer holds
  };
  const std::vector<Case> cases = {
      {"no packet at all, received", false, "not a packet at all"},
      {"a cut-off packet, received", false, whole.substr(0, whole.size() - 4)},
      {"only a prefix, received", false, whole.substr(0, 6)},
      {"no packet at all, send", true, "not a packet at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    if (mocker_)
      RunOnIO([&] { mocker_.reset(); });
    const std::string hit = R"({"hit": "2", "headers": [["channel", "pb"]], )";
    // The peer counts exchanges over the whole test: the earlier cases'
    // places in its list are filled.
    const size_t before = PbExchanges().size();
    std::string answers;
    for (size_t i = 0; i < before; ++i)
      answers += R"({"none": true}, )";
    backend_.Script(std::string(R"({"pb": [)") + answers + hit +
                    R"("text": ")" + B64(c.bytes) + R"("}, )" + hit +
                    R"("text": ")" + B64(whole) + R"("}]})");
    MakeMocker();
    std::shared_ptr<Outcome<std::string>> sent;
    std::shared_ptr<Outcome<signal::PbInfo>> first;
    if (c.send)
      sent = Send("own bytes");
    else
      first = Receive(Packet("real", "r-1", "x"));
    auto second = Receive(Packet("real", "r-2", "y"));
    ASSERT_TRUE(WaitFinished(2));
    EXPECT_EQ(PbExchanges().size(), before + 2);
    if (c.send) {
      ASSERT_TRUE(sent->Get().has_value());
      EXPECT_EQ(*sent->Get(), "own bytes");
    } else {
      EXPECT_FALSE(first->Get().has_value());
    }
    // Nothing of the first answer joins the second.
    ASSERT_TRUE(second->Get().has_value());
    EXPECT_EQ(second->Get()->msg_id, "m-2");
    EXPECT_EQ(second->Get()->body, "whole one");
  }
  EXPECT_NE(log_.Text().find("answer holds no whole packet"),
            std::string::npos);
}

TEST_F(ChannelMockerTest, ExtraPacketsOfOneAnswerAreDropped) {
  const std::string one = Packet("mock-push", "m-1", "one");
  const std::string two = Packet("mock-push", "m-2", "two");
  const std::string three = Packet("mock-push", "m-3", "three");
  const std::string hit = R"({"hit": "2", "headers": [["channel", "pb"]], )";
  backend_.Script(std::string(R"({"pb": [)") + hit + R"("text": ")" +
                  B64(one + two) + R"("}, )" + hit + R"("text": ")" +
                  B64(three) + R"("}]})");
  MakeMocker();
  auto first = Receive(Packet("real", "r-1", "x"));
  auto second = Receive(Packet("real", "r-2", "y"));
  ASSERT_TRUE(WaitFinished(2));
  ASSERT_TRUE(first->Get().has_value());
  EXPECT_EQ(first->Get()->msg_id, "m-1");
  // The second packet had its own exchange and its own answer.
  ASSERT_TRUE(second->Get().has_value());
  EXPECT_EQ(second->Get()->msg_id, "m-3");
  EXPECT_EQ(PbExchanges().size(), 2u);
  EXPECT_NE(log_.Text().find("answer holds more than one packet, dropped 1"),
            std::string::npos);
}

TEST_F(ChannelMockerTest, PacketBytesAreLoggedOnlyAtTheMostVerboseLevel) {
  const std::string packet = "SECRET-PACKET-BYTES-4711";
  struct Case {
    int level;
    bool bytes_logged;
  };
  MakeMocker();
  backend_.Script(R"({"pb": [{"none": true}]})");
  size_t done = 0;
  for (const Case& c : {Case{6, false}, Case{7, true}}) {
    SCOPED_TRACE(c.level);
    const std::string size = "size = " + std::to_string(packet.size());
    const size_t sizes = log_.Count(size);
    const size_t bytes = log_.Count(B64(packet));
    base::log::SetLogLevel(c.level);
    Send(packet);
    ASSERT_TRUE(WaitFinished(++done));
    base::log::SetLogLevel(7);
    EXPECT_GT(log_.Count(size), sizes);
    EXPECT_EQ(log_.Count(packet), 0u);
    EXPECT_EQ(log_.Count(B64(packet)) > bytes, c.bytes_logged);
  }
}

TEST_F(ChannelMockerTest, ReleasingTheMockerMidExchangeEndsItQuietly) {
  // Both answers wait as long from their own exchange's arrival.
  backend_.Script(R"({"pb": [{"delay_ms": 300, "text": ")" + B64("late") +
                  R"("}, {"delay_ms": 300, "text": ")" + B64("marker") +
                  R"("}]})");
  MakeMocker();
  auto sent = Send("packet-1");
  auto waiting = Send("packet-2");
  ASSERT_TRUE(WaitUntil([&] { return PbExchanges().size() == 1; }));
  // The channel may let go of its mocker on another thread than the IO
  // looper.
  mocker_.reset();
  RunOnIO([] {});
  // A packet through a mocker of its own: its exchange arrives after the
  // released one's, so its answer comes later than that one's would have
  // reached the released mocker, on the same looper.
  MakeMocker();
  auto marker = Send("marker-packet");
  ASSERT_TRUE(WaitUntil([&] { return marker->Get().has_value(); }, 15000));
  RunOnIO([] {});
  EXPECT_EQ(*marker->Get(), "marker");
  EXPECT_FALSE(sent->Get().has_value());
  EXPECT_FALSE(waiting->Get().has_value());
  // The marker's is the only exchange after the released one's.
  const auto exchanges = PbExchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1]["body"].AsString(), B64("marker-packet"));
  // Nor did the released mocker report anything: the one report is the
  // marker's.
  const auto events = MockDataEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("MV502"), HeaderOf(exchanges[1], "session_id"));
}

// The long connection's channel with the mocker from the runtime's slot,
// against the long-connection peer over TLS on 127.0.0.1.
class ChannelMockerChannelTest : public ChannelMockerTest {
 protected:
  class Recorder : public signal::ChannelClient::Delegate {
   public:
    void OnStateChange(signal::ChannelState state) override {
      std::lock_guard lock(mutex);
      states.push_back(state);
    }
    bool OnIncomingData(int32_t status,
                        int32_t cmd_type,
                        const std::string& cmd,
                        const std::string& msg_id,
                        const std::string& body) override {
      (void)status, (void)cmd_type;
      std::lock_guard lock(mutex);
      data.push_back(cmd + "|" + msg_id + "|" + body);
      return true;
    }
    int32_t HandleSSLVerify(int32_t,
                            const std::string&,
                            const std::string&,
                            const std::tm&) override {
      return 0;
    }
    bool Has(const std::string& entry) {
      std::lock_guard lock(mutex);
      return std::find(data.begin(), data.end(), entry) != data.end();
    }
    bool Connected() {
      std::lock_guard lock(mutex);
      return std::find(states.begin(), states.end(),
                       signal::kChannelConnected) != states.end();
    }
    std::mutex mutex;
    std::vector<signal::ChannelState> states;
    std::vector<std::string> data;
  };

  void SetUp() override {
    ChannelMockerTest::SetUp();
    ASSERT_TRUE(base::net::test::MakeTestCertificates(certs_.path(), "cm",
                                                      "server.test"));
    ASSERT_TRUE(base::net::AddTrustedCaFile(certs_.Path("cm_ca.pem")));
    peer_ = std::make_unique<::test::LongConnectionPeer>(
        peer_dir_.path(), certs_.Path("cm_cert.pem"),
        certs_.Path("cm_key.pem"));
    ASSERT_GT(peer_->port(), 0);
  }
  void TearDown() override {
    if (channel_)
      RunOnIO([&] { channel_.reset(); });
    ChannelMockerTest::TearDown();
  }

  util::file::TempDirForTest certs_;
  util::file::TempDirForTest peer_dir_;
  std::unique_ptr<::test::LongConnectionPeer> peer_;
  Recorder recorder_;
  std::unique_ptr<signal::ChannelClient> channel_;
};

TEST_F(ChannelMockerChannelTest, TheChannelSendsAndReceivesThroughTheBackend) {
  peer_->SetPlan(
      R"({"token": "tok-1", "auth": {"code": 0}, "pushes": [{"cmd": "real-push", "msg_id": "p-1", "body_hex": "6869", "delay_ms": 200}]})");
  const std::string mock = Packet("mock-push", "m-7", "from mock");
  // Sends go out unchanged; the first received packet (the bind's answer)
  // passes, the second (the push) gets the mock's packet beside it.
  backend_.Script(std::string(R"({"pb_send": [{"none": true}], )") +
                  R"("pb_recv": [{"none": true}, )" +
                  R"({"hit": "2", "headers": [["channel", "pb"]], "text": ")" +
                  B64(mock) + R"("}, {"none": true}]})");
  RunOnIO([&] {
    auto make = GetRuntimeHooks().create_channel_mocker;
    channel_ = signal::CreatePbChannel(
        "server.test", peer_->port(), 7, &recorder_,
        std::make_shared<base::net::test::LoopbackResolver>(),
        signal::PbChannelClient::kTls, kevda::net::ConnectionBuilder::Create(0),
        make ? make("u-42", "") : nullptr);
    signal::AuthInfo auth;
    auth.uid = "u-42";
    auth.token = "tok-1";
    signal::DeviceInfo device;
    device.app_version = "9.8.7";
    device.device_id = "dev-1";
    channel_->Connect(auth, device);
  });
  ASSERT_TRUE(WaitUntil([&] { return recorder_.Connected(); }, 15000));
  ASSERT_TRUE(WaitUntil(
      [&] { return recorder_.Has("mock-push|m-7|from mock"); }, 15000));
  EXPECT_TRUE(recorder_.Has("real-push|p-1|hi"));

  // The bind went to the backend first and reached the peer unchanged.
  const auto exchanges = PbExchanges();
  ASSERT_GE(exchanges.size(), 3u);
  EXPECT_EQ(HeaderOf(exchanges[0], "send"), "1");
  EXPECT_EQ(HeaderOf(exchanges[0], "channel"), "pb");
  EXPECT_EQ(HeaderOf(exchanges[1], "send"), "0");
  EXPECT_EQ(HeaderOf(exchanges[2], "send"), "0");
  bool bound = false;
  for (auto& frame : peer_->Frames()) {
    if (frame["cmd"].AsString() == "auth-bind")
      bound = frame["token_ok"].AsBoolean();
  }
  EXPECT_TRUE(bound);
}

}  // namespace
}  // namespace channel_mocker_impl_test
}  // namespace kevda::mock
