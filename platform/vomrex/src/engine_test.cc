#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_variants.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing {
namespace {

const char* const kCategories[] = {"event.channel", "event.stream",
                                   "event.device", "event.exception",
                                   "event.custom"};

struct Delivery {
  std::string category;
  std::string event;  // its dump
  std::thread::id thread;
  bool through_fire_handler;
};

// What the callbacks saw. The callbacks stay registered for the whole
// process (the library has no way to remove one), so they report here.
struct Recorder {
  std::mutex mu;
  std::vector<Delivery> deliveries;
  // Run inside the callback, on the event thread, when set.
  std::function<void(const std::string& category)> during;
  int depth = 0;
  int deepest = 0;
};

Recorder& Rec() {
  static Recorder* recorder = new Recorder;
  return *recorder;
}

thread_local bool t_in_fire_handler = false;

void Callback(void* user_data, vomrex_variant_t* event) {
  const std::string category = static_cast<const char*>(user_data);
  std::function<void(const std::string&)> during;
  {
    std::lock_guard<std::mutex> lock(Rec().mu);
    Rec().deliveries.push_back(
        {category, Dump(event), std::this_thread::get_id(), t_in_fire_handler});
    Rec().deepest = std::max(Rec().deepest, ++Rec().depth);
    during = Rec().during;
  }
  if (during) {
    during(category);
  }
  std::lock_guard<std::mutex> lock(Rec().mu);
  --Rec().depth;
}

int32_t FireHandler(vomrex_event_callback_t callback,
                    vomrex_variant_t* event,
                    void* user_data) {
  t_in_fire_handler = true;
  callback(user_data, event);
  t_in_fire_handler = false;
  return 0;
}

class EngineTest : public VariantLeakCheck {
 protected:
  // The library writes its log where the start says: a folder of the
  // suite's own, gone when the suite ends.
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/vomrex_engine_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    LogDir() = pattern;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(LogDir(), ignored);
  }
  static std::string& LogDir() {
    static std::string dir;
    return dir;
  }

  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    ASSERT_EQ(vomrex_set_fire_event_handler(&FireHandler), VOMREX_OK);
    for (const char* category : kCategories) {
      ASSERT_EQ(
          vomrex_handle_event(category, &Callback, const_cast<char*>(category)),
          VOMREX_OK);
    }
    std::lock_guard<std::mutex> lock(Rec().mu);
    Rec().deliveries.clear();
    Rec().during = nullptr;
    Rec().deepest = 0;
  }
  void TearDown() override {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    {
      std::lock_guard<std::mutex> lock(Rec().mu);
      Rec().during = nullptr;
    }
    VariantLeakCheck::TearDown();
  }

  std::vector<Delivery> Deliveries() {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    std::lock_guard<std::mutex> lock(Rec().mu);
    return Rec().deliveries;
  }

  static void Raise(const char* category, vomrex_variant_t* event) {
    Var held(event);
    ASSERT_EQ(vomrex_test_raise_event(category, held.get()), VOMREX_OK);
  }

  static void StartUp() {
    const std::string log = LogDir() + "/v.dwelp";
    Var settings(D({{"mode", S("worker")}, {"log-path", S(log.c_str())}}));
    ASSERT_EQ(vomrex_startup(settings.get()), VOMREX_OK);
  }

  static Var JoinParameters() {
    return Var(D({{"role", S("user")},
                  {"appid", U32(7)},
                  {"identifier", U64(0x100000005ull)},
                  {"relation_id", U32(5)},
                  {"auth_info",
                   D({{"auth_bits", I32(-1)}, {"auth_buffer", Buf("secret")}})},
                  {"auth_type", I32(1)},
                  {"sso", D({{"vosket-url", S("https://127.0.0.1:1/v")},
                             {"vosket-anycast", S("")}})}}));
  }
};

