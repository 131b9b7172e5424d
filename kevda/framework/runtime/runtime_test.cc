#include "kevda/framework/runtime/runtime.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/threading/thread_state_for_test.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/account/account_service.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {
namespace runtime_test {
namespace {

// Records what the fake services do, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

Journal& TheJournal() {
  static Journal journal;
  return journal;
}

// True once every thread of `threads` but the caller has come to a blocking
// wait (its lookup held back while the caller makes a service) or has ended;
// false while one has yet to say who it is.
bool TheOthersWait(const std::vector<std::atomic<pid_t>>& threads) {
  const pid_t me = static_cast<pid_t>(::gettid());
  for (const std::atomic<pid_t>& thread : threads) {
    const pid_t tid = thread.load();
    if (tid == 0)
      return false;
    if (tid == me)
      continue;
    const char state = base::threading::test::ThreadState(tid);
    if (state != 'S' && state != '?')
      return false;
  }
  return true;
}

class FakeService : public CoreService {
 public:
  FakeService(int32_t category, int32_t id) : category_(category), id_(id) {}
  void OnInit() override {
    TheJournal().Add("init " + Name());
    init_count.fetch_add(1);
    if (on_init)
      on_init(this);
  }
  void OnUnInit() override {
    TheJournal().Add("uninit " + Name());
    auto main = base::threading::LooperThread::MainLooper();
    uninit_on_main_looper = main && main->IsCurrent();
    if (on_uninit)
      on_uninit(this);
    // Every lookup answers null once shut-down has begun, even for services
    // not uninitialised yet.
    lookups_during_uninit_null =
        QueryService(0, 13) == nullptr && QueryService(1, 5) == nullptr;
    uninit_seen_null.fetch_add(lookups_during_uninit_null ? 1 : 0);
  }
  std::string Name() const {
    return std::to_string(category_) + "/" + std::to_string(id_);
  }

  std::atomic<int> init_count{0};
  bool lookups_during_uninit_null = false;
  bool uninit_on_main_looper = false;
  static inline std::atomic<int> uninit_seen_null{0};
  static inline std::function<void(FakeService*)> on_init;
  static inline std::function<void(FakeService*)> on_uninit;

 private:
  int32_t category_;
  int32_t id_;
};

std::atomic<int> g_constructed{0};

struct FakeTaskService : CoreService {
  void OnInit() override {}
  void OnUnInit() override {}
};
struct FakeBizService : BizService {
  void OnInit() override {}
  void OnUnInit() override {}
};

void RegisterFake(int32_t category, int32_t id) {
  ServiceFactory factory;
  factory.make = [category, id]() -> std::shared_ptr<Service> {
    g_constructed.fetch_add(1);
    return std::make_shared<FakeService>(category, id);
  };
  // A stand-in is none of the interfaces its id stands for: typed lookups
  // (the long connection's of the task service, say) get null.
  factory.to_interface = [](Service*) -> void* { return nullptr; };
  internal::AddServiceFactory(category, id, std::move(factory));
}

// Stand-ins that replace whatever the library registers under these ids: the
// built-in registration runs once per process, first, so the stand-ins
// registered after it win in every test of this fixture, which puts the
// library's own factories back at its end for the tests that follow.
constexpr std::pair<int32_t, int32_t> kFakeKeys[] = {{1, 5},  {0, 15}, {1, 2},
                                                     {0, 13}, {1, 54}, {0, 14}};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : log_(/*start=*/false) {
    RegisterBuiltinServices();
    for (auto [category, id] : kFakeKeys) {
      saved_factories_.push_back(FindServiceFactory(category, id));
      RegisterFake(category, id);
    }
    FakeService::on_init = nullptr;
    FakeService::on_uninit = nullptr;
    FakeService::uninit_seen_null = 0;
    g_constructed = 0;
    TheJournal().Take();
  }
  ~RuntimeTest() override {
    Runtime::ShutdownRuntime();
    FakeService::on_init = nullptr;
    FakeService::on_uninit = nullptr;
    for (size_t i = 0; i < saved_factories_.size(); ++i) {
      internal::AddServiceFactory(kFakeKeys[i].first, kFakeKeys[i].second,
                                  std::move(saved_factories_[i]));
    }
  }

