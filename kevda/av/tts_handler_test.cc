// The speech-synthesis handler against the library's own store and event
// thread: the stream, channel and device events of a session raised as the
// library raises them, the frames the handler hands to its send devices read
// back from the store. The conversation with the voice service itself is in
// tts_handler_peer_test.cc.
#include "kevda/av/tts_handler.h"
#include "vomrex/vomrex_test_hooks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/domain/static_domains_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace tts_handler_test {
namespace {

namespace proto = ::halvenor::vosket::tavelin;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

class TTSHandlerTest : public AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kBackend, "backend.test");
    ASSERT_TRUE(RunOnMainLooper([&] {
      handler_ = std::make_shared<TTSHandler>();
      handler_->Init({7, "9.8.7", 'w'});
    }));
  }
  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      handler_->UnInit();
      handler_.reset();
    }));
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *utils::domain::StaticDomainsInterceptorImpl::GetInstance());
    AvEventsTest::TearDown();
  }

  TTSSessionParam Param(const std::string& id) {
    TTSSessionParam p;
    p.session_id = id;
    p.token = "token-abc";
    p.text = "read me";
    p.end_callback = [this, id](int32_t kind, int32_t code,
                                const std::string& message) {
      calls_.push_back(id + " end " + std::to_string(kind) + "/" +
                       std::to_string(code) + "/" + message);
    };
    p.configure_callback = [this](const std::string& id, int32_t result) {
      calls_.push_back(id + " configure " + std::to_string(result));
    };
    return p;
  }
  int32_t Begin(const TTSSessionParam& param) {
    return OnMainLooper([&] { return handler_->Begin(param); });
  }
  size_t Sessions() {
    return OnMainLooper([&] { return handler_->SessionCount(); });
  }
  std::vector<std::string> Calls() {
    Deliver();
    return OnMainLooper([&] { return calls_; });
  }

  static void Channel(int32_t type, int32_t state) {
    Raise("event.channel", D({{"type", I32(type)}, {"state", I32(state)}}));
    Deliver();
  }
  // An update as the library raises it: the service's streams (here every
  // "-recv" name) on side 2, the session's own on side 1.
  static void Updated(const std::string& stream, int32_t state) {
    const int32_t side = stream.find("-recv") != std::string::npos ? 2 : 1;
    Raise("event.stream", D({{"type", I32(2)},
                             {"source", S(stream.c_str())},
                             {"state", I32(state)},
                             {"direction", I32(side)}}));
    Deliver();
  }
  // A server stream the library entered, then announced running.
  static void ServerStreamRuns(const std::string& stream) {
    const int32_t added = vomrex_add_stream("session", stream.c_str(), nullptr);
    ASSERT_TRUE(added == 0 || added == VOMREX_ERR_EXISTS) << added;
    Raise("event.stream", D({{"type", I32(1)}, {"source", S(stream.c_str())}}));
    Updated(stream, 2);
  }
  // A received frame as the library hands it to a receive device.
  static void DeviceFrame(const std::string& device, const std::string& bytes) {
    vomrex::vomrex_data buffer(vomrex_variant_buf_owned_alloc(
        bytes.data(), static_cast<uint32_t>(bytes.size())));
    Raise("event.device",
          D({{"type", I32(4)},
             {"source", S(device.c_str())},
             {"class", I32(VOMREX_DEVICE_EXTERNAL)},
             {"media-frame", vomrex_variant_media_frame_alloc(
                                 vomrex_data_frame_attach(buffer.handle()))}}));
    Deliver();
  }
  static std::string FrameOf(uint32_t type) {
    proto::Frame frame;
    frame.set_uint32_type(type);
    if (type == proto::FRAME_TYPE_EOF)
      frame.mutable_msg_frame_eof()->set_int32_status(0);
    return frame.SerializeAsString();
  }
  // The last frame the session's send device got; none when it got none.
  static std::optional<proto::Frame> LastSent(const std::string& id) {
    vomrex::vomrex_data input(vomrex_test_read_property(
        ("device.external.tts-send-device-" + id + ".input").c_str()));
    vomrex_media_frame_t* frame = vomrex_variant_get_media_frame(
        vomrex::vomrex_data(
            vomrex_variant_dict_get(input.handle(), "media-frame"))
            .handle());
    if (frame == nullptr)
      return std::nullopt;
    vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
    proto::Frame parsed;
    const bool ok = parsed.ParseFromString(
        std::string(static_cast<const char*>(vomrex_variant_get_buf(buffer)),
                    vomrex_variant_get_size(buffer)));
    vomrex_media_frame_unref(frame);
    EXPECT_TRUE(ok);
    return parsed;
  }
  static std::string Stored(const std::string& path) {
    vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
    return Dump(value.handle());
  }
  // The session's streams both running: the configure frame goes out.
  void StreamsRun(const std::string& id) {
    Updated("tts-" + id, 2);
    ServerStreamRuns("tts-" + id + "-recv-1");
  }

  std::shared_ptr<TTSHandler> handler_;
  std::vector<std::string> calls_;  // main looper
};

