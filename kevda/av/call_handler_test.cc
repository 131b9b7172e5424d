// The call handler against the library's own store and event thread: the
// stream, channel and device events a call meets are raised as the library
// raises them, the frames the handler hands to its send device are read back
// from the store, and the connect timer runs on the manual clock.
#include "kevda/av/call_handler.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "vomrex/vomrex_test_hooks.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace call_handler_test {
namespace {

namespace proto = ::halvenor::vosket::tavelin;
using base::json::JsonValue;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

// Plays scripted calls against a CallHandler and checks what comes out at both ends. A test lists
// Step values, and Run plays them one by one: owner calls go to the handler on the main looper,
// while server and library events are raised into the store. The results are read from three
// places: the Recorder for what the delegate heard, the store for the last frame sent and the
// stream properties, and the captured log for counts. The handler, the recorder and the store live
// through a whole test, so tests that loop over cases release the handler and compare differences
// or clear the recorder between them.
constexpr char kRecv[] = "ai-ctrl-stream-recv-1";

// What the delegate heard, as "status <status>/<reason>", "message <data>",
// "channel" and "hello"; and whether every call came on the main looper.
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
  // Once false it stays false, so a single call on another thread is still seen at the end of a
  // case. Only the table test sets it back to true, between its cases.
  bool all_on_main = true;

 private:
  void Note(std::string call) {
    all_on_main = all_on_main && checker_.IsOnLooper();
    calls.push_back(std::move(call));
  }
  base::threading::LooperChecker checker_{"call handler recorder"};
};

// Sets the type and no body. For an end frame this means the status is absent and reads as 0,
// which one case of the status table relies on.
std::string FrameBytes(uint32_t type) {
  proto::Frame frame;
  frame.set_uint32_type(type);
  return frame.SerializeAsString();
}

// The status decides what the handler does with the frame: -4 leaves the call connected, while 7
// ends it with reason -9.
std::string EndFrame(int32_t status) {
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_EOF);
  frame.mutable_msg_frame_eof()->set_int32_status(status);
  frame.mutable_msg_frame_eof()->set_str_errmsg("ended");
  return frame.SerializeAsString();
}

std::string CtrlFrame(const std::string& data) {
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CALL_CTRL);
  frame.mutable_msg_frame_call_ctrl()->set_data(data);
  return frame.SerializeAsString();
}

// These are the values Connect takes. The configure test later replaces the tone, the interrupt,
// seq (3) and cmd_id (4), so a frame that still shows these values would mean that the updates
// were lost. Numbers such as answer_sub_seq = -1 are expected back as text, "-1".
CallHandlerConfig Config(const std::string& user = "user-1") {
  CallHandlerConfig c;
  c.user_id = user;
  c.trace_id = "trace-1";
  c.source = "app";
  c.agent_id = "agent-7";
  c.app_version = "9.8.7";
  c.token = "token-secret-77";
  c.bundle_id = "com.test.app";
  c.os = "linux";
  c.tone_id = "tone-1";
  c.tone_source = "2";
  c.voice_call_id = "vc-1";
  c.subtitle = 1;
  c.voice_share = 0;
  c.stream_subtitle = 1;
  c.is_temporary = 0;
  c.project_id = "p-1";
  c.voice_interrupt = "1";
  c.language = "en";
  c.scene_type = "call";
  c.call_mode = "aec_vad";
  c.seq = 3;
  c.cmd_id = 4;
  c.answer_sub_seq = -1;
  c.audio_player = true;
  return c;
}

// One thing the owner, the library, the server or time does.
struct Step {
  enum Kind {
    kConnect,
    kDisconnect,
    kSend,
    kAdded,
    kUpdated,
    kRemoved,
    kChannel,
    kFrame,
    // A device event of the receive device without its frame.
    kNoFrame,
    kAdvance,
    kDestroy,
  };
  Kind kind;
  std::string text;   // stream, message or frame bytes
  int32_t value = 0;  // state, channel event type, ms, or expected result
};

