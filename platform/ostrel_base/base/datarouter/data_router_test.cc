/*
 * Drives a data router end to end: requests usually leave from one looper thread, handlers run on
 * another, and each test checks the count, code, thread and payload ownership of the completions.
 * The fixture's MakeRouter takes a map from route name to lambda; TestFactory turns a known route
 * into an FnHandler and logs the calls it receives. Send posts a request and fills an Outcome,
 * which the test thread polls with WaitUntil because completions run on other threads. Tests that
 * expect nothing more to happen first drain the loopers, in the direction the answer travels,
 * before they look at a counter.
 */
#include "base/datarouter/data_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::datarouter {
namespace {

using threading::Looper;
using threading::LooperThread;
using threading::test::RunLooperUntilIdle;
using threading::test::WaitUntil;
using Responder = DataRouter::Responder;

// A handler that does whatever the test says with the responder.
class FnHandler : public DataRouter::Handler {
 public:
  using Body =
      std::function<void(std::shared_ptr<DataRouter::ReqPacket>, Responder)>;
  // The count goes up here and down in the destructor, so it equals the number of handlers that
  // exist now. `alive` must outlive the handler.
  FnHandler(std::shared_ptr<DataRouter::ReqPacket> request,
            Body body,
            std::atomic<int>* alive)
      : request_(std::move(request)), body_(std::move(body)), alive_(alive) {
    ++*alive_;
  }
  ~FnHandler() override { --*alive_; }

  // The body gets the responder by value and may keep it, call it later or pass it to another
  // thread, all of which the tests below do.
  void Handle(Responder responder) override { body_(request_, responder); }

 private:
  // Holding the packet here lets a body read the payload for as long as the handler lives, even
  // when the sender has dropped its request.
  std::shared_ptr<DataRouter::ReqPacket> request_;
  Body body_;
  std::atomic<int>* alive_;
};

// Serves the routes it was given; records where and in which order the
// router called it.
class TestFactory : public DataRouter::HandlerFactory {
 public:
  // Shared between the fixture and the factory, so a test can still read it after the router has
  // destroyed the factory.
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;  // "init", "create:<route>", "uninit"
    // Only ever set, never cleared, so one call on the wrong thread anywhere in a test stays
    // visible at its end.
    std::atomic<bool> off_router_looper{false};
    std::atomic<int> handlers_alive{0};
    std::atomic<bool> destroyed{false};

    // Returns a copy taken under the lock, since the router looper may append while the test
    // thread compares.
    std::vector<std::string> Calls() {
      std::lock_guard<std::mutex> lock(mu);
      return calls;
    }
  };

  TestFactory(std::shared_ptr<Log> log,
              std::shared_ptr<Looper> looper,
              std::map<std::string, FnHandler::Body> routes)
      : log_(std::move(log)),
        looper_(std::move(looper)),
        routes_(std::move(routes)) {}
  ~TestFactory() override { log_->destroyed = true; }

  void Init() override { Record("init"); }
  void Uninit() override { Record("uninit"); }
  std::shared_ptr<DataRouter::Handler> CreateHandler(
      std::shared_ptr<DataRouter::ReqPacket> request) override {
    // Logged before the lookup, so a route that this factory turns down leaves a "create:" entry
    // too.
    Record("create:" + request->GetName());
    auto it = routes_.find(request->GetName());
    // Null means "not mine": the router goes on to the next service, and answers kErrorNoHandler
    // when no service takes the route.
    if (it == routes_.end())
      return nullptr;
    return std::make_shared<FnHandler>(request, it->second,
                                       &log_->handlers_alive);
  }

 private:
  void Record(std::string call) {
    // Init, Uninit and CreateHandler all pass through here, so this one check covers the thread of
    // each of them.
    if (!looper_->IsCurrent())
      log_->off_router_looper = true;
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->calls.push_back(std::move(call));
  }

  std::shared_ptr<Log> log_;
  std::shared_ptr<Looper> looper_;
  std::map<std::string, FnHandler::Body> routes_;
};

