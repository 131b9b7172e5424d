// The call handler over the library's real control leg, against the test
// voice service on 127.0.0.1: the channel joined by the channel controller,
// kevda's main looper on a thread of its own, the call-control conversation
// as the service records it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/call_handler.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/util/net_settings.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/crypto/digest.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace call_handler_peer_test {
namespace {

using base::json::JsonValue;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using namespace test;  // NOLINT: the fixture

constexpr uint64_t kIdentifier = 4242;
constexpr uint64_t kWaitMs = 20000;

// What the delegate heard ("status <status>/<reason>", "message <data>",
// "channel", "hello") and whether it came on the main looper.
class Recorder : public CallHandlerDelegate {
 public:
  void OnConnectStatusChanged(int32_t status, int32_t reason) override {
    Note("status " + std::to_string(status) + "/" + std::to_string(reason));
  }
  void OnRecvMessage(const std::string& message) override {
    Note("message " + message);
  }
  void OnChannelConnected() override { Note("channel"); }
  void OnServerHello() override { Note("hello"); }

  std::vector<std::string> calls;
  bool all_on_main = true;

 private:
  void Note(std::string call) {
    all_on_main = all_on_main && checker_.IsOnLooper();
    calls.push_back(std::move(call));
  }
  base::threading::LooperChecker checker_{"call handler recorder"};
};

class CallHandlerPeerTest : public AvEventsTest {
 protected:
  CallHandlerPeerTest() : AvEventsTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    AvEventsTest::SetUp();
    voice_ = std::make_unique<VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    // The handler is made before the join, as the call controller's is.
    ASSERT_TRUE(RunOnMainLooper([&] {
      controller_ = std::make_shared<ChannelController>();
      handler_ = std::make_shared<CallHandler>();
      handler_->SetDelegate(&recorder_);
      ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = kIdentifier;
      info.auth.buffer = ::test::VoicePeer::AuthBuffer(kIdentifier);
      info.config_path = "/cfg/tolvik.json";
      EXPECT_EQ(controller_->Join(info), 0);
    }));
    // Joined, and the service's reply stream is known.
    ASSERT_TRUE(Heard("channel"));
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] {
          return log_.Count(
                     "[call_handler] ctrl recv added: "
                     "ai-ctrl-stream-recv-1") > 0;
        },
        kWaitMs));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(OnMainLooper([&] { return recorder_.all_on_main; }));
    EXPECT_TRUE(RunOnMainLooper([&] {
      if (handler_)
        handler_->SetDelegate(nullptr);
      handler_.reset();
      controller_.reset();
    }));
    AvEventsTest::TearDown();
  }

  // Waits until the delegate has heard `call` (`times` times).
  bool Heard(const std::string& call, size_t times = 1) {
    return WaitUntilOnMainLooper(
        [&] {
          return static_cast<size_t>(std::count(recorder_.calls.begin(),
                                                recorder_.calls.end(), call)) >=
                 times;
        },
        kWaitMs);
  }
  std::vector<std::string> Calls() {
    return OnMainLooper([&] { return recorder_.calls; });
  }
  int32_t Status() {
    return OnMainLooper([&] { return handler_->GetConnectStatus(); });
  }

  // The frames the service got from the client, in order.
  std::vector<JsonValue> CtrlIn() const { return peer_->Entries("ctrl_in"); }
  bool CtrlInCount(size_t count) const {
    return WaitUntil([&] { return CtrlIn().size() >= count; }, kWaitMs);
  }
  // The client's `stream.enable` messages for the control stream.
  std::vector<bool> Enables() const {
    std::vector<bool> out;
    for (const JsonValue& m : peer_->Received("stream.enable")) {
      if (m["message"]["id"].AsString() == "ai-ctrl-stream")
        out.push_back(m["message"]["enabled"].AsBoolean());
    }
    return out;
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  std::unique_ptr<VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  std::shared_ptr<ChannelController> controller_;
  std::shared_ptr<CallHandler> handler_;
  Recorder recorder_;  // main looper
};

CallHandlerConfig Config() {
  CallHandlerConfig c;
  c.user_id = "user-1";
  c.trace_id = "trace-1";
  c.source = "app";
  c.token = "token-never-recorded";
  c.call_mode = "aec_vad";
  return c;
}