// Here value is the expected return, not an input. The default 0 means the call was accepted, also
// for a second Connect while still connecting; Connect(-1) expects the refusal met while
// connected.
Step Connect(int32_t result = 0) {
  return {Step::kConnect, "", result};
}
// Disconnect(-1) expects the refusal given when no call is under way, as on the second of two
// disconnects in a row.
Step Disconnect(int32_t result = 0) {
  return {Step::kDisconnect, "", result};
}
Step Send(const std::string& message, int32_t result) {
  return {Step::kSend, message, result};
}
Step Added(const std::string& stream) {
  return {Step::kAdded, stream};
}
Step Updated(const std::string& stream, int32_t state) {
  return {Step::kUpdated, stream, state};
}
Step Removed(const std::string& stream) {
  return {Step::kRemoved, stream};
}
Step Channel(int32_t type) {
  return {Step::kChannel, "", type};
}
Step Frame(const std::string& bytes) {
  return {Step::kFrame, bytes};
}
Step NoFrame() {
  return {Step::kNoFrame, ""};
}
Step Advance(int32_t ms) {
  return {Step::kAdvance, "", ms};
}
Step Destroy() {
  return {Step::kDestroy, ""};
}
// Takes the first list by value, so shared lists such as kStreamsRun are copied and never grow
// from case to case. Calls nest to build longer scripts: Then(Then({Connect()}, kStreamsRun),
// {Removed("ai-ctrl-stream")}) gives one connect, three stream steps and one removal.
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The streams of a call, both running.
const std::vector<Step> kStreamsRun = {
    Added(kRecv), Updated("ai-ctrl-stream", 2), Updated(kRecv, 2)};

// Handler and recorder belong to the main looper, so tests create, call, read and destroy them
// there through RunOnMainLooper or OnMainLooper and do not touch their state directly from the
// test thread.
class CallHandlerTest : public AvEventsTest {
 protected:
  // The handler has to go before the base fixture is torn down, because Release still needs
  // Deliver and the main looper.
  void TearDown() override {
    Release();
    AvEventsTest::TearDown();
  }

  // An old handler must be released before this is called again: make_shared builds the new
  // handler before the assignment destroys the old one, and a handler's destruction removes the
  // devices by their fixed names. ASSERT_TRUE leaves only this function when it fails, so the
  // calling test goes on.
  void Make() {
    ASSERT_TRUE(RunOnMainLooper([&] {
      handler_ = std::make_shared<CallHandler>();
      handler_->SetDelegate(&recorder_);
    }));
  }
  // Lets pending events arrive while the handler still exists, then takes the delegate away before
  // destroying it, so the status of that last reset is not recorded. A Destroy step skips this and
  // keeps the delegate, which is how a test can hear reason -5.
  void Release() {
    Deliver();
    ASSERT_TRUE(RunOnMainLooper([&] {
      // The handler may be gone already, after a Destroy step or when TearDown releases a second
      // time.
      if (handler_)
        handler_->SetDelegate(nullptr);
      handler_.reset();
    }));
  }

