#include "kevda/av/media_event_manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/av/network_event_handler.h"
#include "kevda/av/process_video_manager_for_test.h"

namespace kevda::av {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

// Follows every dispatcher and writes down each call as "<what> <event>",
// and whether it came on the main looper.
class Recorder : public IChannelEventListener,
                 public IStreamEventListener,
                 public IDeviceEventListener,
                 public IExceptionEventListener,
                 public ICustomEventListener,
                 public INetworkEventListener {
 public:
  Recorder() {
    ChannelEventDispatcher::GetInstance()->AddListener(this);
    StreamEventDispatcher::GetInstance()->AddListener(this);
    DeviceEventDispatcher::GetInstance()->AddListener(this);
    ExceptionEventDispatcher::GetInstance()->AddListener(this);
    CustomEventDispatcher::GetInstance()->AddListener(this);
    NetworkEventHandler::GetInstance()->AddListener(this);
  }
  ~Recorder() override {
    ChannelEventDispatcher::GetInstance()->RemoveListener(this);
    StreamEventDispatcher::GetInstance()->RemoveListener(this);
    DeviceEventDispatcher::GetInstance()->RemoveListener(this);
    ExceptionEventDispatcher::GetInstance()->RemoveListener(this);
    CustomEventDispatcher::GetInstance()->RemoveListener(this);
    NetworkEventHandler::GetInstance()->RemoveListener(this);
  }

  void OnChannelEvent(vomrex::vomrex_data& e) override { Add("channel", e); }
  void OnStreamEvent(vomrex::vomrex_data& e) override { Add("stream", e); }
  void OnDeviceEvent(vomrex::vomrex_data& e) override {
    // The library's sound devices look for a sound server as it starts and
    // report one they cannot reach; on a busy machine that report comes
    // after the recorder is in place. It is the library's, not the case's.
    if (Dump(e.handle()).find("\"sound-server-lost\"") != std::string::npos)
      return;
    Add("device", e);
  }
  void OnExceptionEvent(vomrex::vomrex_data& e) override {
    Add("exception", e);
  }
  void OnCustomEvent(vomrex::vomrex_data& e) override { Add("custom", e); }
  void OnVosketTransState(const std::string& id,
                          bool connected,
                          int err_code) override {
    Add("trans-state " + id + " " + std::to_string(connected) + " " +
        std::to_string(err_code));
  }
  void OnNetworkStateChanged(bool broken, uint32_t state) override {
    Add("network-state " + std::to_string(broken) + " " +
        std::to_string(state));
  }
  void OnNetworkFatalError(uint32_t err) override {
    Add("fatal-error " + std::to_string(err) + " latest " +
        std::to_string(GetLatestFatalError()));
  }

  std::vector<std::string> calls;
  bool all_on_main = true;

 private:
  void Add(const std::string& what, vomrex::vomrex_data& e) {
    Add(what + " " + Dump(e.handle()));
  }
  void Add(const std::string& line) {
    all_on_main = all_on_main && LooperThread::MainLooper()->IsCurrent();
    calls.push_back(line);
  }
};

class MediaEventManagerTest : public AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    ASSERT_TRUE(RunOnMainLooper([&] {
      process_video_manager_.SetAside();
      recorder_ = std::make_unique<Recorder>();
    }));
  }
  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      recorder_.reset();
      process_video_manager_.PutBack();
    }));
    AvEventsTest::TearDown();
  }

  std::vector<std::string> Calls() {
    Deliver();
    return base::threading::test::OnMainLooper(
        [&] { return recorder_->calls; });
  }

  std::unique_ptr<Recorder> recorder_;
  ProcessVideoManagerSetAside process_video_manager_;  // main looper
};