// Events raised from the test's thread, across all five categories, come out
// on one other thread, through the fire-event handler, in the order raised.
TEST_F(EngineTest, EventsLeaveOnTheEventThreadInTheOrderRaised) {
  std::vector<std::pair<std::string, std::string>> raised;
  for (int i = 0; i < 40; ++i) {
    const char* category = kCategories[i % 5];
    Raise(category, D({{"seq", I32(i)}}));
    raised.emplace_back(category, "{\"seq\": " + std::to_string(i) + "}");
  }
  // Raised from a second thread after those: still after them.
  std::thread([] { Raise("event.custom", D({{"seq", I32(40)}})); }).join();
  raised.emplace_back("event.custom", "{\"seq\": 40}");

  std::vector<Delivery> seen = Deliveries();
  ASSERT_EQ(seen.size(), raised.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].category, raised[i].first) << i;
    EXPECT_EQ(seen[i].event, raised[i].second) << i;
    EXPECT_TRUE(seen[i].through_fire_handler) << i;
    EXPECT_EQ(seen[i].thread, seen[0].thread) << i;
  }
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
}

// A callback that raises an event is not re-entered: the new event waits
// until the running one has returned, and comes after the others already
// queued.
TEST_F(EngineTest, AnEventRaisedInsideACallbackComesAfterIt) {
  // The callback raises its event once the second one is queued too, so
  // that "after the others already queued" is what is looked at, whatever
  // the threads' timing.
  std::promise<void> second_queued;
  std::shared_future<void> queued = second_queued.get_future().share();
  {
    std::lock_guard<std::mutex> lock(Rec().mu);
    Rec().during = [queued](const std::string& category) {
      if (category == "event.device") {
        EXPECT_EQ(queued.wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        Var inner(D({{"from", S("inside")}}));
        vomrex_test_raise_event("event.stream", inner.get());
        // Waiting here for itself would hang the event thread.
        EXPECT_EQ(vomrex_test_flush_events(), VOMREX_ERR_NOT_ALLOWED);
      }
    };
  }
  Raise("event.device", D({{"n", I32(1)}}));
  Raise("event.channel", D({{"n", I32(2)}}));
  second_queued.set_value();
  std::vector<Delivery> seen = Deliveries();
  // The flush above may have ended before the inner event was handed out;
  // flush again for it.
  seen = Deliveries();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].category, "event.device");
  EXPECT_EQ(seen[1].category, "event.channel");
  EXPECT_EQ(seen[2].event, R"({"from": "inside"})");
  std::lock_guard<std::mutex> lock(Rec().mu);
  EXPECT_EQ(Rec().deepest, 1);
}

// A reset drops what is queued (nothing of it is handed out later) and
// returns only once the event being handed out has been given back.
TEST_F(EngineTest, ResetDropsQueuedEventsAndWaitsForTheRunningOne) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard<std::mutex> lock(Rec().mu);
    Rec().during = [&entered, released](const std::string& category) {
      if (category == "event.exception") {
        entered.set_value();
        released.wait();
      }
    };
  }
  Raise("event.exception", D({{"n", I32(1)}}));
  entered.get_future().wait();
  const int64_t running = vomrex_variant_live_count();
  Raise("event.stream", D({{"n", I32(2)}}));
  Raise("event.device", D({{"n", I32(3)}}));

  std::atomic<bool> reset_done{false};
  std::thread resetter([&] {
    vomrex_test_reset();
    reset_done = true;
  });
  // Once the reset has dropped the two queued events only the first one's
  // variants are alive, and the reset cannot finish while the callback holds
  // it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (vomrex_variant_live_count() != running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(vomrex_variant_live_count(), running);
  EXPECT_FALSE(reset_done.load());
  release.set_value();
  resetter.join();
  EXPECT_EQ(vomrex_variant_live_count(), 0);
  std::vector<Delivery> seen = Deliveries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].category, "event.exception");
}