  // Plays the steps in order and lets each one settle before the next begins, so a script
  // describes one fixed sequence of events. Return values are checked here; statuses and frames
  // are left to the test.
  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // Prints the kind as a number in a failure message, counted from kConnect as 0, so 5 stands
      // for kRemoved.
      SCOPED_TRACE(step.kind);
      switch (step.kind) {
        case Step::kConnect:
          EXPECT_EQ(OnMainLooper([&] { return handler_->Connect(config_); }),
                    step.value);
          break;
        case Step::kDisconnect:
          EXPECT_EQ(OnMainLooper([&] { return handler_->Disconnect(); }),
                    step.value);
          break;
        case Step::kSend:
          EXPECT_EQ(
              OnMainLooper([&] { return handler_->SendMessage(step.text); }),
              step.value);
          break;
        case Step::kAdded:
        case Step::kRemoved:
          // Added and removed streams share one event shape and differ in the type, 1 or 3; a
          // state change is type 2 and also carries the state.
          Raise("event.stream",
                D({{"type", I32(step.kind == Step::kAdded ? 1 : 3)},
                   {"source", S(step.text.c_str())}}));
          break;
        case Step::kUpdated:
          Raise("event.stream", D({{"type", I32(2)},
                                   {"source", S(step.text.c_str())},
                                   {"state", I32(step.value)}}));
          break;
        case Step::kChannel:
          // The state is fixed at 2 and only the type varies: 2 makes the delegate hear "channel",
          // 3 resets a call with -8.
          Raise("event.channel",
                D({{"type", I32(step.value)}, {"state", I32(2)}}));
          break;
        case Step::kFrame:
          ServerFrame(step.text);
          break;
        case Step::kNoFrame:
          Raise("event.device",
                D({{"type", I32(4)}, {"source", S("ai-ctrl-receive-device")}}));
          break;
        case Step::kAdvance:
          // Whatever was raised earlier arrives before time moves, so the clock does not overtake
          // it. The Deliver at the end of the loop then lets the effects of an expired timer
          // arrive.
          Deliver();
          clock_.Advance(std::chrono::milliseconds(step.value));
          break;
        case Step::kDestroy:
          ASSERT_TRUE(RunOnMainLooper([&] { handler_.reset(); }));
          break;
      }
      // Without this a following step, or the checks after Run, could look at the handler before
      // the event had reached it.
      Deliver();
    }
  }

  // The frame as the library hands a received data frame to the receive
  // device.
  static void ServerFrame(const std::string& bytes) {
    // The size is passed along because frame bytes may hold zeros; the text cannot be treated as a
    // C string.
    vomrex::vomrex_data buffer(vomrex_variant_buf_owned_alloc(
        bytes.data(), static_cast<uint32_t>(bytes.size())));
    Raise("event.device",
          D({{"type", I32(4)},
             {"source", S("ai-ctrl-receive-device")},
             {"class", I32(VOMREX_DEVICE_EXTERNAL)},
             {"media-frame", vomrex_variant_media_frame_alloc(
                                 vomrex_data_frame_attach(buffer.handle()))}}));
  }

  // The last frame the handler gave its send device; none when it gave none.
  static std::optional<proto::Frame> LastSent() {
    // The store keeps what was last put into the device, so a later frame hides an earlier one.
    // After a close, for example, the configure frame can no longer be read here.
    vomrex::vomrex_data input(
        vomrex_test_read_property("device.external.ai-ctrl-send-device.input"));
    vomrex_media_frame_t* frame = vomrex_variant_get_media_frame(
        vomrex::vomrex_data(
            vomrex_variant_dict_get(input.handle(), "media-frame"))
            .handle());
    if (frame == nullptr)
      return std::nullopt;
    vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
    proto::Frame parsed;
    // The bytes are copied and parsed before the frame is unreferenced below, since the buffer was
    // obtained from that frame and is not released on its own.
    const bool ok = parsed.ParseFromString(
        std::string(static_cast<const char*>(vomrex_variant_get_buf(buffer)),
                    vomrex_variant_get_size(buffer)));
    vomrex_media_frame_unref(frame);
    // Does not stop on a parse failure: the test is marked failed and the caller still gets
    // whatever was parsed.
    EXPECT_TRUE(ok);
    return parsed;
  }

  static std::string Stored(const std::string& path) {
    vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
    return Dump(value.handle());
  }

  // Returns a copy made on the main looper, so the comparison on the test thread does not race
  // with a callback that appends.
  std::vector<std::string> Calls() {
    return OnMainLooper([&] { return recorder_.calls; });
  }
  int32_t Status() {
    return OnMainLooper([&] { return handler_->GetConnectStatus(); });
  }
  // Counts over the whole test and only sends that returned 0. Callers with several cases have to
  // subtract the count taken at the start of the case.
  size_t ConfiguresSent() {
    return log_.Count("[call_handler] sent configure to server, ret = 0");
  }

  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  // The handler keeps a plain pointer to this, so it is declared before handler_ and thus
  // destroyed after it.
  Recorder recorder_;  // main looper
  std::shared_ptr<CallHandler> handler_;
  CallHandlerConfig config_ = Config();
};

