#include "kevda/av/vomrex_handlers/vomrex_stream_handler.h"
#include "vomrex/vomrex_test_hooks.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace stream_handler_test {
namespace {

using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

struct Change {
  std::string id;
  int32_t state;
  int32_t reason;
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& c) {
  return out << c.id << " " << c.state << "/" << c.reason;
}

// Writes down every state change; main looper only.
class Recorder : public VomrexStreamHandlerDelegate {
 public:
  void OnStreamStateChange(const std::string& stream_id,
                           StreamState state,
                           StreamResultCode reason) override {
    changes.push_back({stream_id, state, reason});
  }
  std::vector<Change> changes;
};

// One step of a case: something the owner, the library or time does.
struct Step {
  enum Kind {
    kEnable,
    kDisable,
    kStreamEvent,
    kChannelEvent,
    kAdvance,
    // The library holds the stream as enabled already (another owner's).
    kEnabledElsewhere,
  };
  Kind kind;
  int32_t type = 0;
  std::string source;            // empty: the event has no "source"
  std::optional<int32_t> state;  // none: the event has no "state"
  int64_t ms = 0;
};

Step EnableStep() {
  return {Step::kEnable, 0, "", std::nullopt, 0};
}
Step DisableStep() {
  return {Step::kDisable, 0, "", std::nullopt, 0};
}
Step Added(const std::string& source) {
  return {Step::kStreamEvent, 1, source, std::nullopt, 0};
}
Step Updated(const std::string& source, std::optional<int32_t> state) {
  return {Step::kStreamEvent, 2, source, state, 0};
}
Step Removed(const std::string& source) {
  return {Step::kStreamEvent, 3, source, std::nullopt, 0};
}
Step Channel(int32_t type, int32_t state) {
  return {Step::kChannelEvent, type, "", state, 0};
}
Step EnabledElsewhere(const std::string& stream) {
  return {Step::kEnabledElsewhere, 0, stream, std::nullopt, 0};
}
Step Advance(int64_t ms) {
  return {Step::kAdvance, 0, "", std::nullopt, ms};
}

// The library started afresh for each case, the stream handlers' connect
// timers on the manual clock.
class StreamHandlerTest : public AvEventsTest {
 protected:
  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      for (auto& h : send_handlers_)
        h->set_delegate(nullptr);
      for (auto& h : in_handlers_)
        h->set_delegate(nullptr);
      send_handlers_.clear();
      in_handlers_.clear();
    }));
    AvEventsTest::TearDown();
  }

  std::shared_ptr<VomrexStreamHandler> MakeSend(const StreamCreateParam& p) {
    return OnMainLooper([&] {
      auto h = VomrexStreamManager::GetInstance()->CreateStreamHandler(p);
      h->set_delegate(&recorder_);
      send_handlers_.push_back(h);
      return h;
    });
  }

  std::shared_ptr<InStreamHandler> MakeIn(const InStreamCreateParam& p) {
    return OnMainLooper([&] {
      auto h = std::make_shared<InStreamHandler>(p);
      h->set_delegate(&recorder_);
      in_handlers_.push_back(h);
      return h;
    });
  }

  // Lets the handler go on the main looper, as its owner does.
  template <typename H>
  void Release(std::shared_ptr<H>& handler) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      if constexpr (std::is_same_v<H, InStreamHandler>)
        std::erase(in_handlers_, handler);
      else
        std::erase(send_handlers_, handler);
      handler.reset();
    }));
  }

  template <typename H>
  void Run(const std::shared_ptr<H>& handler, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::kEnable:
        case Step::kDisable:
          OnMainLooper(
              [&] { return handler->Enable(step.kind == Step::kEnable); });
          break;
        case Step::kStreamEvent: {
          vomrex_variant_t* e = D({{"type", I32(step.type)}});
          if (!step.source.empty())
            vomrex_variant_dict_set(
                e, "source",
                vomrex::vomrex_data(S(step.source.c_str())).handle());
          if (step.state)
            vomrex_variant_dict_set(
                e, "state", vomrex::vomrex_data(I32(*step.state)).handle());
          Raise("event.stream", e);
          Deliver();
          break;
        }
        case Step::kChannelEvent:
          Raise("event.channel",
                D({{"type", I32(step.type)}, {"state", I32(*step.state)}}));
          Deliver();
          break;
        case Step::kEnabledElsewhere: {
          vomrex::vomrex_data enabled(D({{"enabled", B(true)}}));
          ASSERT_EQ(vomrex_set_property(
                        ("stream." + step.source + ".enabled").c_str(),
                        enabled.handle()),
                    0);
          break;
        }
        case Step::kAdvance:
          Deliver();
          clock_.Advance(std::chrono::milliseconds(step.ms));
          break;
      }
    }
    Deliver();
  }

  std::vector<Change> Changes() {
    return OnMainLooper([&] { return recorder_.changes; });
  }
  void ClearChanges() {
    ASSERT_TRUE(RunOnMainLooper([&] { recorder_.changes.clear(); }));
  }

  // A property's stored value as a dump; "nullptr" when it holds none.
  static std::string Stored(const std::string& path) {
    vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
    return Dump(value.handle());
  }

  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  Recorder recorder_;  // main looper
  std::vector<std::shared_ptr<VomrexStreamHandler>> send_handlers_;
  std::vector<std::shared_ptr<InStreamHandler>> in_handlers_;
};