// The caller's stop ends what the start made (the start, the joins, the
// streams, the values) and the library starts again with the handlers it
// had: nothing has to be registered anew.
TEST_F(EngineTest, ShutdownEndsTheStartAndTheLibraryStartsAgain) {
  // Before any start, and twice over, a shutdown finds nothing to end.
  EXPECT_EQ(vomrex_shutdown(), VOMREX_OK);
  EXPECT_EQ(vomrex_shutdown(), VOMREX_OK);
  StartUp();
  Var parameters = JoinParameters();
  ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, nullptr),
            VOMREX_OK);
  ASSERT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()),
            VOMREX_OK);
  Var volume(U32(40));
  ASSERT_EQ(vomrex_set_property("device.mic.master-volume", volume.get()),
            VOMREX_OK);
  ASSERT_EQ(vomrex_add_stream("session", "stream-a", nullptr), VOMREX_OK);

  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
  EXPECT_EQ(Var(vomrex_test_startup_settings()).get(), nullptr);
  EXPECT_EQ(Var(vomrex_test_join_parameters("tavelin-channel")).get(), nullptr);
  EXPECT_EQ(Var(vomrex_test_read_property("device.mic.master-volume")).get(),
            nullptr);
  EXPECT_EQ(vomrex_remove_stream("session", "stream-a"), VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()),
            VOMREX_ERR_NOT_READY);
  EXPECT_EQ(vomrex_leave_channel("tavelin-channel"), VOMREX_ERR_NOT_FOUND);
  // What the start published went with it.
  EXPECT_EQ(Var(vomrex_get_property("logger.log-path")).get(), nullptr);

  StartUp();
  Var again(D({{"mode", S("worker")}}));
  EXPECT_EQ(vomrex_startup(again.get()), VOMREX_ERR_EXISTS);
  ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, nullptr),
            VOMREX_OK);
  ASSERT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()),
            VOMREX_OK);
  Raise("event.custom", D({{"after", S("restart")}}));
  std::vector<Delivery> custom;
  for (Delivery& d : Deliveries()) {
    if (d.category == "event.custom") {
      custom.push_back(std::move(d));
    }
  }
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].event, R"({"after": "restart"})");
  EXPECT_TRUE(custom[0].through_fire_handler);
}

