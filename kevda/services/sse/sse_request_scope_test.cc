#include "kevda/services/sse/sse_request_scope.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/sse/sse_peer_for_test.h"
#include "kevda/services/sse/sse_test_fixture_for_test.h"

namespace kevda::sse {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnMainLooper;

// The main looper on a thread of its own: the scopes are made, used and
// destroyed there, and the listeners are read once RunUntil saw them there
// or the looper went idle.
class SSEScopeTest : public test::SSETest {
 protected:
  SSEScopeTest() : SSETest() {}

  void Send(SSERequestScope& scope,
            const std::string& path,
            test::RecordingListener* listener,
            std::shared_ptr<base::CancellationToken> token = nullptr) {
    OnMain([&] {
      scope.SendRequest(Build(path), listener, test::CopyingParser(),
                        std::move(token));
    });
  }
  // Asked on the main looper, where the queue lives.
  SSETaskQueue* Queue() { return SSETestPeer::queue(*Service(), "127.0.0.1"); }
  size_t Tracked(SSERequestScope& scope) {
    size_t count = 0;
    OnMain([&] { count = SSETestPeer::impl(scope)->tracked_count(); });
    return count;
  }
  // A scope made on the main looper; Drop destroys it there.
  SSERequestScope& MakeScope(std::optional<SSERequestScope>& scope) {
    OnMain([&] { scope.emplace(); });
    return *scope;
  }
  void Drop(std::optional<SSERequestScope>& scope) {
    OnMain([&] { scope.reset(); });
  }
};

// A waiting and a running request, each cancelled through its token: the
// waiting one never reaches the peer, the running one stops, and neither
// listener hears anything afterwards.
TEST_F(SSEScopeTest, CancelWaitingAndRunning) {
  SetConfig("sse_max_running_requests", 1);
  std::optional<SSERequestScope> made;
  SSERequestScope& scope = MakeScope(made);
  test::RecordingListener running, waiting;
  auto running_token = base::CancellationToken::Create();
  auto waiting_token = base::CancellationToken::Create();
  Send(scope, "/sse/hold?key=r", &running, running_token);
  Send(scope, "/sse/hold?key=w", &waiting, waiting_token);
  ASSERT_TRUE(RunUntil([&] { return !running.events.empty(); }));
  EXPECT_EQ(Tracked(scope), 2u);

  // Both cancels in one main-looper turn, as the owner would make them:
  // nothing of the running stream is delivered in between.
  size_t waiting_after_cancel = 1, tracked_after_cancel = 0;
  std::vector<std::string> calls;
  OnMain([&] {
    waiting_token->Cancel();
    waiting_after_cancel = Queue()->waiting_count();
    tracked_after_cancel = SSETestPeer::impl(scope)->tracked_count();
    calls = running.calls;
    running_token->Cancel();
  });
  EXPECT_EQ(waiting_after_cancel, 0u);
  EXPECT_EQ(tracked_after_cancel, 1u);
  Fetch("/release?key=r");
  RunMain();
  ASSERT_TRUE(RunUntil([&] { return Queue()->running_count() == 0u; }));
  EXPECT_EQ(Tracked(scope), 0u);
  EXPECT_EQ(running.calls, calls);
  EXPECT_TRUE(waiting.calls.empty());
  EXPECT_EQ(PeerRequests(), 1);
  // Cancelled after its headers: reported as cancelled.
  const auto reports = EventsOf("kevda_sse_response");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV519"), "1");
  EXPECT_EQ(reports[0].params.at("MV502"), "200");
  Drop(made);
}

// Destroying the scope cancels what it tracks: no listener call afterwards,
// also for events already on their way.
TEST_F(SSEScopeTest, DestroyedScopeSilencesItsRequests) {
  SetConfig("sse_max_running_requests", 1);
  test::RecordingListener running, waiting;
  std::optional<SSERequestScope> scope;
  Send(MakeScope(scope), "/sse/slow_done?n=1000&delay_ms=1", &running);
  Send(*scope, "/sse/hold?key=d", &waiting);
  ASSERT_TRUE(RunUntil([&] { return running.events.size() >= 3; }));
  // The calls heard up to the scope's end, taken in the same turn.
  std::vector<std::string> calls;
  OnMain([&] {
    scope.reset();
    calls = running.calls;
  });
  ASSERT_TRUE(RunUntil([&] { return Queue()->running_count() == 0u; }));
  // What was on its way to the main looper when the scope went has run.
  RunMain();
  EXPECT_EQ(running.calls, calls);
  EXPECT_TRUE(waiting.calls.empty());
}

// The completion of a request that is cancelled once the completion is on
// its way: no listener call, no report, no interceptor.
TEST_F(SSEScopeTest, CompletionAfterCancelIsDropped) {
  struct Interceptor : SSEResponseInterceptor {
    void OnComplete(const SSERequest*, std::pair<int32_t, int32_t>) override {
      ++calls;
    }
    int calls = 0;
  } interceptor;
  OnMain([&] { AddGlobalSSEResponseInterceptor(&interceptor); });
  std::optional<SSERequestScope> scope;
  test::RecordingListener listener;
  auto token = base::CancellationToken::Create();
  Send(MakeScope(scope), "/sse/hold?key=c", &listener, token);
  ASSERT_TRUE(RunUntil([&] { return !listener.events.empty(); }));
  // The stream ends on the peer and in the client while the main looper
  // stands still, held by a task that then makes the cancel: the completion
  // waits behind it. The client writes this line in the task that hands the
  // completion on to the compute looper, which passes it to the main one.
  std::promise<void> release;
  std::vector<std::string> calls;
  {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    LooperThread::MainLooper()->PostTask(
        FROM_HERE, [&, started, released = release.get_future()]() mutable {
          started->set_value();
          released.wait();
          token->Cancel();
          calls = listener.calls;
        });
    running.wait();
  }
  Fetch("/release?key=c");
  const bool logged = base::threading::test::WaitUntil(
      [&] { return log_.Count("SSE stream complete, status") > 0; }, 20000);
  const bool io_idle = RunLooperUntilIdle(LooperThread::IOLooper());
  const bool compute_idle = RunLooperUntilIdle(LooperThread::ComputeLooper());
  release.set_value();
  ASSERT_TRUE(logged);
  ASSERT_TRUE(io_idle);
  ASSERT_TRUE(compute_idle);
  // What is still on its way: the client's looper, the compute looper, the
  // main one.
  RunMain();
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::ComputeLooper()));
  RunMain();
  EXPECT_EQ(listener.calls, calls);
  EXPECT_EQ(listener.completions, 0);
  EXPECT_EQ(interceptor.calls, 0);
  for (const auto& report : EventsOf("kevda_sse_response"))
    EXPECT_EQ(report.params.at("MV519"), "1");
  OnMain([&] {
    RemoveGlobalSSEResponseInterceptor(&interceptor);
    scope.reset();
  });
}