StreamCreateParam SendParam(const std::string& id,
                            bool with_recv,
                            int32_t type = 1,
                            int64_t timeout_ms = 15000) {
  return StreamCreateParam{id, type, 4, with_recv, timeout_ms};
}

TEST_F(StreamHandlerTest, InitAddsTheSendStreamAndADataStreamsSetting) {
  const struct {
    const char* what;
    const char* id;
    int32_t type;
    bool exists_already;
    int32_t result;
    const char* setting;
  } cases[] = {
      {"an audio stream has no setting", "st-audio", 1, false, 0, "nullptr"},
      {"a data stream is reliable raw", "st-data", 3, false, 0,
       R"({"reliable": true, "four-char-code": 544694642})"},
      {"a data stream that exists already still gets its setting",
       "st-data-again", 3, true, 0,
       R"({"reliable": true, "four-char-code": 544694642})"},
      {"an existing audio stream answers the library's code", "st-audio-again",
       1, true, VOMREX_ERR_EXISTS, "nullptr"},
      {"a name the library refuses", "st.codec", 3, false,
       VOMREX_ERR_AMBIGUOUS_NAME, "nullptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exists_already) {
      ASSERT_EQ(vomrex_add_stream("session", c.id, nullptr), 0);
    }
    auto handler = MakeSend(SendParam(c.id, false, c.type));
    EXPECT_EQ(OnMainLooper([&] { return handler->Init(); }), c.result);
    EXPECT_EQ(Stored(std::string("stream.") + c.id + ".setting"), c.setting);
    Release(handler);
    // UnInit took the stream away again.
    EXPECT_EQ(vomrex_remove_stream("session", c.id), VOMREX_ERR_NOT_FOUND);
  }
}

TEST_F(StreamHandlerTest, InputDeviceIsRememberedAndBoundWhenTheStreamComes) {
  auto handler = MakeSend(SendParam("st-in", false));
  // Before the stream exists the library cannot take it.
  EXPECT_EQ(OnMainLooper([&] { return handler->BindInputDevice("dev-a"); }),
            VOMREX_ERR_NOT_FOUND);
  ASSERT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
  // An empty name keeps what was remembered.
  EXPECT_EQ(OnMainLooper([&] { return handler->BindInputDevice(""); }), 0);
  // The library reports the stream added as Init adds it: the remembered
  // device is bound then, and again on a later report.
  Deliver();
  EXPECT_EQ(Stored("stream.st-in.input"), R"(["dev-a"])");
  ASSERT_EQ(vomrex_set_property("stream.st-in.input",
                                vomrex::vomrex_data(A({})).handle()),
            0);
  Run(handler, {Added("st-in")});
  EXPECT_EQ(Stored("stream.st-in.input"), R"(["dev-a"])");
}