// A callback may stop the library: the shutdown does not wait for the
// callback it runs in, and what was queued behind it is dropped.
TEST_F(EngineTest, ShutdownFromInsideACallbackDropsWhatFollows) {
  StartUp();
  std::promise<void> second_queued;
  std::shared_future<void> queued = second_queued.get_future().share();
  std::atomic<int32_t> result{-1};
  {
    std::lock_guard<std::mutex> lock(Rec().mu);
    Rec().during = [queued, &result](const std::string& category) {
      if (category == "event.exception") {
        EXPECT_EQ(queued.wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        result = vomrex_shutdown();
      }
    };
  }
  Raise("event.exception", D({{"n", I32(1)}}));
  Raise("event.stream", D({{"n", I32(2)}}));
  second_queued.set_value();
  std::vector<Delivery> seen;
  for (Delivery& d : Deliveries()) {
    if (d.category == "event.exception" || d.category == "event.stream") {
      seen.push_back(std::move(d));
    }
  }
  EXPECT_EQ(result.load(), VOMREX_OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, R"({"n": 1})");
  EXPECT_EQ(Var(vomrex_test_startup_settings()).get(), nullptr);
}

TEST_F(EngineTest, RefusesWhatItCannotRegisterOrRaise) {
  Var event(D({}));
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  };
  const Case cases[] = {
      {"handler for an unknown category",
       vomrex_handle_event("event.other", &Callback, nullptr),
       VOMREX_ERR_UNKNOWN_PATH},
      {"handler without a callback",
       vomrex_handle_event("event.channel", nullptr, nullptr),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"handler without a path",
       vomrex_handle_event(nullptr, &Callback, nullptr),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"no fire-event handler", vomrex_set_fire_event_handler(nullptr),
       VOMREX_ERR_INVALID_ARGUMENT},
      {"event of an unknown category",
       vomrex_test_raise_event("channel", event.get()),
       VOMREX_ERR_UNKNOWN_PATH},
      {"no event", vomrex_test_raise_event("event.channel", nullptr),
       VOMREX_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.what;
  }
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(EngineTest, StartupChecksAndKeepsTheStartDictionary) {
  struct Case {
    const char* what;
    vomrex_variant_t* settings;
    int32_t expected;
  };
  const Case refused[] = {
      {"not a dictionary", S("worker"), VOMREX_ERR_TYPE_MISMATCH},
      {"log path of another type", D({{"log-path", I32(1)}}),
       VOMREX_ERR_TYPE_MISMATCH},
      {"audio profile as a text", D({{"audio-profile", S("2")}}),
       VOMREX_ERR_TYPE_MISMATCH},
  };
  for (const Case& c : refused) {
    Var settings(c.settings);
    EXPECT_EQ(vomrex_startup(settings.get()), c.expected) << c.what;
  }
  EXPECT_EQ(vomrex_startup(nullptr), VOMREX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(Var(vomrex_test_startup_settings()).get(), nullptr);

  // A forced failure starts nothing, and the next start goes through.
  vomrex_test_fail_startup(-42);
  const std::string log = LogDir() + "/vomrex_1.dwelp";
  Var settings(D({{"mode", S("worker")},
                  {"appdata-path", S(LogDir().c_str())},
                  {"log-path", S(log.c_str())},
                  {"product-id", S("TV_Product_App")},
                  {"audio-profile", I32(2)},
                  {"extra", B(true)}}));
  EXPECT_EQ(vomrex_startup(settings.get()), -42);
  EXPECT_EQ(Var(vomrex_test_startup_settings()).get(), nullptr);
  ASSERT_EQ(vomrex_startup(settings.get()), VOMREX_OK);
  EXPECT_EQ(vomrex_startup(settings.get()), VOMREX_ERR_EXISTS);

  EXPECT_EQ(Dump(Var(vomrex_test_startup_settings()).get()),
            Dump(settings.get()));
  EXPECT_EQ(Dump(Var(vomrex_get_property("logger.log-path")).get()),
            "\"" + log + "\"");
  EXPECT_EQ(Dump(Var(vomrex_get_property("preference.audio.profile")).get()),
            "2");
}

TEST_F(EngineTest, JoinChecksItsParametersAndRecordsThem) {
  Var parameters = JoinParameters();
  EXPECT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()),
            VOMREX_ERR_NOT_READY);
  StartUp();

  struct Case {
    const char* what;
    const char* key;
    vomrex_variant_t* value;
  };
  const Case mistyped[] = {
      {"relation id as uint64", "relation_id", U64(5)},
      {"identifier as uint32", "identifier", U32(5)},
      {"url as a number", "sso", D({{"vosket-url", I32(1)}})},
      {"auth buffer as a text", "auth_info", D({{"auth_buffer", S("x")}})},
      {"speaker-less as int32", "speaker-less", I32(1)},
  };
  for (const Case& c : mistyped) {
    Var wrong(vomrex_variant_copy(parameters.get()));
    Var value(c.value);
    ASSERT_EQ(vomrex_variant_dict_set(wrong.get(), c.key, value.get()),
              VOMREX_OK);
    EXPECT_EQ(vomrex_join_channel("tavelin-channel", wrong.get()),
              VOMREX_ERR_TYPE_MISMATCH)
        << c.what;
  }
  EXPECT_EQ(Var(vomrex_test_join_parameters("tavelin-channel")).get(), nullptr);
  Var not_dict(S("x"));
  EXPECT_EQ(vomrex_join_channel("tavelin-channel", not_dict.get()),
            VOMREX_ERR_TYPE_MISMATCH);
  EXPECT_EQ(vomrex_join_channel("", parameters.get()),
            VOMREX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vomrex_join_channel("tavelin-channel", nullptr),
            VOMREX_ERR_INVALID_ARGUMENT);

  // A join that passes the checks is recorded before the transport is
  // asked, whatever the transport answers.
  ASSERT_EQ(vomrex_test_transport_answer("join", -7, nullptr), VOMREX_OK);
  EXPECT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()), -7);
  EXPECT_EQ(Dump(Var(vomrex_test_join_parameters("tavelin-channel")).get()),
            Dump(parameters.get()));
  EXPECT_EQ(vomrex_leave_channel("tavelin-channel"), VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(Var(vomrex_test_join_parameters("other")).get(), nullptr);
}

