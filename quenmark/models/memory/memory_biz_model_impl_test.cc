/*
 * Tests the memory model first on top of the service implementation with scripted server replies,
 * then in a runtime from which the service has been removed. Work on the model is put on the main
 * looper through OnMain, while the test body waits for answers, requests or log lines. Where a
 * test shows that no answer is delivered, it first waits until the service has logged its own
 * answer and the looper is idle, since an earlier check would pass without proving anything.
 */
#include "quenmark/models/memory/memory_biz_model_impl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/memory/memory_biz_service.h"
#include "kevda/services/memory/memory_biz_service_impl.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/memory/memory_fixture_for_test.h"

namespace tv::Memory {
namespace {

using test::ConfigData;
using test::JsonValue;
using test::ListData;
using test::Memories;
using test::OnMain;
using test::Reply;
using test::ServerMemory;
using test::WaitOnMain;
using Stub = MemoryBizModelStub;

// Reaches the dispatchers as the framework's callers do.
class DispatchProbe : public MemoryBizModelImpl {
 public:
  using MemoryBizModelImpl::OnInvokeAsyncCall;
  using MemoryBizModelImpl::OnInvokeCall;
};

// Start begins a call and hands back a slot at once; Wait blocks until the slot is filled. Keeping
// them apart lets a test act between the two.
class MemoryBizModelTest : public test::MemoryRuntimeTest {
 protected:
  // Shared by the test and the result handler, so an answer that comes after the test has given up
  // still writes into live memory.
  template <typename R>
  using Slot = std::shared_ptr<std::optional<R>>;

  template <typename R, typename Starter>
  Slot<R> Start(Starter start) {
    auto slot = std::make_shared<std::optional<R>>();
    MemoryBizModelProxy client = Client();
    // The handler takes its own copy of the slot pointer, while start and client are captured by
    // reference and must outlive the task.
    OnMain([&] { start(client)->OnResult([slot](const R& r) { *slot = r; }); });
    return slot;
  }
  template <typename R>
  R Wait(const Slot<R>& slot) {
    // A missing answer is recorded as a failure together with the collected log, but EXPECT does
    // not stop the test. The slot is therefore checked again below, and a default R is returned if
    // it is still empty.
    EXPECT_TRUE(WaitOnMain([&] { return slot->has_value(); }))
        << env_.log().Text();
    R out;
    OnMain([&] {
      if (*slot)
        out = **slot;
    });
    return out;
  }
  Stub::GetMemoryListResult List(const std::string& last = "") {
    return Wait(Start<Stub::GetMemoryListResult>([&](MemoryBizModelProxy& c) {
      Stub::GetMemoryListArgs args;
      args.page_size = 20;
      args.last_update_id = last;
      return c.GetMemoryList(*scope_, std::move(args));
    }));
  }
};

TEST_F(MemoryBizModelTest, DispatchByIdAndRecordDefaults) {
  std::shared_ptr<DispatchProbe> model;
  // The model is made, used and released inside OnMain, as its calls expect the main looper.
  OnMain([&] { model = std::make_shared<DispatchProbe>(); });
  OnMain([&] {
    // Ids 3 and 6 are the synchronous ones; id 0 is not.
    EXPECT_NE(model->OnInvokeCall(3, Stub::GetMemoryConfigDirectArgs()),
              nullptr);
    EXPECT_NE(
        model->OnInvokeCall(6, Stub::NotifyMemorySearchResultDeletedArgs()),
        nullptr);
    EXPECT_EQ(model->OnInvokeCall(0, Stub::GetMemoryListArgs()), nullptr);
  });
  // Id 3 is a synchronous call, so the asynchronous dispatcher must not run it, and the callback
  // must stay unused.
  bool called = false;
  OnMain([&] {
    model->OnInvokeAsyncCall(
        3, Stub::GetMemoryConfigDirectArgs(),
        [&](std::unique_ptr<kevda::TypedActionResult>) { called = true; },
        nullptr);
  });
  // Gives an answer that was posted to the looper its turn before the flag is read.
  OnMain([] {});
  EXPECT_FALSE(called);
  // A record nobody has filled in counts as normal, not as 0, which is neither of the two statuses
  // the model hands out.
  EXPECT_EQ(MemoryItem().status, static_cast<int64_t>(MemoryStatus::kNormal));
  EXPECT_EQ(Memorydata().type, static_cast<int64_t>(MemoryStatus::kNormal));
  OnMain([&] { model.reset(); });
}

TEST_F(MemoryBizModelTest, ListConvertsEveryItemAndKeepsOnlyStatusTwo) {
  std::vector<ServerMemory> items = Memories(0, 4);
  const int statuses[] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i)
    items[i].status = statuses[i];
  // The total of 9 differs from the 4 items, so a total_count taken from the list size would be
  // noticed.
  Script(test::kListPath, Reply(ListData(items, 9)));
  Stub::GetMemoryListResult result = List();
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.total_count, 9);
  ASSERT_EQ(result.memory_list.size(), 4u);
  const int64_t expected[] = {1, 1, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(result.memory_list[i].status, expected[i]) << i;
    EXPECT_EQ(result.memory_list[i].memory_id, items[i].id);
    EXPECT_EQ(result.memory_list[i].memory_content, items[i].content);
    EXPECT_EQ(result.memory_list[i].update_id, "u-" + items[i].id);
    EXPECT_EQ(result.memory_list[i].cid, "c-" + items[i].id);
  }
  // An empty page is an empty list, and the line says so.
  Script(test::kListPath, Reply(ListData({}, 0)));
  result = List();
  EXPECT_TRUE(result.memory_list.empty());
  EXPECT_EQ(Logged("get memory list success: 1, size: 0"), 1u);
  // A failed request carries the service's code and message.
  Script(test::kListPath, Reply(ListData({}, 0), 0, 500));
  result = List();
  EXPECT_FALSE(result.success);
  // The service's own code here equals kNoServiceCode; only the message tells a failed request
  // from a missing service.
  EXPECT_EQ(result.error.code, -1);
  EXPECT_EQ(result.error.message, "network error");
}