// The whole conversation: enabling says hello to the service, the hello
// sends the configure, the call is connected and the messages given while
// connecting reach the service in order right after that; the service's
// messages reach the delegate; the close ends it.
TEST_F(CallHandlerPeerTest, HelloConfigureConnectedThenMessagesBothWays) {
  const std::vector<std::string> messages = {
      BuildCallCommandFrame(R"({"intent":"first","data":{}})"),
      BuildCallCommandFrame(
          R"({"intent":"second","data":{"q":"private words"}})"),
      BuildCallCommandFrame(R"({"intent":"third","data":{}})")};
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_EQ(handler_->SendMessage(messages[0]), kCallMessageRefused);
    EXPECT_EQ(handler_->Connect(Config()), 0);
    for (const std::string& m : messages)
      EXPECT_EQ(handler_->SendMessage(m), kCallMessageQueued);
  }));
  ASSERT_TRUE(Heard("hello"));
  ASSERT_TRUE(CtrlInCount(1 + messages.size()));
  const std::vector<JsonValue> in = CtrlIn();
  EXPECT_EQ(in[0]["type"].AsInteger(), 0);
  EXPECT_TRUE(in[0]["verdict"]["ok"].AsBoolean()) << in[0].ToCompactString();
  EXPECT_TRUE(in[0]["verdict"]["in_order"].AsBoolean());
  // A release build's: no service address; no route env was given.
  EXPECT_FALSE(in[0]["verdict"]["sa_ip"].AsBoolean());
  EXPECT_FALSE(in[0]["verdict"]["routeenv"].AsBoolean());
  EXPECT_FALSE(in[0]["verdict"]["backend_addr"].AsBoolean());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in[1 + i]["type"].AsInteger(), 8);
    EXPECT_EQ(in[1 + i]["data_sha256"].AsString(),
              util::crypto::Sha256(messages[i]));
    EXPECT_TRUE(in[1 + i]["header_ok"].AsBoolean());
  }
  // The service's configure-ok came after the connection: nothing more.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !peer_->Entries("ctrl_out").empty() &&
               peer_->Entries("ctrl_out").back()["type"].AsInteger() == 9;
      },
      kWaitMs));
  Deliver();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"channel", "status 1/0",
                                               "status 2/0", "hello"}));

  // The service's message, and one of ours echoed, reach the delegate
  // whole.
  const std::string from_service = R"({"intent":"reply","data":{"n":1}})";
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_message", "text": )" +
                        JsonValue(from_service).ToCompactString() + "}"));
  ASSERT_TRUE(Heard("message " + BuildCallCommandFrame(from_service)));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_options", "echo": true})"));
  const std::string echoed = BuildCallCommandFrame(R"({"intent":"echo me"})");
  EXPECT_EQ(OnMainLooper([&] { return handler_->SendMessage(echoed); }), 0);
  ASSERT_TRUE(Heard("message " + echoed));

  EXPECT_EQ(OnMainLooper([&] { return handler_->Disconnect(); }), 0);
  // What came after the queued messages, up to the close. The service
  // greets each enable, and a looper that hears both streams run before
  // the hello has connected on them already: the hello then sends the
  // configure once more, ahead of the echoed message.
  std::vector<JsonValue> after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<JsonValue> all = CtrlIn();
        after.assign(all.begin() + static_cast<ptrdiff_t>(std::min(
                                       all.size(), 1 + messages.size())),
                     all.end());
        return std::any_of(after.begin(), after.end(), [](const JsonValue& f) {
          return f["type"].AsInteger() == 3;
        });
      },
      kWaitMs))
      << "no close frame";
  if (after.front()["type"].AsInteger() == 0) {
    EXPECT_TRUE(after.front()["verdict"]["ok"].AsBoolean());
    after.erase(after.begin());
  }
  std::vector<int64_t> types;
  for (const JsonValue& f : after)
    types.push_back(f["type"].AsInteger());
  EXPECT_EQ(types, (std::vector<int64_t>{8, 3}));
  EXPECT_TRUE(after.back()["verdict"]["ok"].AsBoolean());
  ASSERT_TRUE(WaitUntil([&] { return Enables().size() >= 2; }, kWaitMs));
  EXPECT_EQ(Enables(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Status(), kCallDisconnected);

  // Nothing the service keeps has the token or a message's text.
  const std::string record = [&] {
    std::ifstream in_file(voice_->dir().Path("voice.jsonl"));
    return std::string(std::istreambuf_iterator<char>(in_file), {});
  }();
  EXPECT_EQ(record.find("token-never-recorded"), std::string::npos);
  EXPECT_EQ(record.find("private words"), std::string::npos);
}