// A session's objects: the names, their settings, the send stream waiting
// for the channel, the receive stream found by name and bound once it runs,
// everything gone with the session.
TEST_F(TTSHandlerTest, ASessionsDevicesAndStreams) {
  // Existing already: not logged as a failure.
  ASSERT_EQ(
      vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "tts-send-device-abc", nullptr),
      0);
  ASSERT_EQ(Begin(Param("abc")), 0);
  EXPECT_EQ(log_.Count("[tts handler] failed to add"), 0u);
  EXPECT_EQ(Stored("device.external.tts-send-device-abc.start"), "true");
  EXPECT_EQ(Stored("device.external.tts-recv-device-abc.start"), "true");
  EXPECT_EQ(log_.Count("channel not connected, delaying send stream addition"),
            1u);
  EXPECT_EQ(Stored("stream.tts-abc.setting"), "nullptr");

  Channel(2, 2);
  EXPECT_EQ(Stored("stream.tts-abc.setting"),
            R"({"reliable": true, "four-char-code": 544694642})");
  EXPECT_EQ(Stored("stream.tts-abc.enabled"), R"({"enabled": true})");
  EXPECT_EQ(Stored("stream.tts-abc.input"), R"(["tts-send-device-abc"])");

  // Receive-side names that are not this session's reply, and the reply in
  // state 1: nothing is bound.
  ServerStreamRuns("tts-abcd-recv");
  ServerStreamRuns("tts-ab-recv");
  ASSERT_EQ(vomrex_add_stream("session", "x-tts-abc-recv-1", nullptr), 0);
  Updated("x-tts-abc-recv-1", 1);
  EXPECT_EQ(Stored("stream.x-tts-abc-recv-1.output"), "nullptr");
  EXPECT_EQ(Stored("stream.tts-abcd-recv.output"), "nullptr");
  // The same stream running: bound; the send stream not yet running, so no
  // configure.
  Updated("x-tts-abc-recv-1", 2);
  EXPECT_EQ(Stored("stream.x-tts-abc-recv-1.output"),
            R"(["tts-recv-device-abc"])");
  EXPECT_FALSE(LastSent("abc").has_value());
  EXPECT_EQ(log_.Count("streams not ready for session: abc"), 1u);
  Updated("tts-abc", 2);
  ASSERT_TRUE(LastSent("abc").has_value());
  EXPECT_EQ(LastSent("abc")->uint32_type(), 0u);
  // Running again changes nothing: one configure. Nor does an update that
  // names no side.
  Updated("tts-abc", 2);
  Updated("x-tts-abc-recv-1", 2);
  Raise("event.stream", D({{"type", I32(2)},
                           {"source", S("x-tts-abc-recv-1")},
                           {"state", I32(3)}}));
  Deliver();
  EXPECT_EQ(log_.Count("[tts handler] stream update event missing direction "
                       "or state"),
            1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"abc configure 0"}));

  ASSERT_TRUE(RunOnMainLooper([&] { handler_->Cancel("abc"); }));
  EXPECT_EQ(Calls().back(), "abc end 5/404/destroy without callback");
  for (const char* device : {"tts-send-device-abc", "tts-recv-device-abc"})
    EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, device),
              VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(vomrex_remove_stream("session", "tts-abc"), VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(vomrex_remove_stream("session", "x-tts-abc-recv-1"),
            VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(log_.Count("remove filter result: "), 1u);
  EXPECT_EQ(log_.Count("[tts handler] failed to remove"), 0u);

  // Without a receive stream there is no filter to remove.
  ASSERT_EQ(Begin(Param("solo")), 0);
  ASSERT_TRUE(RunOnMainLooper([&] { handler_->Cancel("solo"); }));
  EXPECT_EQ(log_.Count("remove filter result: "), 1u);
  EXPECT_EQ(vomrex_remove_stream("session", "tts-solo"), VOMREX_ERR_NOT_FOUND);
}

// What the streams' states and the receive device's frames do to a session.
TEST_F(TTSHandlerTest, StreamStatesAndReceiveDeviceFrames) {
  Channel(2, 2);
  const struct {
    const char* what;
    std::function<void()> step;
    std::vector<std::string> calls;
    size_t sessions;
  } cases[] = {
      {"a data frame at the receive device changes nothing",
       [] { DeviceFrame("tts-recv-device-s", FrameOf(1)); },
       {"s configure 0"},
       1},
      {"an end frame there removes the session without a callback",
       [] { DeviceFrame("tts-recv-device-s", FrameOf(2)); },
       {"s configure 0"},
       0},
      {"the send stream stopping only stops the frames",
       [] { Updated("tts-s", 3); },
       {"s configure 0"},
       1},
      {"the reply stream stopping ends the session (2, 208)",
       [] { Updated("tts-s-recv-1", 3); },
       {"s configure 0", "s end 2/208/vosket stream disconnected"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RunOnMainLooper([&] { calls_.clear(); }));
    ASSERT_EQ(Begin(Param("s")), 0);
    StreamsRun("s");
    c.step();
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Sessions(), c.sessions);
    if (c.sessions == 1) {
      ASSERT_TRUE(RunOnMainLooper([&] { handler_->End("s"); }));
      if (std::string(c.what).find("send stream") != std::string::npos) {
        // Nothing is written while the send stream does not run.
        EXPECT_EQ(log_.Count("[tts handler] sent close, ret = -1"), 1u);
      }
      ASSERT_TRUE(RunOnMainLooper([&] { handler_->Cancel("s"); }));
    }
    // The service's answer to the send stream's removal: the next case's
    // session of the same id waits for it.
    Updated("tts-s", 3);
  }
}

// What the service still says of the streams of ended sessions of an id,
// until it has answered each removal with the send stream's stopped state,
// is not taken for the session of that id that runs now.
TEST_F(TTSHandlerTest, AnEndedSessionsAnswersAreNotTaken) {
  Channel(2, 2);
  ASSERT_EQ(Begin(Param("s")), 0);
  StreamsRun("s");
  // Replaced twice before any answer came: two removals to be answered.
  ASSERT_EQ(Begin(Param("s")), 0);
  ASSERT_EQ(Begin(Param("s")), 0);
  const std::vector<std::string> ended = {
      "s configure 0", "s end 5/404/destroy without callback",
      "s end 5/404/destroy without callback"};
  EXPECT_EQ(Calls(), ended);
  for (int answer = 0; answer < 2; ++answer) {
    SCOPED_TRACE(answer);
    // The earlier stream announced again, running, then stopped.
    StreamsRun("s");
    Updated("tts-s-recv-1", 3);
    EXPECT_EQ(Calls(), ended);
    EXPECT_EQ(Sessions(), 1u);
    EXPECT_EQ(Stored("stream.tts-s-recv-1.output"), "nullptr");
    Updated("tts-s", 3);
  }
  // Answered: the streams that run now are the session's.
  StreamsRun("s");
  std::vector<std::string> running = ended;
  running.push_back("s configure 0");
  EXPECT_EQ(Calls(), running);
  EXPECT_EQ(Stored("stream.tts-s-recv-1.output"), R"(["tts-recv-device-s"])");
  // A removal answered late while the channel was away counts no more once
  // it is back: the answers went with the old connection.
  ASSERT_TRUE(RunOnMainLooper([&] { handler_->Cancel("s"); }));
  Channel(2, 1);
  Channel(2, 2);
  ASSERT_EQ(Begin(Param("s")), 0);
  StreamsRun("s");
  running.push_back("s end 5/404/destroy without callback");
  running.push_back("s configure 0");
  EXPECT_EQ(Calls(), running);
  ASSERT_TRUE(RunOnMainLooper([&] { handler_->Cancel("s"); }));
}

// The configure frame's fields, the voice type's forms among them.
TEST_F(TTSHandlerTest, TheConfigureFrame) {
  const struct {
    const char* voice_type;
    int32_t voice_source;
    std::optional<uint32_t> sent_type;
    const char* speaker;
    bool invalid;
  } cases[] = {
      {"12", 0, 12, nullptr, false},
      {"1.5", 1, 1, nullptr, false},
      {"0", 0, std::nullopt, nullptr, true},
      {"abc", 2, std::nullopt, nullptr, true},
      {"spk-9", 4, std::nullopt, "spk-9", false},
      {"", 0, std::nullopt, nullptr, false},
  };
  Channel(2, 2);
  ASSERT_TRUE(RunOnMainLooper([&] {
    handler_->UpdateUserId("user-7");
    handler_->UpdateShareVoice(true);
  }));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice_type);
    const std::string id = "c" + std::to_string(n++);
    TTSSessionParam p = Param(id);
    p.voice_type = c.voice_type;
    p.voice_source = c.voice_source;
    p.filter_think = true;
    p.msg_repeat_index = -2;
    p.accept_codecs = "aac";
    const size_t invalid_before = log_.Count("invalid voice type value: ");
    ASSERT_EQ(Begin(p), 0);
    StreamsRun(id);
    const std::optional<proto::Frame> frame = LastSent(id);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_msg_frame_configure());
    const proto::FrameConfigure& f = frame->msg_frame_configure();
    EXPECT_EQ(f.str_session_id(), id);
    EXPECT_EQ(f.str_usr_id(), "user-7");
    EXPECT_EQ(f.uint64_sdk_version(), 7u);
    EXPECT_EQ(f.str_app_version(), "9.8.7");
    EXPECT_EQ(f.uint32_os_name(), 119u);
    EXPECT_TRUE(f.bool_share_voice());
    EXPECT_EQ(f.str_token(), "token-abc");
    EXPECT_EQ(f.str_text(), "read me");
    EXPECT_TRUE(f.bool_filter_think());
    EXPECT_EQ(f.uint32_voice_source(), static_cast<uint32_t>(c.voice_source));
    EXPECT_EQ(f.str_accept_codecs(), "aac");
    EXPECT_EQ(f.int32_msg_repeat_index(), -2);
    EXPECT_TRUE(f.has_str_route_env());
    EXPECT_EQ(f.str_backend_host(), "backend.test");
    EXPECT_FALSE(f.has_str_source());
    EXPECT_FALSE(f.has_str_conf_json());
    EXPECT_EQ(f.has_uint32_voice_type(), c.sent_type.has_value());
    if (c.sent_type) {
      EXPECT_EQ(f.uint32_voice_type(), *c.sent_type);
    }
    EXPECT_EQ(f.has_str_speaker_id(), c.speaker != nullptr);
    if (c.speaker) {
      EXPECT_EQ(f.str_speaker_id(), c.speaker);
    }
    EXPECT_EQ(log_.Count("invalid voice type value: ") - invalid_before,
              c.invalid ? 1u : 0u);
    ASSERT_TRUE(RunOnMainLooper([&] { handler_->Cancel(id); }));
  }
  EXPECT_EQ(log_.Count("token-abc"), 0u);
}