// How the status follows what happens to the call; every case also checks
// that the delegate heard it on the main looper.
TEST_F(CallHandlerTest, StatusFollowsTheStreamsTheServerAndTime) {
  // A hello makes the handler send its configure and only then tell the delegate. When the streams
  // ran before the connect, the order heard is therefore "status 1/0", "status 2/0", "hello".
  const std::string hello = FrameBytes(proto::FRAME_TYPE_SERVER_HELLO);
  const std::string configure_ok =
      FrameBytes(proto::FRAME_TYPE_SERVER_CONFIGURE_OK);
  const struct {
    const char* what;
    // The time-out script shows that a repeated Connect does not restart the timer: 9999 ms, a
    // second Connect that returns 0 without a new status, then 1 ms more reach 10 000 and give -4.
    // With a restarted timer the call would still be connecting.
    std::vector<Step> steps;
    std::vector<std::string> calls;
    int32_t status;
    // Successful configure sends in this case alone. It is 0 when configure-ok makes the
    // connection, and 2 when a hello arrives while connected, where no second "status 2/0" is
    // heard.
    size_t configures;
  } cases[] = {
      {"both streams run: the configure goes out and connects",
       Then({Connect()}, kStreamsRun),
       {"status 1/0", "status 2/0"},
       2,
       1},
      {"streams running before the call: the hello sends the configure",
       Then(kStreamsRun, {Connect(), Frame(hello)}),
       {"status 1/0", "status 2/0", "hello"},
       2,
       1},
      {"a hello before the send stream runs: tried, still connecting",
       {Connect(), Frame(hello)},
       {"status 1/0", "hello"},
       1,
       0},
      {"a hello while connected sends the configure again",
       Then(Then({Connect()}, kStreamsRun), {Frame(hello)}),
       {"status 1/0", "status 2/0", "hello"},
       2,
       2},
      {"a hello with no call under way is dropped",
       Then(kStreamsRun, {Frame(hello), Connect(), Frame(hello), Disconnect(),
                          Frame(hello)}),
       {"status 1/0", "status 2/0", "hello", "status 0/0"},
       0,
       1},
      {"configure-ok while connecting connects",
       {Connect(), Frame(configure_ok)},
       {"status 1/0", "status 2/0"},
       2,
       0},
      {"configure-ok after a successful send changes nothing",
       Then(Then({Connect()}, kStreamsRun), {Frame(configure_ok)}),
       {"status 1/0", "status 2/0"},
       2,
       1},
      {"end frame -4 is only logged",
       Then(Then({Connect()}, kStreamsRun), {Frame(EndFrame(-4))}),
       {"status 1/0", "status 2/0"},
       2,
       1},
      {"end frame 7 resets with -9",
       Then(Then({Connect()}, kStreamsRun), {Frame(EndFrame(7))}),
       {"status 1/0", "status 2/0", "status 0/-9"},
       0,
       1},
      {"end frame without its FrameEOF reads status 0 and resets",
       {Connect(), Frame(FrameBytes(proto::FRAME_TYPE_EOF))},
       {"status 1/0", "status 0/-9"},
       0,
       0},
      // After the end every frame of the service belongs to no call: none
      // reaches the delegate, none is answered, none connects again.
      {"after the end frame the service's frames change nothing",
       Then(
           Then({Connect()}, kStreamsRun),
           {Frame(EndFrame(7)), Frame(configure_ok), Frame(hello),
            Frame(CtrlFrame(BuildCallCommandFrame(R"({"intent":"vadStart"})"))),
            Frame(EndFrame(7)), Frame(FrameBytes(proto::FRAME_TYPE_THINK)),
            Updated(kRecv, 1), Updated(kRecv, 2)}),
       {"status 1/0", "status 2/0", "status 0/-9"},
       0,
       1},
      {"send stream removed resets with -6",
       Then(Then({Connect()}, kStreamsRun), {Removed("ai-ctrl-stream")}),
       {"status 1/0", "status 2/0", "status 0/-6"},
       0,
       1},
      {"receive stream removed while connecting resets with -6",
       {Connect(), Added(kRecv), Removed(kRecv)},
       {"status 1/0", "status 0/-6"},
       0,
       0},
      {"a stream back to state 1 while connected: -7",
       Then(Then({Connect()}, kStreamsRun), {Updated(kRecv, 1)}),
       {"status 1/0", "status 2/0", "status 0/-7"},
       0,
       1},
      {"channel removed resets with -8",
       {Connect(), Channel(3)},
       {"status 1/0", "status 0/-8"},
       0,
       0},
      {"channel connected reaches the delegate",
       {Channel(2), Connect(), Channel(2)},
       {"channel", "status 1/0", "channel"},
       1,
       0},
      {"10 000 ms without the streams: -4",
       {Connect(), Advance(9999), Connect(), Advance(1)},
       {"status 1/0", "status 0/-4"},
       0,
       0},
      {"connected in time: the timer is stopped",
       Then(Then({Connect(), Advance(5000)}, kStreamsRun), {Advance(20000)}),
       {"status 1/0", "status 2/0"},
       2,
       1},
      {"a second connect while connected is refused",
       Then(Then({Connect()}, kStreamsRun),
            {Connect(-1), Disconnect(), Disconnect(-1)}),
       {"status 1/0", "status 2/0", "status 0/0"},
       0,
       1},
      {"the server's frames that cannot be used change nothing",
       {Connect(), Frame(""), Frame("\x0a\x05"), Frame("\x08\x05"),
        Frame(std::string("\x08\x08\x52\x04\x0a", 5)), NoFrame()},
       {"status 1/0"},
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    // Taken per case because the log still holds the lines of the cases before.
    const size_t configures = ConfiguresSent();
    Run(c.steps);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(ConfiguresSent() - configures, c.configures);
    EXPECT_TRUE(OnMainLooper([&] { return recorder_.all_on_main; }));
    Release();
    // The recorder outlives the handler, so it is emptied after Release, once nothing more can be
    // reported to it.
    ASSERT_TRUE(RunOnMainLooper([&] {
      recorder_.calls.clear();
      recorder_.all_on_main = true;
    }));
  }
  // Seven frames arrive with no call under way: two hellos in the dropped-hello case and five
  // after the end frame. Three lines fit one line per stretch without a call: before the connect,
  // after the disconnect, and after the end frame.
  EXPECT_EQ(log_.Count("[call_handler] server frame while disconnected, "
                       "dropped, type = "),
            3u);
  // The frames that could not be used were told apart in the log.
  EXPECT_EQ(log_.Count("[call_handler] onrecv other 5"), 1u);
  // The empty frame parses, as an empty protobuf message is valid, and its unset type reads 0. Two
  // of the other frames fail to parse, and the step without a media frame gives the null line.
  EXPECT_EQ(log_.Count("[call_handler] onrecv other 0"), 1u);
  EXPECT_EQ(log_.Count("[call_handler] failed to parse frame data"), 2u);
  EXPECT_EQ(log_.Count("[call_handler] received null media frame"), 1u);
}

TEST_F(CallHandlerTest, MessagesAreQueuedWhileConnectingAndDroppedByAReset) {
  Make();
  // The same call gets a different answer by status: refused while disconnected, queued while
  // connecting. Nothing is sent yet, since no stream has run.
  Run({Send(BuildCallCommandFrame("{}"), kCallMessageRefused), Connect(),
       Send(BuildCallCommandFrame(R"({"intent":"first"})"), kCallMessageQueued),
       Send(BuildCallCommandFrame(R"({"intent":"second"})"),
            kCallMessageQueued)});
  EXPECT_EQ(log_.Count("cannot send message while disconnected"), 1u);
  // The queue goes out, in order, right after the delegate heard of the
  // connection: the last frame handed over is the second message.
  Run(kStreamsRun);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"status 1/0", "status 2/0"}));
  std::optional<proto::Frame> last = LastSent();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->uint32_type(), 8u);
  EXPECT_EQ(last->msg_frame_call_ctrl().data(),
            BuildCallCommandFrame(R"({"intent":"second"})"));
  EXPECT_EQ(log_.Count("[call_handler] sent message to server, ret = 0, "
                       "intent = first,"),
            1u);
  EXPECT_EQ(log_.Count("intent = second,"), 1u);

  // Queued, then reset by the time-out: never sent, and the stream is off.
  Run({Disconnect(), Connect(),
       Send(BuildCallCommandFrame(R"({"intent":"lost"})"), -2),
       Advance(10000)});
  // The time-out is a reset, and like a disconnect it turns the send stream off in the store.
  EXPECT_EQ(Stored("stream.ai-ctrl-stream.enabled"), R"({"enabled": false})");
  Run(kStreamsRun);
  // A receive stream at state 1 ends a connected call with -7 but leaves a connecting one alone.
  // Going back to 2 then connects, because the send stream already ran, and this is the moment at
  // which a message left in the queue would go out.
  Run({Connect(), Updated(kRecv, 1), Updated(kRecv, 2)});
  EXPECT_EQ(log_.Count("intent = lost"), 0u);
  EXPECT_EQ(Status(), kCallConnected);
}