  void Prepare() {
    RuntimePrepareConfig config;
    config.log_level = 7;
    config.log_dir = log_.dir();
    config.log_prefix = "kevda";
    Runtime::PrepareRuntime(config);
  }
  void Start() {
    RuntimeStartupConfig config;
    config.app_directory = log_.temp().Path("app");
    config.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(config);
  }

  test::LogCaptureForTest log_;
  std::vector<ServiceFactory> saved_factories_;
};

TEST(ThreadPoolSizeTest, OneMoreThanProcessorsWithinSixToFifteen) {
  const struct {
    int cpus;
    int size;
  } cases[] = {{20, 15}, {4, 6}, {8, 9}, {5, 6}, {14, 15}, {1, 6}, {0, 6}};
  for (const auto& c : cases)
    EXPECT_EQ(ThreadPoolSizeFor(c.cpus), c.size) << c.cpus << " processors";
}

TEST_F(RuntimeTest, PrepareTwiceKeepsOneRuntimeAndSetsThreadPoolSize) {
  Prepare();
  Runtime* first = Runtime::SharedInstance();
  ASSERT_NE(first, nullptr);
  Prepare();
  EXPECT_EQ(Runtime::SharedInstance(), first);

  const char* size = ::getenv("UV_THREADPOOL_SIZE");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(std::string(size), std::to_string(ThreadPoolSizeFor(
                                   util::deviceinfo::GetLogicalCpuCount())));

  // Before start-up the runtime's own copy is handed out, in its default state.
  EXPECT_TRUE(Runtime::StartupConfig().is_release_version);
  EXPECT_EQ(Runtime::StartupConfig().server_env, 0);
  EXPECT_EQ(Runtime::PrepareConfig().log_prefix, "kevda");
}

TEST_F(RuntimeTest, AfterShutdownThereIsNoRuntimeAndConfigsAreDefaults) {
  Prepare();
  Start();
  EXPECT_EQ(Runtime::StartupConfig().app_directory, log_.temp().Path("app"));
  Runtime::ShutdownRuntime();

  EXPECT_EQ(Runtime::SharedInstance(), nullptr);
  EXPECT_TRUE(Runtime::StartupConfig().app_directory.empty());
  EXPECT_TRUE(Runtime::PrepareConfig().log_prefix.empty());
  EXPECT_EQ(QueryService(0, 13), nullptr);
  // Static calls without a runtime only log.
  Runtime::StartupRuntime(RuntimeStartupConfig{});
  Runtime::ShutdownRuntime();
}

TEST_F(RuntimeTest, StartupMakesTheLongConnection) {
  Prepare();
  Start();
  EXPECT_EQ(log_.Count("[Signal] signal init"), 1u);
  EXPECT_NE(signal::QuerySignalService(), nullptr);
  EXPECT_EQ(log_.Count("service not found: type = 0, id = 10"), 0u);
}

TEST_F(RuntimeTest, MissingServiceIsNullAndLoggedOnEveryLookup) {
  Prepare();
  EXPECT_EQ(QueryUserInfoService(), nullptr);
  EXPECT_EQ(QueryUserInfoService(), nullptr);
  EXPECT_EQ(QueryService(7, 1), nullptr);
  EXPECT_EQ(log_.Count("service not found: type = 1, id = 36"), 2u);
  EXPECT_EQ(log_.Count("service not found: type = 7, id = 1"), 1u);
}

TEST_F(RuntimeTest, ServicesAreMadeOnceAndUninitialisedCoreFirstInIdOrder) {
  Prepare();
  for (auto [category, id] : kFakeKeys)
    ASSERT_NE(QueryService(category, id), nullptr);
  auto again = QueryService(0, 13);
  EXPECT_EQ(again, QueryService(0, 13));
  EXPECT_EQ(QueryCoreServiceAs<FakeService>(13)->init_count.load(), 1);
  EXPECT_EQ(g_constructed.load(), 6);
  again.reset();
  TheJournal().Take();

  size_t not_found_before = log_.Count("service not found");
  Runtime::ShutdownRuntime();
  EXPECT_EQ(
      TheJournal().Take(),
      (std::vector<std::string>{"uninit 0/13", "uninit 0/14", "uninit 0/15",
                                "uninit 1/2", "uninit 1/5", "uninit 1/54"}));
  EXPECT_EQ(FakeService::uninit_seen_null.load(), 6);
  // Lookups during shut-down are silent.
  EXPECT_EQ(log_.Count("service not found"), not_found_before);
}

// Services live on the main looper: shut-down called from another thread
// tears them down there, between its tasks, never while one of them runs.
TEST_F(RuntimeTest, ServicesAreTornDownOnTheMainLooperAfterItsRunningTask) {
  Prepare();
  std::vector<std::shared_ptr<Service>> held;
  for (auto [category, id] : kFakeKeys)
    held.push_back(QueryService(category, id));
  TheJournal().Take();
  std::promise<void> looked_up;
  std::atomic<int> uninits_while_running{-1};
  std::atomic<int> seen_inits{-1};
  std::atomic<bool> shutdown_seen{false};
  base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
    FakeService* service = QueryCoreServiceAs<FakeService>(13);
    looked_up.set_value();
    // Until shut-down has begun on the test's thread: from then on every
    // lookup answers null.
    shutdown_seen = base::threading::test::WaitUntil(
        [] { return QueryService(0, 13) == nullptr; });
    uninits_while_running = FakeService::uninit_seen_null.load();
    seen_inits = service->init_count.load();
  });
  looked_up.get_future().wait();
  Runtime::ShutdownRuntime();
  EXPECT_TRUE(shutdown_seen.load());
  EXPECT_EQ(uninits_while_running.load(), 0);
  EXPECT_EQ(seen_inits.load(), 1);
  for (const auto& service : held) {
    auto* fake = dynamic_cast<FakeService*>(service.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_TRUE(fake->uninit_on_main_looper) << fake->Name();
  }
  EXPECT_EQ(TheJournal().Take().size(), std::size(kFakeKeys));
}