// What one request's completion saw.
struct Outcome {
  std::atomic<int> completions{0};
  // Starts at a value that no test expects, so a code that was never written cannot pass for a 0.
  std::atomic<int32_t> code{1000};
  std::atomic<bool> on_requester_looper{false};
  std::atomic<bool> request_pointer_matches{false};
  // Not atomic itself: the increment of `completions` publishes it, so read it only after seeing
  // that counter raised.
  std::shared_ptr<void> data;  // written before `completions` is raised
};

// A payload whose deleter counts, so ownership can be followed.
std::atomic<int> g_payloads_freed{0};
DataRouter::ReqPacket::Payload MakePayload(int value) {
  // The deleter casts back to int because deleting through a void pointer is undefined. It counts
  // after the delete, so a count of 1 means the value is really gone.
  return DataRouter::ReqPacket::Payload(new int(value), [](void* p) {
    delete static_cast<int*>(p);
    ++g_payloads_freed;
  });
}

// For handlers where only the code matters: the message is empty and the data null. It touches no
// looper, so spawned threads call it as well.
void AnswerWith(const Responder& responder,
                const std::shared_ptr<DataRouter::ReqPacket>& request,
                int32_t code) {
  responder(request, CreateDataRouteResponsePacket(code, "", nullptr),
            FROM_HERE);
}

class DataRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_looper_ = LooperThread::Create("router");
    requester_ = LooperThread::Create("requester");
    log_ = std::make_shared<TestFactory::Log>();
    // The counter is global and survives from test to test; without this reset a check for exactly
    // one freed payload would depend on what ran before.
    g_payloads_freed = 0;
  }
  void TearDown() override {
    // Spawned threads hold responders and may still be answering, so they have to end before the
    // loopers are drained.
    for (std::thread& thread : threads_)
      thread.join();
    // Let answers that are still travelling arrive before the loopers stop.
    RunLooperUntilIdle(router_looper_);
    // Drained second, because work on the router looper can post answers to this one. The loopers
    // quit only after both have been drained.
    RunLooperUntilIdle(requester_);
    requester_->Quit();
    router_looper_->Quit();
  }

  std::shared_ptr<DataRouter> MakeRouter(
      std::map<std::string, FnHandler::Body> routes,
      bool start = true) {
    auto router = CreateDataRouter(router_looper_, FROM_HERE);
    // The service is in place before Start, so the first request already finds its routes. With
    // `start` false the caller decides when the factory is initialised.
    router->RegisterService(
        std::make_unique<DataRouteService>(std::make_unique<TestFactory>(
            log_, router_looper_, std::move(routes))));
    if (start)
      router->Start(FROM_HERE);
    return router;
  }

  // Sends from the requester looper; the request lives until its answer.
  void Send(const std::shared_ptr<DataRouter>& router,
            const std::string& route,
            Outcome* outcome,
            int payload = 0) {
    // Posting makes the requester the looper on which the request is sent, and so the one its
    // completion must run on. The task holds its own copy of `router`: a later router.reset() in a
    // test cannot end the router until this task is gone. `outcome` is a bare pointer and must
    // outlive the completion.
    requester_->PostTask(FROM_HERE, [this, router, route, outcome, payload] {
      std::shared_ptr<DataRouter::Request> request =
          CreateDataRouterRequest(router, route, MakePayload(payload));
      // Taken for the identity check only; the captured shared pointer below does the owning.
      DataRouter::Request* raw = request.get();
      // The completion captures `request` to keep it alive after this task returns; destroying a
      // request withdraws its completion, and no answer would be seen.
      request->Send(
          [this, request, raw, outcome](
              DataRouter::Request* answered,
              std::shared_ptr<DataRouter::RspPacket> response) {
            outcome->on_requester_looper = requester_->IsCurrent();
            outcome->request_pointer_matches = answered == raw;
            outcome->code = response->GetCode();
            outcome->data = response->GetData();
            // Raised last, so a test that sees the count also sees the four values written above.
            ++outcome->completions;
          },
          FROM_HERE);
    });
  }

  // Runs `f` on a thread of its own, joined at the end of the test.
  void Spawn(std::function<void()> f) {
    // Handler bodies call this on the router looper, while the vector belongs to the fixture on
    // the test thread.
    std::lock_guard<std::mutex> lock(threads_mu_);
    threads_.emplace_back(std::move(f));
  }

  std::shared_ptr<Looper> router_looper_;
  std::shared_ptr<Looper> requester_;
  std::shared_ptr<TestFactory::Log> log_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