// A token cancelled before sending: the request is dropped, nothing reaches
// the peer, the listener hears nothing (and may go away at once).
TEST_F(SSEScopeTest, RequestWithCancelledTokenIsNeverStarted) {
  std::optional<SSERequestScope> made;
  SSERequestScope& scope = MakeScope(made);
  auto token = base::CancellationToken::Create();
  token->Cancel();
  {
    auto listener = std::make_unique<test::RecordingListener>();
    Send(scope, "/sse/events?n=3", listener.get(), token);
    RunMain();
    EXPECT_TRUE(listener->calls.empty());
  }
  RunMain();
  EXPECT_EQ(Tracked(scope), 0u);
  EXPECT_EQ(PeerRequests(), 0);
  Drop(made);
}

// Requests that are not submitted complete with negative codes on a later
// main-looper turn; a request without a listener is only logged.
TEST_F(SSEScopeTest, RefusedRequestsCompleteWithNegativeCodes) {
  std::optional<SSERequestScope> made;
  SSERequestScope& scope = MakeScope(made);
  {
    // No SSE service registered. Sent and checked in one main-looper turn:
    // the completion comes on a later one.
    test::RecordingListener no_service;
    bool heard_at_once = true;
    OnMain([&] {
      const ServiceFactory saved = FindServiceFactory(kCoreServiceCategory, 14);
      internal::AddServiceFactory(kCoreServiceCategory, 14, ServiceFactory());
      scope.SendRequest(Build("/sse/events"), &no_service,
                        test::CopyingParser(), nullptr);
      internal::AddServiceFactory(kCoreServiceCategory, 14, saved);
      heard_at_once = !no_service.calls.empty();
    });
    EXPECT_FALSE(heard_at_once);
    RunMain();
    EXPECT_EQ(no_service.calls, std::vector<std::string>{"complete"});
    EXPECT_EQ(no_service.status, -500);
    EXPECT_EQ(no_service.connect_error, -503);
  }
  test::RecordingListener no_parser, no_host;
  bool parser_heard_at_once = true, host_heard_at_once = true;
  OnMain([&] {
    scope.SendRequest(Build("/sse/events"), &no_parser, nullptr, nullptr);
    scope.SendRequest(
        SSERequestBuilder("no host here", SSERequest::kGet).Build(), &no_host,
        test::CopyingParser(), nullptr);
    scope.SendRequest(Build("/sse/events"), nullptr, test::CopyingParser(),
                      nullptr);
    parser_heard_at_once = !no_parser.calls.empty();
    host_heard_at_once = !no_host.calls.empty();
  });
  EXPECT_FALSE(parser_heard_at_once);
  EXPECT_FALSE(host_heard_at_once);
  RunMain();
  EXPECT_EQ(no_parser.calls, std::vector<std::string>{"complete"});
  EXPECT_EQ(no_parser.status, -500);
  EXPECT_EQ(no_parser.connect_error, -500);
  EXPECT_EQ(no_host.calls, std::vector<std::string>{"complete"});
  EXPECT_EQ(no_host.status, -500);
  EXPECT_EQ(no_host.connect_error, -503);
  EXPECT_EQ(Tracked(scope), 0u);
  EXPECT_TRUE(EventsOf("kevda_sse_response").empty());
  EXPECT_EQ(PeerRequests(), 0);
  Drop(made);
}