// The configure frame as it is handed to the send device.
TEST_F(CallHandlerTest, TheConfigureFrameCarriesTheCallsSettingsAsText) {
  const struct {
    const char* what;
    std::string route_env;
    std::string backend;
    std::string interrupt;  // given to UpdateTone
    const char* call_mode;
  } cases[] = {
      {"plain", "", "", "1", "faec_vad"},
      {"route env and backend", "pre", "10.1.2.3:8443", "0", "aec_vad"},
      {"an empty interrupt", "", "", "", "aec_vad"},
      {"an interrupt that only starts with 1", "", "", "10", "aec_vad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned in every case, also when empty, so "pre" from the second case does not reach the
    // third.
    config_.route_env = c.route_env;
    Make();
    ASSERT_TRUE(RunOnMainLooper([&] {
      InitConfigCall context;
      context.ip_port = c.backend;
      context.sa_ip = "10.9.9.9";
      EXPECT_EQ(handler_->InitContext(context), 0);
    }));
    // Connect takes the call's settings; what changes during the call goes
    // out with the next configure frame.
    Run({Connect()});
    // Has to stand between Connect, which would overwrite these values with those of config_, and
    // the running streams, which send the configure. So seq goes from 3 to 11 and the frame shows
    // "11".
    ASSERT_TRUE(RunOnMainLooper([&] {
      handler_->UpdateTone("tone-9", "5", c.interrupt);
      handler_->UpdateCommandSequence(11, 12);
    }));
    Run(kStreamsRun);
    std::optional<proto::Frame> sent = LastSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->uint32_type(), 0u);
    const proto::FrameConfigure& configure = sent->msg_frame_configure();
    EXPECT_EQ(configure.str_usr_id(), "user-1");
    EXPECT_EQ(configure.str_trace_id(), "trace-1");
    // An empty backend must leave the field out altogether; comparing the text alone could not
    // tell an absent field from an empty one.
    EXPECT_EQ(configure.has_str_backend_addr(), !c.backend.empty());
    EXPECT_EQ(configure.str_backend_addr(), c.backend);
    EXPECT_TRUE(configure.bool_audio_player());
    JsonValue json;
    ASSERT_EQ(json.ParseFromJson(configure.str_conf_json(),
                                 configure.str_conf_json().size()),
              base::json::kJsonParseOk);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json) {
      keys.push_back(key);
      // Every setting travels as a JSON string, numbers included: subtitle 1 becomes "1".
      EXPECT_TRUE(value.IsString()) << key;
    }
    std::vector<std::string> expected_keys = {
        "source",      "agentid",    "appversion",
        "token",       "boundid",    "os",
        "toneid",      "tonesource", "voicecallid",
        "subtitle",    "voiceshare", "streamsubtitle",
        "istemporary", "projectid",  "voiceinterrupt",
        "language",    "scenetype",  "callmode",
        "seq",         "cmdid",      "answersubseq"};
    // Index 11 lies just after "voiceshare", the eleventh key, and before "streamsubtitle". The
    // lists are compared as vectors, so the order of the keys counts as well as their names.
    if (!c.route_env.empty())
      expected_keys.insert(expected_keys.begin() + 11, "routeenv");
    // A release build (the default start-up) sends no service address.
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(json["token"].AsString(), "token-secret-77");
    EXPECT_EQ(json["subtitle"].AsString(), "1");
    EXPECT_EQ(json["answersubseq"].AsString(), "-1");
    EXPECT_EQ(json["toneid"].AsString(), "tone-9");
    EXPECT_EQ(json["tonesource"].AsString(), "5");
    EXPECT_EQ(json["voiceinterrupt"].AsString(), c.interrupt);
    // Follows from the interrupt, not from the configured mode, which is "aec_vad" in all four
    // cases: exactly "1" gives "faec_vad", while "0", "" and "10" keep "aec_vad".
    EXPECT_EQ(json["callmode"].AsString(), c.call_mode);
    EXPECT_EQ(json["seq"].AsString(), "11");
    EXPECT_EQ(json["cmdid"].AsString(), "12");
    if (!c.route_env.empty()) {
      EXPECT_EQ(json["routeenv"].AsString(), c.route_env);
    }
    Release();
  }
  // The log has the frame with its token masked.
  EXPECT_EQ(log_.Count("token-secret-77"), 0u);
  // One for each of the four cases, so each sent its configure just once.
  EXPECT_EQ(log_.Count("[call_handler] encoded configure: "), 4u);
}