// One request through all stages: payload 21 goes in, the handler doubles it, and 42 comes back
// with code 0 on the sender's looper.
TEST_F(DataRouterTest, RoundTripRunsTheHandlerOnTheRouterLooper) {
  std::atomic<bool> handler_on_router{false};
  std::atomic<int> payload_seen{0};
  auto router = MakeRouter(
      {{"route:double", [&](std::shared_ptr<DataRouter::ReqPacket> request,
                            Responder responder) {
          handler_on_router = router_looper_->IsCurrent();
          // The data is untyped; the cast has to match the int that MakePayload allocates.
          payload_seen = *static_cast<int*>(request->GetData());
          responder(request,
                    CreateDataRouteResponsePacket(
                        0, "", std::make_shared<int>(payload_seen * 2)),
                    FROM_HERE);
        }}});
  Outcome outcome;
  Send(router, "route:double", &outcome, 21);
  ASSERT_TRUE(WaitUntil([&] { return outcome.completions == 1; }));
  EXPECT_EQ(outcome.code, 0);
  ASSERT_TRUE(outcome.data);
  EXPECT_EQ(*std::static_pointer_cast<int>(outcome.data), 42);
  EXPECT_EQ(payload_seen, 21);
  EXPECT_TRUE(handler_on_router);
  EXPECT_TRUE(outcome.on_requester_looper);
  EXPECT_TRUE(outcome.request_pointer_matches);
  // The handler is released after its answer; the payload with its request.
  EXPECT_TRUE(WaitUntil(
      [&] { return log_->handlers_alive == 0 && g_payloads_freed == 1; }));
  EXPECT_FALSE(log_->off_router_looper);
}

TEST_F(DataRouterTest, RequestsSentBeforeStartWaitForInit) {
  auto router = MakeRouter(
      {{"r", [](auto request,
                Responder responder) { AnswerWith(responder, request, 0); }}},
      /*start=*/false);
  Outcome early;
  Send(router, "r", &early);
  // The requester is drained first, so the request has left it, and then the router looper. Only
  // after both does a count of 0 show that the request is being held back rather than still on its
  // way.
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  ASSERT_TRUE(RunLooperUntilIdle(router_looper_));
  EXPECT_EQ(early.completions, 0);
  EXPECT_TRUE(log_->Calls().empty());

  router->Start(FROM_HERE);
  ASSERT_TRUE(WaitUntil([&] { return early.completions == 1; }));
  EXPECT_EQ(early.code, 0);
  // The held request reaches CreateHandler only after Init.
  EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"init", "create:r"}));
}

// Every way a request can go wrong still ends in exactly one completion,
// with the router's own code where the handler gave none.
TEST_F(DataRouterTest, EverySentRequestIsAnsweredOnce) {
  // Set once the spawned thread has returned from the responder. The test waits for it below, so
  // the thread cannot touch this local after the test body has ended.
  std::atomic<bool> late_answer_done{false};
  auto router = MakeRouter({
      {"answers",
       [](auto request, Responder responder) {
         AnswerWith(responder, request, 7);
       }},
      {"answers_twice",
       [](auto request, Responder responder) {
         AnswerWith(responder, request, 1);
         // The first answer wins: the table below expects 1, and a completion count of 1 shows
         // that this one is dropped.
         AnswerWith(responder, request, 2);
       }},
      {"throws", [](auto, Responder) { throw std::runtime_error("boom"); }},
      {"answers_then_throws",
       [](auto request, Responder responder) {
         // The answer comes before the exception, so the sender keeps code 3 instead of getting
         // kErrorHandlerFailed.
         AnswerWith(responder, request, 3);
         throw std::runtime_error("late boom");
       }},
      {"answers_null",
       [](auto request, Responder responder) {
         // A null response still has to complete the request; the router puts kErrorHandlerFailed
         // in its place.
         responder(request, nullptr, FROM_HERE);
       }},
      {"answers_from_another_thread",
       [&](auto request, Responder responder) {
         Spawn([request, responder, &late_answer_done] {
           AnswerWith(responder, request, 5);
           late_answer_done = true;
         });
       }},
  });
  // The expected code for each route. "unknown" is missing from the map above, so its factory
  // returns null for it.
  const struct {
    const char* route;
    int32_t code;
  } cases[] = {
      {"answers", 7},
      {"answers_twice", 1},
      {"throws", kErrorHandlerFailed},
      {"answers_then_throws", 3},
      {"answers_null", kErrorHandlerFailed},
      {"answers_from_another_thread", 5},
      {"unknown", kErrorNoHandler},
  };
  // Created at full size and never grown: the atomics make Outcome neither copyable nor movable,
  // and Send keeps pointers to the elements.
  std::vector<Outcome> outcomes(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    Send(router, cases[i].route, &outcomes[i]);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].route);
    ASSERT_TRUE(WaitUntil([&] { return outcomes[i].completions > 0; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return late_answer_done.load(); }));
  // Every request has completed once by now. Draining both loopers gives a surplus answer, such as
  // the second one of "answers_twice", time to arrive before the counts are compared with 1.
  ASSERT_TRUE(RunLooperUntilIdle(router_looper_));
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].route);
    EXPECT_EQ(outcomes[i].completions, 1);
    EXPECT_EQ(outcomes[i].code, cases[i].code);
    EXPECT_TRUE(outcomes[i].on_requester_looper);
  }
  EXPECT_EQ(log_->handlers_alive, 0);
}