TEST_F(MemoryBizModelTest, CancelledCallGetsNoAnswerNorLine) {
  JsonValue slow = Reply(ListData(Memories(0, 2), 2));
  // The delay keeps the answer away until the call has been cancelled.
  slow.SetJsonObject("delay_ms", 300);
  Script(test::kListPath, slow);
  MemoryBizModelProxy client = Client();
  auto slot = std::make_shared<bool>(false);
  // Counted before the call, so that only an answer logged after this point ends the wait below.
  const size_t answered = Logged(test::kListAnswered);
  OnMain([&] {
    Stub::GetMemoryListArgs args;
    args.page_size = 20;
    auto job = client.GetMemoryList(*scope_, std::move(args));
    job->OnResult([slot](const Stub::GetMemoryListResult&) { *slot = true; });
    // Cancelled in the same task that started it, after the handler is attached: what is tested is
    // the token, not a missing handler.
    job->Cancel();
  });
  // The request still runs to its end.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Logged("get memory list, page size: 20") == 1; }, 20000));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !RequestsTo(test::kListPath).empty(); }, 20000));
  // Its answer came back to the service, and whatever that posted has run.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Logged(test::kListAnswered) > answered; }, 20000));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  EXPECT_FALSE(*slot);
  // The model logs success only after its delivery test, so the missing line shows that the answer
  // was dropped there and not later on the way to the handler.
  EXPECT_EQ(Logged("get memory list success"), 0u);
}

TEST_F(MemoryBizModelTest, ReleasedModelNeverAnswers) {
  JsonValue slow = Reply(ListData(Memories(0, 2), 2));
  // As above, the delay lets the model go before its answer comes.
  slow.SetJsonObject("delay_ms", 300);
  Script(test::kListPath, slow);
  std::shared_ptr<DispatchProbe> model;
  // The callback writes to this local by reference, so the test must also see the looper idle
  // before it returns.
  bool called = false;
  const size_t answered = Logged(test::kListAnswered);
  OnMain([&] {
    model = std::make_shared<DispatchProbe>();
    Stub::GetMemoryListArgs args;
    args.page_size = 20;
    model->OnInvokeAsyncCall(
        0, std::move(args),
        [&](std::unique_ptr<kevda::TypedActionResult>) { called = true; },
        nullptr);
    // Drops the test's only reference while the request is under way. The call is not cancelled,
    // so it is the expired weak pointer that has to stop the answer.
    model.reset();
  });
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !RequestsTo(test::kListPath).empty(); }, 20000));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Logged(test::kListAnswered) > answered; }, 20000));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  EXPECT_FALSE(called);
}