TEST_F(CallHandlerTest, DisconnectClosesOnlyARunningSendStream) {
  // The server's stream, as the library enters it.
  ASSERT_EQ(vomrex_add_stream("session", kRecv, nullptr), 0);
  Make();
  Run({Connect(), Disconnect()});
  // The send stream never ran, so no close frame was handed over, although the delegate still
  // heard the disconnect.
  EXPECT_FALSE(LastSent());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"status 1/0", "status 0/0"}));
  // The streams start while no call is under way. The handler remembers this, so the following
  // Connect needs only a hello to send its configure.
  Run(kStreamsRun);
  Run({Connect(), Frame(FrameBytes(proto::FRAME_TYPE_SERVER_HELLO)),
       Disconnect()});
  std::optional<proto::Frame> close = LastSent();
  ASSERT_TRUE(close);
  // Compares the exact bytes. The length 4 is given because the last byte is zero and a plain
  // literal would lose it.
  EXPECT_EQ(close->SerializeAsString(), std::string("\x08\x03\x52\x00", 4));
  EXPECT_EQ(Stored("stream.ai-ctrl-stream.enabled"), R"({"enabled": false})");
  EXPECT_EQ(Stored(std::string("stream.") + kRecv + ".enabled"),
            R"({"enabled": false})");
}