// The runtime as the product runs it: the main looper on a thread of its
// own, the test's thread outside it.
class SSEOwnMainLooperTest : public ::testing::Test {
 protected:
  SSEOwnMainLooperTest() : log_(/*start=*/false) {}

  void SetUp() override { kevda::test::StartRuntimeForTest(log_); }
  void TearDown() override { Runtime::ShutdownRuntime(); }

  kevda::test::LogCaptureForTest log_;
  kevda::test::ScopedNetworkAdapters adapters_;
  base::net::test::SSETestPeer peer_;
};

// A request the HTTP layer refuses to send (a header value with CR LF)
// ends on a later main-looper turn, after the owner's send call has
// returned, and exactly once.
TEST_F(SSEOwnMainLooperTest, RequestRefusedBeforeSendingCompletesLater) {
  ASSERT_NE(peer_.port(), 0);
  struct Listener : test::RecordingListener {
    void OnComplete(SSERequest* request,
                    std::unique_ptr<SSEResponse> response) override {
      on_main = base::threading::LooperThread::IsCurrentLooper(
          base::threading::LooperThread::MainLooper());
      RecordingListener::OnComplete(request, std::move(response));
      std::lock_guard lock(mutex);
      completions_seen = completions;
    }
    int Completions() {
      std::lock_guard lock(mutex);
      return completions_seen;
    }
    std::mutex mutex;
    int completions_seen = 0;
    bool on_main = false;
  };
  std::unique_ptr<SSERequestScope> scope;
  Listener listener;
  ASSERT_TRUE(RunOnMainLooper(
      [&] {
        scope = std::make_unique<SSERequestScope>();
        scope->SendRequest(
            SSERequestBuilder(peer_.Url("/sse/events?n=1"), SSERequest::kGet)
                .SetHttpsOnly(false)
                .AddHeaders({{"X-Bad", "a\r\nb"}})
                .Build(),
            &listener, test::CopyingParser(), nullptr);
        listener.calls.push_back("sent");
      },
      20000));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return listener.Completions() >= 1; }, 20000));
  // Later turns bring nothing more.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper(), 20000));
  ASSERT_TRUE(RunOnMainLooper(
      [&] {
        EXPECT_EQ(listener.calls,
                  (std::vector<std::string>{"sent", "complete"}));
        EXPECT_EQ(listener.completions, 1);
        EXPECT_EQ(listener.status, -500);
        EXPECT_EQ(listener.connect_error, -500);
        EXPECT_TRUE(listener.on_main);
        EXPECT_EQ(SSETestPeer::impl(*scope)->tracked_count(), 0u);
        scope.reset();
      },
      20000));
}

}  // namespace
}  // namespace kevda::sse