// A handler made on a channel joined long before (the call page's case) and
// connected at once, on a looper too busy to hear of the service's reply
// stream before the service greets: the greeting still reaches it.
TEST_F(CallHandlerPeerTest, AConnectBeforeTheReplyStreamIsKnownHearsTheHello) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    handler_->SetDelegate(nullptr);
    handler_.reset();
    recorder_.calls.clear();
  }));
  const auto count = [&](const char* event, const char* key,
                         const std::string& value) {
    size_t n = 0;
    for (const JsonValue& e : peer_->Entries(event))
      n += e[key].IsString() ? e[key].AsString() == value : 0;
    return n;
  };
  const size_t hellos = peer_->Entries("ctrl_out").size();
  const size_t drops = log_.Count("data frame of ai-ctrl-stream-recv");
  ASSERT_TRUE(RunOnMainLooper([&] {
    handler_ = std::make_shared<CallHandler>();
    handler_->SetDelegate(&recorder_);
    EXPECT_EQ(handler_->Connect(Config()), 0);
    // A stream added after the connect: once the service knows it, it has
    // read whatever the connect sent before it, and the layer has been
    // handed what the service answered to that.
    vomrex::vomrex_data settings;
    settings["type"] = int32_t{3};
    ASSERT_EQ(vomrex_add_stream("session", "order-mark", settings.handle()),
              VOMREX_OK);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return count("stream", "id", "order-mark") > 0 &&
                 (peer_->Entries("ctrl_out").size() == hellos ||
                  log_.Count("data frame of ai-ctrl-stream-recv") > drops);
        },
        kWaitMs));
    // The looper stays held until here: the reply stream's "added" waits.
  }));
  ASSERT_TRUE(Heard("hello"));
  EXPECT_EQ(Status(), kCallConnected);
  EXPECT_EQ(log_.Count("data frame of ai-ctrl-stream-recv"), drops);
  EXPECT_EQ(vomrex_remove_stream("session", "order-mark"), VOMREX_OK);
}

// A hello with no call under way (the call ended, the service still says
// hello) sends nothing: no configure of the last call, no status change.
TEST_F(CallHandlerPeerTest, AHelloWithNoCallUnderWayIsDropped) {
  ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
  ASSERT_TRUE(Heard("status 2/0"));
  // The service's own hello may come after the call is up: waited for, so
  // that only the one below finds no call.
  ASSERT_TRUE(Heard("hello"));
  // A hello while the call is up sends the configure again.
  const size_t configures =
      log_.Count("[call_handler] sent configure to server");
  ASSERT_EQ(OnMainLooper([&] { return handler_->Disconnect(); }), 0);
  ASSERT_TRUE(CtrlInCount(configures + 1));  // the configures and the close
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_hello"})"));
  // Waited for itself: the answer to the configure sent just before the
  // close can come after it and be dropped as well, so a dropped frame of
  // another type says nothing of the hello.
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        return log_.Count("server say hello while disconnected, dropped") >= 1;
      },
      kWaitMs));
  // A frame of another kind with no call is dropped too.
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_configure_ok"})"));
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        return log_.Count(
                   "[call_handler] server frame while disconnected, dropped, "
                   "type = 9") >= 1;
      },
      kWaitMs));
  EXPECT_EQ(log_.Count("server say hello while disconnected, dropped"), 1u);
  Deliver();
  EXPECT_EQ(Status(), kCallDisconnected);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"channel", "status 1/0", "status 2/0",
                                      "hello", "status 0/0"}));
  EXPECT_EQ(CtrlIn().size(), configures + 1);
}