// The name only has to contain "ai-ctrl-stream-recv", at the start or later:
// "x-ai-ctrl-stream-recv" matches, while "ai-ctrl-stream-rec" is one letter short. A match shows
// in the store as an output leading to the receive device.
TEST_F(CallHandlerTest, AnyStreamNamedWithTheReceiveNameIsTheReceiveStream) {
  const struct {
    const char* name;
    bool receive;
  } cases[] = {
      {"ai-ctrl-stream-recv", true},   {"ai-ctrl-stream-recv-7", true},
      {"x-ai-ctrl-stream-recv", true}, {"ai-ctrl-stream", false},
      {"ai-ctrl-stream-rec", false},
  };
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server stream the library entered (the send stream is there).
    const int32_t added = vomrex_add_stream("session", c.name, nullptr);
    ASSERT_TRUE(added == 0 || added == VOMREX_ERR_EXISTS) << added;
    Run({Added(c.name)});
    EXPECT_EQ(Stored(std::string("stream.") + c.name + ".output"),
              c.receive ? R"(["ai-ctrl-receive-device"])" : "nullptr");
  }
}

// Destruction resets with -5 (heard only when there was a call) and removes
// the devices; a timer armed before holds the handler weakly.
TEST_F(CallHandlerTest, DestructionResetsAndAGoneHandlersTimerDoesNothing) {
  Make();
  Run({Destroy()});
  EXPECT_TRUE(Calls().empty());
  // Removing the devices by hand must find nothing, which proves that the destructor had already
  // done it.
  EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "ai-ctrl-send-device"),
            VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(
      vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "ai-ctrl-receive-device"),
      VOMREX_ERR_NOT_FOUND);

  Make();
  Run({Connect()});
  std::weak_ptr<CallHandler> weak = handler_;
  Run({Destroy()});
  // The connect timer is still armed here. If it held a strong reference, the handler would live
  // on until the time-out and this would fail.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"status 1/0", "status 0/-5"}));
  // Twice the 10 000 ms of the connect timer, so it surely comes due after the handler is gone.
  // Still two calls and no time-out line are expected.
  clock_.Advance(std::chrono::milliseconds(20000));
  Deliver();
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(log_.Count("[call_handler] connect timeout"), 0u);
}