TEST_F(StreamHandlerTest, ReceiveStreamIsTheOneNamedAfterTheSendStream) {
  const struct {
    const char* source;
    bool taken;
  } cases[] = {
      {"st-out-recv-x", true}, {"x-st-out", true}, {"other", false},
      {"st-ou", false},        {"st-out", false},  // the send stream itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto handler = MakeSend(SendParam("st-out", true));
    ASSERT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
    // Before a receive stream is known there is nothing to bind to.
    EXPECT_EQ(OnMainLooper([&] { return handler->BindOutputDevice("dev-o"); }),
              -1);
    if (std::string(c.source) != "st-out") {
      ASSERT_EQ(vomrex_add_stream("session", c.source, nullptr), 0);
    }
    Run(handler, {Added(c.source)});
    EXPECT_EQ(OnMainLooper([&] { return handler->recv_stream_id(); }),
              c.taken ? c.source : "");
    EXPECT_EQ(Stored(std::string("stream.") + c.source + ".output"),
              c.taken ? R"(["dev-o"])" : "nullptr");
    Release(handler);
    // The handler removed the receive stream it had taken, and only that.
    EXPECT_EQ(vomrex_remove_stream("session", c.source),
              c.taken || std::string(c.source) == "st-out"
                  ? VOMREX_ERR_NOT_FOUND
                  : VOMREX_OK);
  }
}

// The receive stream stops with the send stream and plays again with it:
// the next call on the same streams hears its replies.
TEST_F(StreamHandlerTest, TheReceiveStreamPlaysAgainWithTheNextEnable) {
  const std::string s = "st-again";
  const std::string r = "st-again-recv";
  auto handler = MakeSend(SendParam(s, true));
  ASSERT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
  ASSERT_EQ(vomrex_add_stream("session", r.c_str(), nullptr), 0);
  Run(handler, {Added(r), EnableStep()});
  const std::string enabled = "stream." + r + ".enabled";
  Run(handler, {DisableStep()});
  EXPECT_EQ(Stored(enabled), R"({"enabled": false})");
  Run(handler, {EnableStep()});
  EXPECT_EQ(Stored(enabled), R"({"enabled": true})");
  Release(handler);
}