// Dropping the last reference to the router must answer the open request with kErrorShutDown,
// release the handler, and call Uninit before the factory is destroyed.
TEST_F(DataRouterTest, EndingTheRouterAnswersWhatIsStillOpen) {
  Responder kept;  // the handler never answers by itself
  auto router = MakeRouter(
      {{"silent", [&](auto, Responder responder) { kept = responder; }}});
  Outcome outcome;
  Send(router, "silent", &outcome);
  // A live handler shows that the request got past the queue, so the reset below ends a request in
  // a handler's hands and not one still waiting.
  ASSERT_TRUE(WaitUntil([&] { return log_->handlers_alive == 1; }));
  // Lets the sending task finish and give up its copy of the router; otherwise the reset below
  // would not drop the last reference.
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  EXPECT_EQ(outcome.completions, 0);

  router.reset();
  ASSERT_TRUE(WaitUntil([&] { return outcome.completions == 1; }));
  EXPECT_EQ(outcome.code, kErrorShutDown);
  ASSERT_TRUE(WaitUntil([&] { return log_->destroyed.load(); }));
  EXPECT_EQ(log_->handlers_alive, 0);
  EXPECT_EQ(log_->Calls(),
            (std::vector<std::string>{"init", "create:silent", "uninit"}));
  EXPECT_FALSE(log_->off_router_looper);

  // An answer after the end goes nowhere.
  router_looper_->PostTask(FROM_HERE, [&] {
    kept(nullptr, CreateDataRouteResponsePacket(0, "", nullptr), FROM_HERE);
    kept = nullptr;
  });
  ASSERT_TRUE(RunLooperUntilIdle(router_looper_));
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  EXPECT_EQ(outcome.completions, 1);
}

// The sender's looper stopped before the answer: its completion never
// runs, and the request it kept alive goes with it rather than staying in a
// cycle with its call.
TEST_F(DataRouterTest, AnAnswerForAStoppedSenderLetsTheRequestGo) {
  // The handler drops its responder without answering, so the request stays open until the router
  // ends.
  auto router = MakeRouter({{"silent", [](auto, Responder) {}}});
  Outcome outcome;
  Send(router, "silent", &outcome);
  ASSERT_TRUE(WaitUntil([&] { return log_->handlers_alive == 1; }));
  // The sending task must be over before the looper quits, because it holds a copy of the router.
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  requester_->Quit();
  router.reset();  // answers the open request: to a looper that stopped
  ASSERT_TRUE(WaitUntil([&] { return log_->destroyed.load(); }));
  // The completion owns the request and the request's call owns the completion. The payload is
  // freed only when that ring is broken, which makes this count the proof.
  EXPECT_TRUE(WaitUntil([] { return g_payloads_freed == 1; }));
  EXPECT_EQ(outcome.completions, 0);
}