// A task that an OnUnInit (or any code that looked a service up before
// shut-down began) queues on the main looper holds a plain pointer: the
// services are released only after it ran.
TEST_F(RuntimeTest, ServicesAreReleasedAfterTasksQueuedWhileTheyAreTornDown) {
  Prepare();
  for (auto [category, id] : kFakeKeys)
    ASSERT_NE(QueryService(category, id), nullptr);
  FakeService* business = dynamic_cast<FakeService*>(QueryService(1, 54).get());
  ASSERT_NE(business, nullptr);
  std::atomic<int> seen_inits{-1};
  FakeService::on_uninit = [&](FakeService* service) {
    if (service->Name() != "0/13")
      return;
    base::threading::LooperThread::MainLooper()->PostTask(
        FROM_HERE,
        [&seen_inits, business] { seen_inits = business->init_count.load(); });
  };
  Runtime::ShutdownRuntime();
  EXPECT_EQ(seen_inits.load(), 1);
}

TEST_F(RuntimeTest,
       LookupFromOnInitReturnsTheServiceItselfAndMakesOthersNested) {
  Prepare();
  std::atomic<Service*> self_seen{nullptr};
  std::atomic<Service*> other_seen{nullptr};
  FakeService::on_init = [&](FakeService* service) {
    if (service->Name() != "0/13")
      return;
    self_seen = QueryService(0, 13).get();
    other_seen = QueryService(1, 5).get();
  };
  Service* made = QueryService(0, 13).get();
  EXPECT_EQ(self_seen.load(), made);
  ASSERT_NE(other_seen.load(), nullptr);
  EXPECT_EQ(other_seen.load(), QueryService(1, 5).get());
  EXPECT_EQ(TheJournal().Take(),
            (std::vector<std::string>{"init 0/13", "init 1/5"}));
}