// The states the owner hears, step by step, for each kind of handler.
TEST_F(StreamHandlerTest, StateFollowsEnableTheStreamsAndTheConnectTimer) {
  const std::string s = "st-state";
  const std::string r = "st-state-recv";
  const struct {
    const char* what;
    bool with_recv;
    int64_t timeout_ms;
    std::vector<Step> steps;
    std::vector<Change> changes;
    int32_t type = 1;  // the stream's "type": 1 audio, 3 data frames
  } cases[] = {
      {"send only: running connects, stopping disconnects",
       false,
       15000,
       {EnableStep(), Updated(s, 2), Updated(s, 1)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 101}}},
      {"send only: running before any enable connects too",
       false,
       15000,
       {Updated(s, 2)},
       {{s, 2, 0}}},
      {"both needed: the send stream alone stays connecting until the timer",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Advance(14999), Advance(1)},
       {{s, 1, 0}, {s, 0, 103}}},
      {"both needed: both running before the first enable (data streams run "
       "from their announcement) connect at that enable",
       true,
       15000,
       {Updated(s, 2), Added(r), Updated(r, 2), EnableStep(), Advance(20000)},
       {{s, 1, 0}, {s, 2, 0}},
       3},
      {"both needed: a moment's stop of a stream that runs again connects "
       "again",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), Updated(s, 1),
        Updated(s, 2)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 101}, {s, 2, 0}}},
      {"both needed: an audio stream's reports of the call before do not "
       "count at the next enable; it connects when it runs again",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), DisableStep(),
        EnableStep(), Updated(s, 1), Updated(s, 2)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 0}, {s, 1, 0}, {s, 2, 0}}},
      {"both needed: both running connect and stop the timer",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), Advance(20000),
        Updated(r, 3)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 101}}},
      {"the send stream removed",
       false,
       15000,
       {EnableStep(), Updated(s, 2), Removed(s)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 102}}},
      {"the receive stream removed",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), Removed(r)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 102}}},
      {"disabling reports 0/0 once",
       false,
       15000,
       {EnableStep(), DisableStep(), DisableStep(), Advance(15000)},
       {{s, 1, 0}, {s, 0, 0}}},
      {"a stream the library holds enabled already keeps its state",
       false,
       15000,
       {EnabledElsewhere(s), EnableStep(), Advance(15000)},
       {}},
      {"enabling a connected stream stops the timer again at once",
       false,
       15000,
       {EnableStep(), Updated(s, 2), EnableStep(), Advance(15000)},
       {{s, 1, 0}, {s, 2, 0}}},
      {"no time-out without a timer",
       false,
       0,
       {EnableStep(), Advance(60000)},
       {{s, 1, 0}}},
      {"events of other streams and without a source change nothing",
       false,
       15000,
       {EnableStep(), Updated("other", 2), Updated("", 2), Removed(""),
        Removed("other")},
       {{s, 1, 0}}},
      {"after the service ended the channel the next enable connects anew, "
       "though the library still holds the stream enabled, and the new "
       "session's states count though they repeat the old ones",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), Channel(3, 0),
        EnableStep(), Added(r), Updated(s, 1), Updated(r, 2), Updated(s, 2)},
       {{s, 1, 0}, {s, 2, 0}, {s, 1, 0}, {s, 2, 0}}},
      {"after the service ended the channel, the new session's streams "
       "running before the next enable connect at that enable",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), Channel(3, 0),
        Added(r), Updated(r, 2), Updated(s, 2), EnableStep()},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 101}, {s, 1, 0}, {s, 2, 0}}},
      {"a channel the library rejoins by itself is not over",
       true,
       15000,
       {EnableStep(), Updated(s, 2), Added(r), Updated(r, 2), Channel(2, 1),
        EnableStep()},
       {{s, 1, 0}, {s, 2, 0}}},
      {"an update without a state reads 0: not running",
       false,
       15000,
       {EnableStep(), Updated(s, 2), Updated(s, std::nullopt)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 101}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearChanges();
    auto handler = MakeSend(SendParam(s, c.with_recv, c.type, c.timeout_ms));
    ASSERT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
    Run(handler, c.steps);
    EXPECT_EQ(Changes(), c.changes);
    ASSERT_TRUE(RunOnMainLooper([&] { handler->set_delegate(nullptr); }));
    Release(handler);
  }
}

TEST_F(StreamHandlerTest, InStreamStateFollowsEnableAndItsStream) {
  const std::string s = "st-in-only";
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<Change> changes;
  } cases[] = {
      {"running connects, another state disconnects",
       {EnableStep(), Updated(s, 2), Updated(s, 3)},
       {{s, 1, 0}, {s, 2, 0}, {s, 0, 101}}},
      {"a state other than running while connecting disconnects",
       {EnableStep(), Updated(s, 3)},
       {{s, 1, 0}, {s, 0, 101}}},
      {"the connect timer",
       {EnableStep(), Advance(14999), Advance(1)},
       {{s, 1, 0}, {s, 0, 103}}},
      {"running stops the timer",
       {EnableStep(), Updated(s, 2), Advance(15000)},
       {{s, 1, 0}, {s, 2, 0}}},
      {"a removal leaves the state alone",
       {EnableStep(), Updated(s, 2), Removed(s)},
       {{s, 1, 0}, {s, 2, 0}}},
      {"disabling",
       {EnableStep(), DisableStep(), DisableStep()},
       {{s, 1, 0}, {s, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearChanges();
    auto handler = MakeIn(InStreamCreateParam{s, 15000});
    ASSERT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
    Run(handler, c.steps);
    EXPECT_EQ(Changes(), c.changes);
    ASSERT_TRUE(RunOnMainLooper([&] { handler->set_delegate(nullptr); }));
    Release(handler);
  }
}

TEST_F(StreamHandlerTest, InStreamInitAnswersTheLibraryAsItIs) {
  vomrex::vomrex_data account(
      D({{"identifier", vomrex_variant_uint64_alloc(42)}}));
  ASSERT_EQ(
      vomrex_test_publish_property("preference.account", account.handle()), 0);
  auto handler = MakeIn(InStreamCreateParam{"st-in-init", 15000});
  EXPECT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return handler->Init(); }), VOMREX_ERR_EXISTS);
  Release(handler);
  EXPECT_EQ(vomrex_remove_stream("session", "st-in-init"),
            VOMREX_ERR_NOT_FOUND);
}