TEST_F(MemoryBizModelTest, SwitchEventArrivesBeforeTheUpdateResult) {
  Script(test::kUpdatePath, Reply(JsonValue(base::json::kJsonObject)));
  Script(test::kConfigPath, Reply(ConfigData(false, true, "full", "u")));
  std::vector<std::string> order;
  MemoryBizModelProxy client = Client();
  OnMain([&] {
    client.SubscribeMemoryConfigChangedEvent(
        *scope_, [&](const Stub::MemoryConfigChangedEvent& e) {
          order.push_back(std::string("event ") + (e.enable ? "on" : "off"));
        });
    Stub::UpdateMemoryConfigArgs args;
    args.enable = false;
    client.UpdateMemoryConfig(*scope_, std::move(args))
        ->OnResult([&](const Stub::UpdateMemoryConfigResult& r) {
          order.push_back(r.success ? "result ok" : "result failed");
        });
  });
  // Waiting for two entries of whatever kind lets a wrong order end the wait as well; the
  // comparison below then shows it.
  ASSERT_TRUE(WaitOnMain([&] { return order.size() >= 2; }));
  OnMain([&] {
    EXPECT_EQ(order, (std::vector<std::string>{"event off", "result ok"}));
  });
  auto body = RequestsTo(test::kUpdatePath);
  ASSERT_EQ(body.size(), 1u);
  // The request carries the opposite of the argument: enable false is sent as closeMemorySwitch
  // true.
  EXPECT_TRUE(body[0]["closeMemorySwitch"].AsBoolean());
  // The direct read now answers the updated switch.
  OnMain([&] {
    auto direct = client.GetMemoryConfigDirect({});
    ASSERT_NE(direct, nullptr);
    EXPECT_FALSE(direct->enable);
  });
}

TEST_F(MemoryBizModelTest, SearchDeletionIsRelayedAlsoWhenEmpty) {
  std::vector<std::vector<std::string>> seen;
  MemoryBizModelProxy client = Client();
  OnMain([&] {
    client.SubscribeMemorySearchResultOnDeleteEvent(
        *scope_, [&](const Stub::MemorySearchResultOnDeleteEvent& e) {
          seen.push_back(e.memory_ids);
        });
    // The second round sends no ids at all and must still reach the subscriber.
    for (std::vector<std::string> ids :
         {std::vector<std::string>{"a", "b"}, std::vector<std::string>{}}) {
      Stub::NotifyMemorySearchResultDeletedArgs args;
      args.memory_ids = ids;
      EXPECT_NE(client.NotifyMemorySearchResultDeleted(std::move(args)),
                nullptr);
    }
    // Checked in the same task as the calls: the event is delivered before the notifying call
    // returns, not posted for later.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(seen[1].empty());
  });
}

TEST_F(MemoryBizModelTest, SearchTextStaysOutOfInformationLines) {
  Script(test::kSearchPath, Reply(test::SearchData(Memories(0, 1), "tea")));
  auto result =
      Wait(Start<Stub::SearchMemoryResult>([&](MemoryBizModelProxy& c) {
        Stub::SearchMemoryArgs args;
        args.page_size = 20;
        args.keyword = "green tea secret";
        return c.SearchMemory(*scope_, std::move(args));
      }));
  EXPECT_TRUE(result.success);
  // The keyword that was sent is expected back, not the "tea" given to the scripted reply.
  EXPECT_EQ(result.search_content, "green tea secret");
  EXPECT_EQ(Logged("green tea secret"), 0u) << env_.log().Text();
  // "green tea secret" has 16 characters, spaces included; the length is all that the level 6 line
  // may tell.
  EXPECT_EQ(Logged("search memory, keyword length: 16"), 1u);
}