TEST_F(DataRouterTest, RequestsWithoutARouterAreAnsweredWithAnError) {
  auto router = MakeRouter({});
  // Created while the router exists but sent after it is gone. The reset below can end the router
  // because the request does not keep it alive.
  std::shared_ptr<DataRouter::Request> orphan =
      CreateDataRouterRequest(router, "r", MakePayload(0));
  router.reset();
  ASSERT_TRUE(RunLooperUntilIdle(router_looper_));  // the router is gone now

  Outcome null_router, released_router;
  Send(nullptr, "r", &null_router);
  requester_->PostTask(FROM_HERE, [&] {
    // The capture keeps the request alive on its own account, as Send does, until the answer has
    // come.
    orphan->Send(
        [&, orphan](auto, std::shared_ptr<DataRouter::RspPacket> response) {
          released_router.on_requester_looper = requester_->IsCurrent();
          released_router.code = response->GetCode();
          ++released_router.completions;
        },
        FROM_HERE);
  });
  ASSERT_TRUE(WaitUntil([&] {
    return null_router.completions == 1 && released_router.completions == 1;
  }));
  EXPECT_EQ(null_router.code, kErrorNoRouter);
  EXPECT_EQ(released_router.code, kErrorNoRouter);
  EXPECT_TRUE(null_router.on_requester_looper);
  EXPECT_TRUE(released_router.on_requester_looper);
  // A router cannot exist without a looper to run on, so the factory function returns null.
  EXPECT_EQ(CreateDataRouter(nullptr, FROM_HERE), nullptr);
}

// The refused send completes with kErrorAlreadySent through its own callback and leaves the first
// one in place, so two sends give two completions with one answer each.
TEST_F(DataRouterTest, ASecondSendIsRefusedAndTheFirstStillAnswered) {
  auto router = MakeRouter({{"r", [](auto request, Responder responder) {
                               AnswerWith(responder, request, 0);
                             }}});
  std::atomic<int> first{0}, second{0};
  std::atomic<int32_t> second_code{0};
  requester_->PostTask(FROM_HERE, [&] {
    std::shared_ptr<DataRouter::Request> request =
        CreateDataRouterRequest(router, "r", MakePayload(1));
    request->Send([request, &first](auto, auto) { ++first; }, FROM_HERE);
    request->Send(
        [request, &second, &second_code](auto, auto response) {
          second_code = response->GetCode();
          ++second;
        },
        FROM_HERE);
  });
  ASSERT_TRUE(WaitUntil([&] { return first == 1 && second == 1; }));
  EXPECT_EQ(second_code, kErrorAlreadySent);
  // Both completions hold the request. The payload is freed only if the refused completion was
  // released as well as the answered one.
  EXPECT_TRUE(WaitUntil([&] { return g_payloads_freed == 1; }));
}

TEST_F(DataRouterTest, DestroyingTheRequestWithdrawsItsCompletion) {
  std::atomic<bool> release{false};
  std::atomic<bool> payload_alive_in_handler{false};
  auto router = MakeRouter({{"slow", [&](auto request, Responder responder) {
                               // Blocks the router looper itself, so the answer cannot overtake
                               // the destruction of the request on the other looper.
                               while (!release)
                                 std::this_thread::yield();
                               // The handler's packet keeps the payload, even
                               // with the request gone.
                               payload_alive_in_handler =
                                   *static_cast<int*>(request->GetData()) == 9;
                               AnswerWith(responder, request, 0);
                             }}});
  std::atomic<int> completions{0};
  requester_->PostTask(FROM_HERE, [&] {
    auto request = CreateDataRouterRequest(router, "slow", MakePayload(9));
    // Unlike Send, the completion does not capture the request, so the local variable is the last
    // owner and the request ends with this task.
    request->Send([&](auto, auto) { ++completions; }, FROM_HERE);
    // `request` goes here, before the handler answers.
  });
  // Makes sure that the request is already destroyed before the handler is let go; the other order
  // would test an ordinary answer.
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  release = true;
  // Router first, then requester: an answer that was wrongly delivered would have reached the
  // counter by the time it is compared with 0.
  ASSERT_TRUE(RunLooperUntilIdle(router_looper_));
  ASSERT_TRUE(RunLooperUntilIdle(requester_));
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(payload_alive_in_handler);
  EXPECT_TRUE(WaitUntil([&] { return g_payloads_freed == 1; }));
}