// What the service does to a connected call, in one session: the last case
// takes the reply stream away.
TEST_F(CallHandlerPeerTest, TheServicesFramesAndStreamsEndTheCallOrNot) {
  const struct {
    const char* what;
    const char* command;
    const char* status;  // the delegate's last call; null: still connected
  } cases[] = {
      {"end frame -4 is only logged", R"({"cmd": "ctrl_end", "status": -4})",
       nullptr},
      {"bytes that are no frame",
       R"({"cmd": "data", "stream": "ai-ctrl-stream-recv-1", )"
       R"("payload_b64": "CAoKBQ=="})",
       nullptr},
      {"a type the call does not take", R"({"cmd": "ctrl_frame", "type": 6})",
       nullptr},
      {"end frame 7 resets with -9",
       R"({"cmd": "ctrl_end", "status": 7, "errmsg": "over"})", "status 0/-9"},
      {"end frame without its FrameEOF resets with -9",
       R"({"cmd": "ctrl_end", "bare": true})", "status 0/-9"},
      {"the reply stream removed: -6",
       R"({"cmd": "remove_stream", "id": "ai-ctrl-stream-recv-1"})",
       "status 0/-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (Status() != kCallConnected) {
      const std::vector<std::string> earlier = Calls();
      const size_t hellos = std::count(earlier.begin(), earlier.end(), "hello");
      ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
      ASSERT_TRUE(WaitUntilOnMainLooper(
          [&] { return handler_->GetConnectStatus() == kCallConnected; },
          kWaitMs));
      // The service greets each enable of the stream, and its hello may come
      // after the call is up: waited for, so that it is not taken for what
      // the case does.
      ASSERT_TRUE(Heard("hello", hellos + 1));
    }
    const std::vector<std::string> calls = Calls();
    const size_t before = calls.size();
    const size_t seen =
        c.status ? std::count(calls.begin(), calls.end(), c.status) : 0;
    const std::vector<bool> enables = Enables();
    const size_t disables = std::count(enables.begin(), enables.end(), false);
    const size_t oks = log_.Count("[call_handler] receive server configure ok");
    ASSERT_TRUE(peer_->Ok(c.command));
    if (c.status == nullptr) {
      // A frame behind it shows that the one before was handled.
      ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_configure_ok"})"));
      ASSERT_TRUE(WaitUntilOnMainLooper(
          [&] {
            return log_.Count("[call_handler] receive server configure ok") >
                   oks;
          },
          kWaitMs));
      Deliver();
      EXPECT_EQ(Calls().size(), before);
      EXPECT_EQ(Status(), kCallConnected);
    } else {
      ASSERT_TRUE(Heard(c.status, seen + 1));
      EXPECT_EQ(Calls().back(), c.status);
      // The control stream was switched off at the service.
      ASSERT_TRUE(WaitUntil(
          [&] {
            const std::vector<bool> e = Enables();
            return static_cast<size_t>(std::count(e.begin(), e.end(), false)) >
                   disables;
          },
          kWaitMs));
    }
  }
  EXPECT_EQ(log_.Count("[call_handler] failed to parse frame data"), 1u);
  EXPECT_EQ(log_.Count("[call_handler] onrecv other 6"), 1u);
  EXPECT_EQ(log_.Count("receive server eof, status = -4"), 1u);
}