// The long connection reports its state on its own thread, and account and
// language changes are told on the thread that made them; once kMemory has
// made the service at start-up, each must reach the service's main looper
// (and refresh the configuration) rather than stop the process.
TEST_F(MemoryBizModelTest, ChangesToldOffTheMainLooperRefreshOnIt) {
  // The returned client is not needed; the call is made for what it sets up.
  Client();
  kevda::MemoryBizServiceImpl* service = nullptr;
  OnMain([&] {
    // The listener methods are called on the implementation class, so the cast must succeed; a
    // missing service or another type gives null and ends the test below.
    service = dynamic_cast<kevda::MemoryBizServiceImpl*>(
        kevda::QueryMemoryBizService());
  });
  ASSERT_NE(service, nullptr);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"reconnected", [&] { service->OnLongConnectionStateChanged(1, 0, 0); }},
      {"signed in", [&] { service->OnLoginSucceeded(kevda::AccountInfo{}); }},
      {"language", [&] { service->OnLanguageChanged("en-US"); }},
  };
  for (const auto& [what, change] : changes) {
    // Counted anew for each change, so that a refresh caused by the one before cannot stand in for
    // this one.
    const size_t before = RequestsTo(test::kConfigPath).size();
    std::thread other(change);
    // The join shows only that the telling thread has returned; the request may follow later,
    // hence the wait.
    other.join();
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return RequestsTo(test::kConfigPath).size() == before + 1; },
        20000))
        << what;
  }
  // A sign-out told from another thread resets the configuration there.
  std::thread other([&] { service->OnLogout(); });
  other.join();
  // Lets work posted by the sign-out run before the fixture is taken down. Nothing is compared
  // here: getting through is the test.
  OnMain([] {});
}

// Without the memory service every asynchronous call answers at once as
// failed, instead of leaving the pages waiting.
class MemoryWithoutServiceTest : public ::testing::Test {
 protected:
  MemoryWithoutServiceTest()
      : service_(52, [] { kevda::RegisterMemoryServices(); }) {
    // The built-in services are registered once per process; done first,
    // they cannot put the memory service back after its removal.
    kevda::RegisterBuiltinServices();
    service_.Remove();
    // The environment is optional so that it can be built here, after the removal; a plain member
    // would be built before this body runs.
    env_.emplace();
    RegisterMemoryModels(runtime_.bindings());
    runtime_.Init("");
  }
  ~MemoryWithoutServiceTest() override {
    // The scope was made on the main looper and is released there, while the runtime is still up.
    OnMain([&] { scope_.reset(); });
    runtime_.UnInit();
  }

  // Members are destroyed in reverse order, so this one, declared first, outlasts the environment
  // and the runtime.
  tv::test::ScopedServiceForTest service_;
  std::optional<tv::test::BizModelEnvForTest> env_;
  tv::test::ScopedTestRuntime runtime_;
  std::optional<kevda::AsyncScope> scope_;
};

TEST_F(MemoryWithoutServiceTest, EveryAsyncCallFailsAtOnce) {
  std::vector<std::string> answers;
  OnMain([&] {
    scope_.emplace();
    std::optional<MemoryBizModelProxy> client = MemoryBizModelProxy::Create();
    // A failed ASSERT leaves only this lambda, not the test; the comparison at the end then fails
    // too, as no answers were noted.
    ASSERT_TRUE(client.has_value());
    auto note = [&](const auto& r) {
      answers.push_back(std::to_string(r.success) + " " +
                        std::to_string(r.error.code) + " " + r.error.message);
    };
    // Handlers are attached after each call has returned, although the model answers while the
    // call is being started, so an early answer must be kept for them.
    client->GetMemoryList(*scope_, {})->OnResult(note);
    client->DeleteMemory(*scope_, {})->OnResult(note);
    client->SearchMemory(*scope_, {})->OnResult(note);
    client->GetMemoryConfig(*scope_, {})->OnResult(note);
    client->UpdateMemoryConfig(*scope_, {})->OnResult(note);
    // The synchronous read has no failure to show: it still returns a result, filled with
    // defaults.
    auto direct = client->GetMemoryConfigDirect({});
    ASSERT_NE(direct, nullptr);
    EXPECT_FALSE(direct->enable);
    EXPECT_TRUE(direct->more_info_url.empty());
  });
  // One entry for each of the five calls: success prints as 0, followed by the code -1 and the
  // message.
  EXPECT_EQ(answers,
            std::vector<std::string>(5, "0 -1 memory service not found"));
}

}  // namespace
}  // namespace tv::Memory