TEST_F(RuntimeTest, ConcurrentFirstLookupsMakeOneInstanceAndInitOnce) {
  Prepare();
  constexpr int kThreads = 8;
  // The OnInit lasts until every other thread waits in its own lookup: each
  // of them meets the service while it is being made.
  std::vector<std::atomic<pid_t>> tids(kThreads);
  FakeService::on_init = [&tids](FakeService*) {
    base::threading::test::WaitUntil([&] { return TheOthersWait(tids); });
  };
  std::vector<Service*> seen(kThreads);
  std::vector<int> inits_seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::gettid());
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      auto* service = QueryCoreServiceAs<FakeService>(13);
      seen[i] = service;
      // A returned service has finished its OnInit.
      inits_seen[i] = service ? service->init_count.load() : -1;
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(inits_seen[i], 1);
  }
  EXPECT_EQ(g_constructed.load(), 1);
}

TEST_F(RuntimeTest, CrossedNestedLookupsOnTwoThreadsDoNotDeadlock) {
  Prepare();
  // 0/13 needs 1/5 in its OnInit and 1/5 needs 0/13: two threads start one
  // each at the same time, and an OnInit goes on only once the other thread
  // waits in its lookup (or has ended), so that the lookups cross.
  std::vector<std::atomic<pid_t>> tids(2);
  FakeService::on_init = [&tids](FakeService* service) {
    base::threading::test::WaitUntil([&] { return TheOthersWait(tids); });
    if (service->Name() == "0/13")
      QueryService(1, 5);
    if (service->Name() == "1/5")
      QueryService(0, 13);
  };
  std::thread a([&tids] {
    tids[0] = static_cast<pid_t>(::gettid());
    QueryService(0, 13);
  });
  std::thread b([&tids] {
    tids[1] = static_cast<pid_t>(::gettid());
    QueryService(1, 5);
  });
  a.join();
  b.join();
  EXPECT_EQ(QueryCoreServiceAs<FakeService>(13)->init_count.load(), 1);
  EXPECT_EQ(QueryCoreServiceAs<FakeService>(5), nullptr);  // wrong category
  EXPECT_EQ(
      dynamic_cast<FakeService*>(QueryService(1, 5).get())->init_count.load(),
      1);
  EXPECT_EQ(g_constructed.load(), 2);
}

TEST_F(RuntimeTest, AccountServiceIsBuiltInAndReachedThroughItsAccessor) {
  Prepare();
  AccountService* account = QueryAccountService();
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(static_cast<void*>(account),
            static_cast<void*>(
                dynamic_cast<AccountService*>(QueryService(0, 3).get())));
}

// Every id of the two tables has a factory once the library registered its
// services, except the business ids left without an implementation; each
// entry maker makes a new service per call.
TEST(ServiceFactoryTablesTest, BuiltInTablesCoverEveryImplementedId) {
  RegisterBuiltinServices();
  for (int32_t id = 1; id <= 16; ++id) {
    if (id == 12)
      continue;  // the developer mock layer registers only when enabled
    EXPECT_TRUE(GetCoreServiceFactory(id)) << "core " << id;
  }
  const std::set<int32_t> kWithout = {11, 13, 16, 26, 36};
  for (int32_t id = 1; id <= 54; ++id)
    EXPECT_EQ(static_cast<bool>(GetBizServiceFactory(id)), !kWithout.count(id))
        << "business " << id;
  EXPECT_FALSE(GetCoreServiceFactory(17));
  EXPECT_FALSE(GetBizServiceFactory(55));

  auto [core_id, make_core] = RegisterCoreService<13, FakeTaskService>();
  EXPECT_EQ(core_id, 13);
  std::shared_ptr<CoreService> one = make_core();
  ASSERT_NE(dynamic_cast<FakeTaskService*>(one.get()), nullptr);
  EXPECT_NE(one, make_core());
  auto [biz_id, make_biz] = RegisterBizService<45, FakeBizService>();
  EXPECT_EQ(biz_id, 45);
  EXPECT_NE(dynamic_cast<FakeBizService*>(make_biz().get()), nullptr);
}

}  // namespace
}  // namespace runtime_test
}  // namespace kevda