// A service that goes on after the end frame reset the call: none of its
// frames on the reply stream (call-control messages, hellos, configure-oks,
// more ends, types the call does not take) nor its stream updates reaches
// the delegate, and the call stays over.
TEST_F(CallHandlerPeerTest, MessagesAfterTheEndFrameReachNoOne) {
  ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
  ASSERT_TRUE(Heard("status 2/0"));
  ASSERT_TRUE(Heard("hello"));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_end", "status": 7})"));
  ASSERT_TRUE(Heard("status 0/-9"));
  const std::vector<std::string> ended = Calls();
  const size_t configures =
      log_.Count("[call_handler] sent configure to server");
  const std::string message =
      R"({"cmd": "ctrl_message", "text": "{\"intent\": )"
      R"(\"vadStart\", \"data\": {}}"})";
  const char* const commands[] = {
      R"({"cmd": "ctrl_hello"})",
      R"({"cmd": "ctrl_configure_ok"})",
      R"({"cmd": "ctrl_end", "status": 7})",
      R"({"cmd": "ctrl_frame", "type": 5})",
      R"({"cmd": "state", "id": "ai-ctrl-stream-recv-1", "state": 1})",
      R"({"cmd": "state", "id": "ai-ctrl-stream-recv-1", "state": 2})",
      R"({"cmd": "state", "id": "ai-ctrl-stream", "state": 2})",
  };
  for (int round = 0; round < 3; ++round) {
    for (const char* command : commands)
      ASSERT_TRUE(peer_->Ok(command)) << command;
    ASSERT_TRUE(peer_->Ok(message));
  }
  // The last message shows that everything before it was handled.
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        return log_.Count("server command while disconnected, dropped") >= 3;
      },
      kWaitMs));
  Deliver();
  EXPECT_EQ(Calls(), ended);
  EXPECT_EQ(Status(), kCallDisconnected);
  EXPECT_EQ(log_.Count("[call_handler] sent configure to server"), configures);
  EXPECT_EQ(log_.Count("server say hello while disconnected, dropped"), 3u);
  // A configure-ok of the call's own second configure may come late and
  // be one more.
  for (const char* type : {"type = 9", "type = 2", "type = 5"}) {
    const size_t dropped =
        log_.Count(std::string("[call_handler] server frame while "
                               "disconnected, dropped, ") +
                   type);
    EXPECT_GE(dropped, 3u) << type;
    EXPECT_LE(dropped, type == std::string("type = 9") ? 4u : 3u) << type;
  }
}

// A service that says hello over and over: one configure frame, with its
// token, per change of the call's status, not one per hello.
TEST_F(CallHandlerPeerTest, AFloodOfHellosIsAnsweredOncePerStatus) {
  ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
  ASSERT_TRUE(Heard("status 2/0"));
  ASSERT_TRUE(Heard("hello"));
  const size_t configures =
      log_.Count("[call_handler] sent configure to server");
  const std::vector<std::string> before = Calls();
  const size_t hellos = std::count(before.begin(), before.end(), "hello");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_hello"})"));
  }
  // A frame behind them shows that they were handled.
  const size_t oks = log_.Count("[call_handler] receive server configure ok");
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_configure_ok"})"));
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        return log_.Count("[call_handler] receive server configure ok") > oks;
      },
      kWaitMs));
  // The service's own hello may have come after the call was up, and is
  // the one a connected call answers.
  EXPECT_LE(log_.Count("[call_handler] sent configure to server"),
            configures + 1);
  const std::vector<std::string> after = Calls();
  EXPECT_LE(
      static_cast<size_t>(std::count(after.begin(), after.end(), "hello")),
      hellos + 1);
  EXPECT_GE(log_.Count("server say hello again, already answered"), 199u);
  // A new status answers a hello again.
  ASSERT_EQ(OnMainLooper([&] { return handler_->Disconnect(); }), 0);
  ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
  ASSERT_TRUE(Heard("status 2/0", 2));
}

// The service ends the session: the channel is removed, so is the call.
TEST_F(CallHandlerPeerTest, TheSessionsEndRemovesTheChannelAndEndsTheCall) {
  ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
  ASSERT_TRUE(Heard("status 2/0"));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "bye", "reason": "done"})"));
  ASSERT_TRUE(Heard("status 0/-8"));
  EXPECT_EQ(Status(), kCallDisconnected);
}

TEST_F(CallHandlerPeerTest, DestructionEndsTheCallWithMinusFive) {
  ASSERT_EQ(OnMainLooper([&] { return handler_->Connect(Config()); }), 0);
  ASSERT_TRUE(Heard("status 2/0"));
  ASSERT_TRUE(RunOnMainLooper([&] { handler_.reset(); }));
  EXPECT_EQ(Calls().back(), "status 0/-5");
  // Its control stream goes: disabled, or removed outright now that the
  // library has reported it added.
  const auto gone = [&] {
    const std::vector<bool> e = Enables();
    if (e.size() >= 2 && !e.back())
      return true;
    for (const JsonValue& m : peer_->Received("stream.remove")) {
      if (m["message"]["id"].AsString() == "ai-ctrl-stream")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(gone, kWaitMs));
  EXPECT_EQ(Enables().front(), true);
}

}  // namespace
}  // namespace call_handler_peer_test
}  // namespace kevda::av