// Events of every category raised on the library's thread reach the
// listeners on the main looper, in the order raised, each through the
// interface its category and type call for.
TEST_F(MediaEventManagerTest, EventsReachTheirListenersOnTheMainLooperInOrder) {
  const struct {
    const char* category;
    vomrex_variant_t* event;
  } raised[] = {
      {"event.channel", D({{"type", I32(2)}, {"state", I32(2)}})},
      // Without "type", or not a dictionary: logged, heard by nobody.
      {"event.channel", D({{"state", I32(2)}})},
      {"event.channel", S("not a dictionary")},
      {"event.stream", D({{"type", I32(1)}, {"source", S("s1")}})},
      {"event.device", D({})},
      {"event.exception", D({{"type", S("network.state")},
                             {"broken", B(true)},
                             {"state", U32(3)}})},
      {"event.exception",
       D({{"type", S("network.fatal-error")}, {"err", U32(7)}})},
      {"event.exception", D({{"type", S("report.immediately")}})},
      // The transport state goes to its own operation only.
      {"event.custom", D({{"type", S("vosket-trans-state")},
                          {"id", S("asr-send")},
                          {"connected", B(true)},
                          {"err", I32(5)}})},
      {"event.custom", D({{"type", S("vosket-trans-state")}})},
      {"event.custom", D({{"type", S("other")}})},
      {"event.custom", D({{"type", I32(4)}})},
      {"event.channel", D({{"type", I32(4)}, {"name", S("imsg-recv")}})},
  };
  for (const auto& r : raised)
    Raise(r.category, r.event);

  EXPECT_EQ(
      Calls(),
      (std::vector<std::string>{
          R"(channel {"type": 2, "state": 2})",
          R"(stream {"type": 1, "source": "s1"})",
          "device {}",
          R"(exception {"type": "network.state", "broken": true, "state": 3u})",
          "network-state 1 3",
          R"(exception {"type": "network.fatal-error", "err": 7u})",
          "fatal-error 7 latest 7",
          R"(exception {"type": "report.immediately"})",
          "trans-state asr-send 1 5",
          "trans-state  0 0",
          R"(custom {"type": "other"})",
          R"(custom {"type": 4})",
          R"(channel {"type": 4, "name": "imsg-recv"})",
      }));
  EXPECT_TRUE(base::threading::test::OnMainLooper(
      [&] { return recorder_->all_on_main; }));
  // Instant messages are not logged; the other channel events are, with
  // their content.
  EXPECT_EQ(log_.Count("data = {\"type\": 2, \"state\": 2}"), 1u);
  EXPECT_EQ(log_.Count("data = \"not a dictionary\""), 1u);
  EXPECT_EQ(log_.Count("imsg-recv"), 0u);
  EXPECT_EQ(log_.Count("[vx custom event handler] vosket trans state, this = "),
            2u);
  EXPECT_EQ(log_.Count(", stream_id = asr-send, connected = 1, err_code = 5"),
            1u);
}

// On the main looper an event is handled before OnEvent returns, with the
// handler's result; a missing handler answers -3.
TEST_F(MediaEventManagerTest, OnTheMainLooperAnEventIsHandledAtOnce) {
  IVxEventHandler* stream =
      MediaEventManager::GetInstance()->HandlerOf("event.stream");
  ASSERT_NE(stream, nullptr);
  for (const char* category :
       {"event.channel", "event.device", "event.exception", "event.custom"})
    EXPECT_NE(MediaEventManager::GetInstance()->HandlerOf(category), nullptr)
        << category;
  ASSERT_TRUE(RunOnMainLooper([&] {
    vomrex::vomrex_data event(D({{"type", I32(3)}}));
    EXPECT_EQ(MediaEventManager::OnEvent(stream, event), 0);
    EXPECT_EQ(recorder_->calls,
              (std::vector<std::string>{R"(stream {"type": 3})"}));
    EXPECT_EQ(MediaEventManager::OnEvent(nullptr, event), -3);
  }));
  EXPECT_EQ(log_.Count("event handler is nullptr"), 1u);
}

// Off the main looper OnEvent only posts: it returns 0 before any listener
// ran, and the posted event holds a reference of its own, so it outlives
// the caller's.
TEST_F(MediaEventManagerTest, OffTheMainLooperAnEventIsPostedWithItsOwnRef) {
  IVxEventHandler* device =
      MediaEventManager::GetInstance()->HandlerOf("event.device");
  // The main looper is held until the caller's holder has gone.
  std::atomic<bool> release{false};
  {
    vomrex::vomrex_data event(D({{"source", S("mic")}}));
    LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
      while (!release.load())
        std::this_thread::yield();
    });
    EXPECT_EQ(MediaEventManager::OnEvent(device, event), 0);
    event = vomrex::vomrex_data();
    release = true;
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{R"(device {"source": "mic"})"}));
}

// A listener removed (here: destroyed) from the main looper while events
// keep arriving is never called once its removal has returned.
TEST_F(MediaEventManagerTest, ARemovedListenerIsNotCalledAfterRemovalReturned) {
  struct Counting : IStreamEventListener {
    void OnStreamEvent(vomrex::vomrex_data&) override {
      EXPECT_FALSE(*removed) << "called after its removal returned";
      ++calls;
    }
    std::shared_ptr<std::atomic<bool>> removed =
        std::make_shared<std::atomic<bool>>(false);
    int calls = 0;
  };
  auto* counting = new Counting;
  std::shared_ptr<std::atomic<bool>> removed = counting->removed;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { StreamEventDispatcher::GetInstance()->AddListener(counting); }));
  std::thread raiser([] {
    for (int i = 0; i < 500; ++i)
      Raise("event.stream", D({{"i", I32(i)}}));
  });
  ASSERT_TRUE(base::threading::test::WaitUntilOnMainLooper(
      [&] { return counting->calls >= 10; }));
  ASSERT_TRUE(RunOnMainLooper([&] {
    StreamEventDispatcher::GetInstance()->RemoveListener(counting);
    *removed = true;
    delete counting;
  }));
  raiser.join();
  Deliver();
}

}  // namespace
}  // namespace kevda::av