// The configure frame's text form in the log, in at most two lines.
TEST_F(TTSHandlerTest, LongDataIsLoggedInTwoLinesAtMost) {
  // Each case a prefix of its own: 33 characters, or over the line.
  const struct {
    std::string prefix;
    size_t data;
    std::vector<size_t> lines;  // the data characters of each line
  } cases[] = {
      {std::string(33, 'a'), 0, {}},
      {std::string(33, 'b'), 990, {990}},
      {std::string(33, 'c'), 3000, {990, 990}},
      {std::string(1024, 'e'), 10, {}},
  };
  for (const auto& c : cases)
    TTSHandler::DoPrintData(std::string(c.data, 'd'), c.prefix);
  const std::string text = log_.Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<size_t> lines;
    for (size_t at = text.find(c.prefix); at != std::string::npos;
         at = text.find(c.prefix, at)) {
      at += c.prefix.size();
      size_t n = 0;
      while (at + n < text.size() && text[at + n] == 'd')
        ++n;
      lines.push_back(n);
      at += n;
    }
    EXPECT_EQ(lines, c.lines);
  }
  EXPECT_EQ(log_.Count("[tts handler] prefix too long, skipping log"), 1u);
}

// Sessions end with (5, 404) when the channel goes, and on Init and UnInit;
// a second Init only logs; the inter-frame time-out is every handler's.
TEST_F(TTSHandlerTest, WhatEndsEverySessionAndTheSharedTimeOut) {
  Channel(2, 2);
  ASSERT_EQ(Begin(Param("a")), 0);
  ASSERT_EQ(Begin(Param("b")), 0);
  Channel(3, 0);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"a end 5/404/destroy without callback",
                                      "b end 5/404/destroy without callback"}));
  EXPECT_EQ(Sessions(), 0u);
  // The channel gone: the next session waits for it.
  ASSERT_EQ(Begin(Param("c")), 0);
  EXPECT_EQ(Stored("stream.tts-c.setting"), "nullptr");
  Channel(2, 2);
  EXPECT_EQ(Stored("stream.tts-c.enabled"), R"({"enabled": true})");

  ASSERT_TRUE(RunOnMainLooper([&] { handler_->Init({1, "x", 'w'}); }));
  EXPECT_EQ(log_.Count("[tts handler] already initialized!"), 1u);
  EXPECT_EQ(Sessions(), 1u);
  ASSERT_TRUE(RunOnMainLooper([&] {
    handler_->UnInit();
    handler_->Init({1, "x", 'w'});
  }));
  EXPECT_EQ(Calls().back(), "c end 5/404/destroy without callback");
  EXPECT_EQ(Sessions(), 0u);

  ASSERT_TRUE(RunOnMainLooper([&] {
    auto other = std::make_shared<TTSHandler>();
    other->UpdateTimeoutConfig(1, 2, 4321, 3);
    EXPECT_EQ(TTSHandler::InterFrameTimeoutMs(), 4321);
    handler_->UpdateTimeoutConfig(120000, 10000, 10000, 5000);
    EXPECT_EQ(TTSHandler::InterFrameTimeoutMs(), 10000);
  }));
}

}  // namespace
}  // namespace tts_handler_test
}  // namespace kevda::av