// The test transport answers as it was told and raises its channel events
// on the event thread; a channel the transport refused cannot be left.
TEST_F(EngineTest, TheTestTransportAnswersAndRaisesChannelEvents) {
  StartUp();
  Var on_join(A({D({{"type", I32(2)}, {"state", I32(1)}}),
                 D({{"type", I32(2)}, {"state", I32(2)}})}));
  ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, on_join.get()),
            VOMREX_OK);
  Var on_leave(A({D({{"type", I32(3)}, {"state", I32(0)}})}));
  ASSERT_EQ(vomrex_test_transport_answer("leave", VOMREX_OK, on_leave.get()),
            VOMREX_OK);
  Var parameters = JoinParameters();
  ASSERT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()),
            VOMREX_OK);
  EXPECT_EQ(vomrex_leave_channel("tavelin-channel"), VOMREX_OK);
  EXPECT_EQ(vomrex_leave_channel("tavelin-channel"), VOMREX_ERR_NOT_FOUND);

  // The channel's events; the sound devices the start set going raise their
  // own beside them.
  std::vector<Delivery> seen;
  for (Delivery& d : Deliveries()) {
    if (d.category == "event.channel") {
      seen.push_back(std::move(d));
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, R"({"type": 2, "state": 1})");
  EXPECT_EQ(seen[1].event, R"({"type": 2, "state": 2})");
  EXPECT_EQ(seen[2].event, R"({"type": 3, "state": 0})");
  for (const Delivery& d : seen) {
    EXPECT_EQ(d.category, "event.channel");
    EXPECT_NE(d.thread, std::this_thread::get_id());
  }

  ASSERT_EQ(vomrex_test_transport_answer("join", -7, nullptr), VOMREX_OK);
  EXPECT_EQ(vomrex_join_channel("tavelin-channel", parameters.get()), -7);
  EXPECT_EQ(vomrex_leave_channel("tavelin-channel"), VOMREX_ERR_NOT_FOUND);

  EXPECT_EQ(vomrex_test_transport_answer("rejoin", 0, nullptr),
            VOMREX_ERR_INVALID_ARGUMENT);
  Var not_array(D({}));
  EXPECT_EQ(vomrex_test_transport_answer("join", 0, not_array.get()),
            VOMREX_ERR_TYPE_MISMATCH);
}

// The caller's own streams are reported added as the server's are (their
// removal is the caller's own doing and not reported), and one added with
// its "input" device is fed from it at once.
TEST_F(EngineTest, TheCallersOwnStreamsAreReportedAndTakeTheirInput) {
  Var settings(D({{"type", I32(3)}, {"input", S("ai-ctrl-send-device")}}));
  ASSERT_EQ(vomrex_add_stream("session", "ai-ctrl-stream", settings.get()),
            VOMREX_OK);
  EXPECT_EQ(Dump(Var(vomrex_get_property("stream.ai-ctrl-stream.input")).get()),
            R"(["ai-ctrl-send-device"])");
  ASSERT_EQ(vomrex_remove_stream("session", "ai-ctrl-stream"), VOMREX_OK);
  // Refused calls report nothing.
  EXPECT_EQ(vomrex_remove_stream("session", "ai-ctrl-stream"),
            VOMREX_ERR_NOT_FOUND);
  std::vector<std::string> streams;
  for (const Delivery& d : Deliveries()) {
    if (d.category == "event.stream") {
      streams.push_back(d.event);
    }
  }
  EXPECT_EQ(streams,
            (std::vector<std::string>{
                R"({"type": 1, "source": "ai-ctrl-stream", "state": 0})"}));
}

}  // namespace
}  // namespace vomrex::testing