// A message's text (what the user said) stays out of the lines up to
// level 6; the intent and the length are there.
TEST_F(CallHandlerTest, MessageTextsAreWrittenAtLevelSevenOnly) {
  const std::string sent = BuildCallCommandFrame(
      R"({"intent":"ask","data":{"q":"my-private-words"}})");
  const std::string received = BuildCallCommandFrame(
      R"({"intent":"answer","data":{"a":"their-private-reply"}})");
  Make();
  // Needed once only: the handler still counts the streams as running after a disconnect, so in
  // both rounds the hello alone connects.
  Run(kStreamsRun);
  for (int level : {6, 7}) {
    SCOPED_TRACE(level);
    base::log::SetLogLevel(level);
    Run({Connect(), Frame(FrameBytes(proto::FRAME_TYPE_SERVER_HELLO)),
         Send(sent, 0), Frame(CtrlFrame(received)), Disconnect()});
    // The level is set for the whole process, so it is put back to 7 before anything outside the
    // round logs.
    base::log::SetLogLevel(7);
  }
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"status 1/0", "status 2/0", "hello",
                                      "message " + received, "status 0/0",
                                      "status 1/0", "status 2/0", "hello",
                                      "message " + received, "status 0/0"}));
  // One line from each round, so the intent and length are written at level 6 too.
  EXPECT_EQ(log_.Count("sent message to server, ret = 0, intent = ask, "
                       "length = " +
                       std::to_string(sent.size())),
            2u);
  EXPECT_EQ(log_.Count("receive server command: intent = answer, length = " +
                       std::to_string(received.size())),
            2u);
#ifndef NDEBUG
  // Builds with NDEBUG write no message text even at level 7, so both counts below become 0.
  // Otherwise the sent text is expected twice and the received one once, summed over both rounds.
  const size_t texts = 1;
#else
  const size_t texts = 0;
#endif
  EXPECT_EQ(log_.Count("my-private-words"), 2 * texts);
  EXPECT_EQ(log_.Count("their-private-reply"), texts);
}

}  // namespace
}  // namespace call_handler_test
}  // namespace kevda::av
