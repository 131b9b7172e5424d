#include "kevda/services/sse/sse_service_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kevda/services/sse/sse_peer_for_test.h"
#include "kevda/services/sse/sse_test_fixture_for_test.h"

namespace kevda::sse {
namespace {

// The main looper on a thread of its own: the scope, the service and its
// queues are reached there, and the listeners are read once RunUntil saw
// them there or the looper went idle.
class SSEQueueTest : public test::SSETest {
 protected:
  SSEQueueTest() : SSETest() {}

  // Sends a held stream "/sse/hold?key=<key>" to `host`.
  void SendHeld(const std::string& key,
                test::RecordingListener* listener,
                const std::string& host = "127.0.0.1") {
    OnMain([&] {
      scope_.SendRequest(
          SSERequestBuilder(peer_.Url("/sse/hold?key=" + key, host),
                            SSERequest::kGet)
              .SetHttpsOnly(false)
              .Build(),
          listener, test::CopyingParser(), nullptr);
    });
  }
  bool RunUntilStarted(test::RecordingListener& listener) {
    return RunUntil([&] { return !listener.events.empty(); });
  }
  // Asked on the main looper, where the queue lives.
  SSETaskQueue* Queue(const std::string& host = "127.0.0.1") {
    return SSETestPeer::queue(*Service(), host);
  }
  struct QueueState {
    bool exists = false;
    size_t running = 0;
    size_t waiting = 0;
    SSETaskQueue::Status status = SSETaskQueue::kIdle;
  };
  QueueState StateOf(const std::string& host = "127.0.0.1") {
    QueueState state;
    OnMain([&] {
      SSETaskQueue* queue = Queue(host);
      if (!queue)
        return;
      state.exists = true;
      state.running = queue->running_count();
      state.waiting = queue->waiting_count();
      state.status = queue->status();
    });
    return state;
  }

  SSERequestScope scope_;
};

// Twelve run at once per host, in submission order; the thirteenth starts
// once a running one has finished. Another host name has a queue of its own.
TEST_F(SSEQueueTest, ThirteenRequestsToOneHost) {
  std::vector<test::RecordingListener> listeners(14);
  for (int i = 0; i < 13; ++i)
    SendHeld("q" + std::to_string(i), &listeners[i]);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(RunUntilStarted(listeners[i])) << i;
  QueueState state = StateOf();
  ASSERT_TRUE(state.exists);
  EXPECT_EQ(state.running, 12u);
  EXPECT_EQ(state.waiting, 1u);
  EXPECT_EQ(state.status, SSETaskQueue::kWaiting);
  EXPECT_TRUE(listeners[12].calls.empty());

  SendHeld("other", &listeners[13], "localhost");
  ASSERT_TRUE(RunUntilStarted(listeners[13]));
  state = StateOf("localhost");
  ASSERT_TRUE(state.exists);
  EXPECT_EQ(state.status, SSETaskQueue::kRunning);

  Fetch("/release?key=q0");
  ASSERT_TRUE(RunUntil([&] { return listeners[0].completions == 1; }));
  ASSERT_TRUE(RunUntilStarted(listeners[12]));
  state = StateOf();
  EXPECT_EQ(state.running, 12u);
  EXPECT_EQ(state.waiting, 0u);
  EXPECT_EQ(state.status, SSETaskQueue::kRunning);
  EXPECT_EQ(listeners[0].status, 200);
  EXPECT_EQ(listeners[0].events,
            (std::vector<std::string>{"held", "released"}));
}

// A raised limit starts nothing until a running request leaves; a lowered
// one stops nothing that runs and keeps new requests waiting.
TEST_F(SSEQueueTest, LimitRaisedAndLowered) {
  SetConfig("sse_max_running_requests", 1);
  std::vector<test::RecordingListener> listeners(6);
  for (int i = 0; i < 4; ++i)
    SendHeld("l" + std::to_string(i), &listeners[i]);
  ASSERT_TRUE(RunUntilStarted(listeners[0]));
  QueueState state = StateOf();
  EXPECT_EQ(state.running, 1u);
  EXPECT_EQ(state.waiting, 3u);

  SetConfig("sse_max_running_requests", 3);
  EXPECT_EQ(StateOf().running, 1u);
  Fetch("/release?key=l0");
  ASSERT_TRUE(RunUntil([&] { return Queue()->running_count() == 3u; }));
  EXPECT_EQ(StateOf().waiting, 0u);
  for (int i = 1; i < 4; ++i)
    ASSERT_TRUE(RunUntilStarted(listeners[i])) << i;

  SetConfig("sse_max_running_requests", 1);
  SendHeld("l4", &listeners[4]);
  RunMain();
  state = StateOf();
  EXPECT_EQ(state.running, 3u);
  EXPECT_EQ(state.waiting, 1u);
  Fetch("/release?key=l1");
  ASSERT_TRUE(RunUntil([&] { return listeners[1].completions == 1; }));
  RunMain();
  // Two still run, above the new limit: the waiting one keeps waiting.
  state = StateOf();
  EXPECT_EQ(state.running, 2u);
  EXPECT_EQ(state.waiting, 1u);
  EXPECT_TRUE(listeners[4].calls.empty());
}

// A limit of 0 starts nothing.
TEST_F(SSEQueueTest, LimitZeroKeepsEveryRequestWaiting) {
  SetConfig("sse_max_running_requests", 0);
  test::RecordingListener listener;
  SendHeld("z", &listener);
  RunMain();
  const QueueState state = StateOf();
  EXPECT_EQ(state.running, 0u);
  EXPECT_EQ(state.status, SSETaskQueue::kWaiting);
  EXPECT_EQ(PeerRequests(), 0);
}

class SSEDefaultConfigTest : public test::SSETest {
 protected:
  SSEDefaultConfigTest() : SSETest() {}
};

// The read time-out of new builders follows the configuration of the
// runtime that builds them; one started again in the same process follows
// its own. Requests built earlier keep theirs.
TEST_F(SSEDefaultConfigTest, ReadTimeoutFollowsEachRuntimesConfiguration) {
  constexpr char kKey[] = "infra.network.sse_read_timeout_duration";
  // Built where the requests are built in production, on the main looper;
  // once the runtime is gone there is none, and the builder runs here.
  auto timeout = [&] {
    int64_t value = 0;
    auto read = [&] { value = Build("/sse/events")->GetReadTimeout(); };
    if (base::threading::LooperThread::MainLooper())
      OnMain(read);
    else
      read();
    return value;
  };
  EXPECT_EQ(timeout(), 30000);
  std::unique_ptr<SSERequest> earlier;
  OnMain([&] { earlier = Build("/sse/events"); });
  SetConfig(kKey, 45000);
  EXPECT_EQ(timeout(), 45000);
  EXPECT_EQ(earlier->GetReadTimeout(), 30000);

  StopRuntime();
  EXPECT_EQ(timeout(), 30000);
  adapters_.config->Set(kKey, base::variant::Variant(int64_t{50000}));
  StartRuntime();
  EXPECT_EQ(timeout(), 50000);
  SetConfig(kKey, 60000);
  EXPECT_EQ(timeout(), 60000);
}

}  // namespace
}  // namespace kevda::sse