TEST_F(DataRouterTest, ServicesAreAskedInTurn) {
  auto router = MakeRouter({{"first", [](auto request, Responder responder) {
                               AnswerWith(responder, request, 1);
                             }}});
  // A log of its own keeps the calls of the second factory apart from those of the fixture's
  // factory.
  auto second_log = std::make_shared<TestFactory::Log>();
  router->RegisterService(
      std::make_unique<DataRouteService>(std::make_unique<TestFactory>(
          second_log, router_looper_,
          std::map<std::string, FnHandler::Body>{
              {"second", [](auto request, Responder responder) {
                 AnswerWith(responder, request, 2);
               }}})));
  Outcome first, second;
  Send(router, "first", &first);
  // The first factory knows only "first" and returns null for this route, so the answer with code
  // 2 must come from the second service.
  Send(router, "second", &second);
  ASSERT_TRUE(WaitUntil(
      [&] { return first.completions == 1 && second.completions == 1; }));
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(second.code, 2);
  // Registered after Start: its factory was started on registration.
  EXPECT_EQ(second_log->Calls(),
            (std::vector<std::string>{"init", "create:second"}));
}

TEST_F(DataRouterTest, ASenderWithoutALooperIsAnsweredOnTheRouterLooper) {
  auto router = MakeRouter({{"r", [](auto request, Responder responder) {
                               AnswerWith(responder, request, 0);
                             }}});
  std::atomic<int> completions{0};
  std::atomic<bool> on_router{false};
  // The test thread has no looper. The request stays in this local because the completion does not
  // capture it, and it must live until the answer.
  std::shared_ptr<DataRouter::Request> request =
      CreateDataRouterRequest(router, "r", MakePayload(0));
  request->Send(
      [&](auto, auto) {
        on_router = router_looper_->IsCurrent();
        ++completions;
      },
      FROM_HERE);
  ASSERT_TRUE(WaitUntil([&] { return completions == 1; }));
  EXPECT_TRUE(on_router);
  // The completion uses locals by reference; draining the looper lets its task end before they go
  // out of scope.
  ASSERT_TRUE(RunLooperUntilIdle(router_looper_));
}

// Many senders on many threads while the router answers some requests at
// once and some from other threads: each request is answered exactly once.
TEST_F(DataRouterTest, ConcurrentSendersGetOneAnswerEach) {
  auto router = MakeRouter(
      {{"now", [](auto request,
                  Responder responder) { AnswerWith(responder, request, 0); }},
       {"later", [this](auto request, Responder responder) {
          // Each such request gets a thread of its own, which is joined in TearDown.
          Spawn([request, responder] { AnswerWith(responder, request, 0); });
        }}});
  constexpr int kSenders = 4;
  constexpr int kPerSender = 50;
  std::vector<std::shared_ptr<Looper>> senders;
  std::atomic<int> completions{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(LooperThread::Create("sender"));
    // `s` is copied because the loop changes it while the task may still be waiting; the router
    // and the counter outlive the task and are taken by reference.
    senders.back()->PostTask(FROM_HERE, [&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // Routes alternate, and the sender's number shifts the start: sender 0 begins with
        // "later", sender 1 with "now". Each sends 25 to either route, so 200 requests start 100
        // threads.
        std::shared_ptr<DataRouter::Request> request = CreateDataRouterRequest(
            router, (i + s) % 2 ? "now" : "later", MakePayload(i));
        request->Send([request, &completions](auto, auto) { ++completions; },
                      FROM_HERE);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return completions == kSenders * kPerSender; }));
  for (auto& sender : senders) {
    // The total has been reached here; draining each sender lets any extra completion arrive
    // before the exact count is checked again below.
    ASSERT_TRUE(RunLooperUntilIdle(sender));
    sender->Quit();
  }
  EXPECT_EQ(completions, kSenders * kPerSender);
  EXPECT_TRUE(WaitUntil([&] { return log_->handlers_alive == 0; }));
}

}  // namespace
}  // namespace base::datarouter