// A stream the library dropped is added again once the channel is connected
// again, and only then.
TEST_F(StreamHandlerTest, ChannelReconnectionAddsARemovedStreamAgain) {
  const std::string s = "st-again";
  const struct {
    const char* what;
    bool removal_reported;
    int32_t channel_type;
    int32_t channel_state;
    bool added_again;
  } cases[] = {
      {"removed, connected again", true, 2, 2, true},
      {"removed, another channel state", true, 2, 1, false},
      {"removed, another channel event", true, 1, 2, false},
      {"never reported removed", false, 2, 2, false},
  };
  for (const bool in_stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (in_stream ? " (in)" : " (send)"));
      std::shared_ptr<VomrexStreamHandler> send;
      std::shared_ptr<InStreamHandler> in;
      if (in_stream) {
        in = MakeIn(InStreamCreateParam{s, 15000});
        ASSERT_EQ(OnMainLooper([&] { return in->Init(); }), 0);
      } else {
        send = MakeSend(SendParam(s, false, 3));
        ASSERT_EQ(OnMainLooper([&] { return send->Init(); }), 0);
      }
      std::vector<Step> steps = {Added(s)};
      if (c.removal_reported)
        steps.push_back(Removed(s));
      // The library has dropped the stream either way.
      auto run = [&](const std::vector<Step>& st) {
        if (in)
          Run(in, st);
        else
          Run(send, st);
      };
      run(steps);
      ASSERT_EQ(vomrex_remove_stream("session", s.c_str()), 0);
      run({Channel(c.channel_type, c.channel_state)});
      EXPECT_EQ(vomrex_remove_stream("session", s.c_str()),
                c.added_again ? VOMREX_OK : VOMREX_ERR_NOT_FOUND);
      if (in)
        Release(in);
      else
        Release(send);
    }
  }
}

// The timer task holds its handler weakly: a handler let go while its timer
// was armed hears nothing, and nothing it owned is touched (the address
// sanitizer watches).
TEST_F(StreamHandlerTest, ConnectTimerOfAHandlerThatIsGoneDoesNothing) {
  auto send = MakeSend(SendParam("st-gone", true));
  auto in = MakeIn(InStreamCreateParam{"st-gone-in", 15000});
  ASSERT_EQ(OnMainLooper([&] { return send->Enable(true); }),
            VOMREX_ERR_NOT_FOUND);
  ASSERT_EQ(OnMainLooper([&] { return in->Enable(true); }),
            VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(Changes(),
            (std::vector<Change>{{"st-gone", 1, 0}, {"st-gone-in", 1, 0}}));
  ClearChanges();
  ASSERT_TRUE(RunOnMainLooper([&] {
    send->set_delegate(nullptr);
    in->set_delegate(nullptr);
  }));
  // The owners keep a weak reference each, as a timer task would.
  std::weak_ptr<VomrexStreamHandler> weak_send = send;
  std::weak_ptr<InStreamHandler> weak_in = in;
  Release(send);
  Release(in);
  EXPECT_TRUE(weak_send.expired());
  EXPECT_TRUE(weak_in.expired());
  clock_.Advance(std::chrono::milliseconds(30000));
  Deliver();
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(log_.Count("[stream handler] connect timeout"), 0u);
}

}  // namespace
}  // namespace stream_handler_test
}  // namespace kevda::av
