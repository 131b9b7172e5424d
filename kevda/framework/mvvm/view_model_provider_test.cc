/*
 * Checks how the provider creates view models from factories keyed by type number and how it gives
 * them up again. Probe view models count their disposals and destructions in a shared record, so
 * removal from the provider, disposal and destruction can be told apart. In the fixture the main
 * looper sits on the test's thread and runs only through RunMainLooper, which makes the gap
 * between DestroyViewModel and the work it leaves to that looper visible. The last test gives the
 * main looper a thread of its own and sends it work from two host threads and a firing thread.
 */
#include "kevda/framework/mvvm/view_model_provider.h"

#include <atomic>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/resources/resources.h"
#include "kevda/framework/mvvm/type_model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

class EmptyResourcesProvider : public ResourcesProvider {
 public:
  std::shared_ptr<Resources> GetResources() override {
    // Counts requests, so a test can see that resources are fetched again at each creation: two
    // creations give 2.
    ++calls;
    return Resources::Empty();
  }
  int calls = 0;
};

// Reports disposal and destruction, with the thread they ran on.
struct Events {
  int disposed = 0;
  int destroyed = 0;
  bool disposed_on_main = false;
  // Set by a subscription's end action inside a test, not by ProbeViewModel.
  bool ended_subscription = false;
};

class ProbeViewModel : public ViewModel {
 public:
  explicit ProbeViewModel(Events* events) : events_(events) {}
  // Writes through a pointer the view model does not own, so the Events must outlive the last
  // shared_ptr to it.
  ~ProbeViewModel() override { ++events_->destroyed; }

  using ViewModel::view_model_scope;

 protected:
  void OnDispose() override {
    ++events_->disposed;
    events_->disposed_on_main = base::IsInMainThread();
  }
  bool OnHandle(int32_t, TypedActionArgs&&) override { return false; }

 private:
  Events* events_;
};

// The main looper runs on the test's own thread, only when the test lets it.
class ViewModelProviderTest : public ::testing::Test {
 protected:
  ViewModelProviderTest() {
    // The fifth value is the only one that differs from the threaded test below, where it is false
    // and the main looper gets its own thread.
    base::threading::LooperOptions options{true, false, false, false,
                                           true, false, 1};
    LooperThread::InitializeLoopers("vmptest", options);
    BaseViewModelProvider::FactoryMap factories;
    // 7 is the only type with a factory, so asking for 8 takes the unknown-type path.
    factories[7] = [this] {
      return std::make_shared<ProbeViewModel>(&events_);
    };
    provider_ = std::make_unique<BaseViewModelProvider>(&resources_,
                                                        std::move(factories));
  }
  ~ViewModelProviderTest() override {
    // The provider goes while the loopers still exist, except in the test that has already shut
    // them down itself.
    provider_.reset();
    LooperThread::UnInitializeLoopers();
  }

  void RunMainLooper() {
    // A failed ASSERT_TRUE leaves only this helper; the calling test carries on.
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  test::LogCaptureForTest log_;
  EmptyResourcesProvider resources_;
  Events events_;
  // Declared last because it points at resources_ and its view models point at events_.
  std::unique_ptr<BaseViewModelProvider> provider_;
};

TEST_F(ViewModelProviderTest, EachCreationMakesANewInitializedViewModel) {
  ViewModel* a = provider_->CreateViewModel(7);
  ViewModel* b = provider_->CreateViewModel(7);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->type(), 7);
  EXPECT_EQ(b->type(), 7);
  EXPECT_EQ(resources_.calls, 2);
  EXPECT_EQ(provider_->live_count(), 2u);

  // An unknown type gives null and a log line, and the live count stays at 2.
  EXPECT_EQ(provider_->CreateViewModel(8), nullptr);
  EXPECT_EQ(log_.Count("cannot find view model: 8"), 1u);
  EXPECT_EQ(provider_->live_count(), 2u);
}

TEST_F(ViewModelProviderTest, DestroyDisposesAndReleasesOnTheMainLooper) {
  ViewModel* vm = provider_->CreateViewModel(7);
  OnViewModelCreate(*vm, LifecycleState::kActive);
  auto subscription =
      static_cast<ProbeViewModel*>(vm)->view_model_scope().MakeSubscription();
  subscription->SetEndAction(
      [this](Subscription&) { events_.ended_subscription = true; });
  // The release has to come first: disposing of a view model that is still attached would log an
  // illegal state, which is checked for below.
  OnViewModelRelease(*vm);
  provider_->DestroyViewModel(vm);
  // Removal from the provider takes effect within the call; disposal and destruction wait for the
  // looper.
  EXPECT_EQ(provider_->live_count(), 0u);
  // Still alive and not disposed until the main looper runs.
  EXPECT_EQ(events_.disposed, 0);
  EXPECT_EQ(events_.destroyed, 0);

  RunMainLooper();
  EXPECT_EQ(events_.disposed, 1);
  EXPECT_TRUE(events_.disposed_on_main);
  EXPECT_TRUE(events_.ended_subscription);
  EXPECT_EQ(events_.destroyed, 1);
  EXPECT_EQ(log_.Count("illegal state for"), 0u);

  // A second destroy of the same pointer is only logged.
  provider_->DestroyViewModel(vm);
  std::ostringstream digits;
  // The object is gone by now, so vm serves only as a number. std::hex prints no prefix, hence the
  // "0x" in the expected text.
  digits << std::hex << reinterpret_cast<uintptr_t>(vm);
  // "0x" once, then the address's digits, and nothing after them.
  EXPECT_EQ(log_.Count("cannot find view model: 0x" + digits.str()), 1u);
  EXPECT_EQ(log_.Count("cannot find view model: 0x0x"), 0u);
  provider_->DestroyViewModel(nullptr);
  EXPECT_EQ(log_.Count("cannot find view model: nullptr"), 1u);
  RunMainLooper();
  // Neither of the two failed destroys led to another disposal.
  EXPECT_EQ(events_.disposed, 1);
}

TEST_F(ViewModelProviderTest, AnotherHolderKeepsTheDisposedViewModelAlive) {
  ViewModel* vm = provider_->CreateViewModel(7);
  // A second owner: disposal must go ahead regardless, and only the destruction waits for this
  // pointer.
  std::shared_ptr<ViewModel> other = vm->shared_from_this();
  OnViewModelCreate(*vm, LifecycleState::kActive);
  OnViewModelRelease(*vm);
  provider_->DestroyViewModel(vm);
  RunMainLooper();
  EXPECT_EQ(events_.disposed, 1);
  EXPECT_EQ(events_.destroyed, 0);
  other.reset();
  EXPECT_EQ(events_.destroyed, 1);
}

TEST_F(ViewModelProviderTest, UnInitReleasesAtOnceWithoutDisposing) {
  provider_->CreateViewModel(7);
  ViewModel* held = provider_->CreateViewModel(7);
  std::shared_ptr<ViewModel> other = held->shared_from_this();
  provider_->UnInit();
  EXPECT_EQ(provider_->live_count(), 0u);
  // The first view model had no owner but the provider and dies inside UnInit; the second lives
  // until other is reset.
  EXPECT_EQ(events_.destroyed, 1);
  EXPECT_EQ(events_.disposed, 0);
  other.reset();
  EXPECT_EQ(events_.destroyed, 2);
}

TEST_F(ViewModelProviderTest, WithoutAMainLooperTheViewModelIsDisposedAtOnce) {
  ViewModel* vm = provider_->CreateViewModel(7);
  OnViewModelCreate(*vm, LifecycleState::kActive);
  OnViewModelRelease(*vm);
  // With no looper left to take the work, DestroyViewModel must dispose and release before it
  // returns, so nothing is run in between.
  LooperThread::UnInitializeLoopers();
  provider_->DestroyViewModel(vm);
  EXPECT_EQ(events_.disposed, 1);
  EXPECT_EQ(events_.destroyed, 1);
  EXPECT_EQ(log_.Count("illegal state for"), 0u);
}

// ---- As in production: kevda's main looper on a thread of its own, driven
// from host threads.

struct Tick : TypedEvent {};

class TickModel : public TypeModel {
 public:
  using TypeModel::FireEvent;

 protected:
  std::unique_ptr<TypedActionResult> OnInvokeCall(int,
                                                  TypedActionArgs&&) override {
    return nullptr;
  }
};

// Listens to the typed model from its creation until its scope ends.
class TickViewModel : public ViewModel {
 public:
  TickViewModel(TickModel* model, std::atomic<int>* ticks)
      : model_(model), ticks_(ticks) {}

 protected:
  void OnCreate() override {
    // Copied to a local so that the callback captures the counter and not the view model.
    std::atomic<int>* ticks = ticks_;
    // Tied to the view model's scope under event id 1, the id the test fires; there is no explicit
    // unsubscribe.
    model_->Subscribe<Tick>(view_model_scope(), 1,
                            [ticks](const Tick&) { ++*ticks; });
  }
  bool OnHandle(int32_t, TypedActionArgs&&) override { return false; }

 private:
  TickModel* model_;
  std::atomic<int>* ticks_;
};

// Runs `work` on the main looper and waits for it.
template <typename F>
auto OnMain(F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  // The future must be taken before the task is moved into the posted closure.
  auto answer = task.get_future();
  LooperThread::MainLooper()->PostTask(
      FROM_HERE, [task = std::move(task)]() mutable { task(); });
  // Blocks until the work has run, which keeps the caller's by-reference captures valid. Called on
  // the main looper itself it would wait forever.
  return answer.get();
}

TEST(ThreadedViewModelProviderTest, HostsCreateAndReleaseWhileTypedEventsFire) {
  test::LogCaptureForTest log;
  LooperThread::InitializeLoopers(
      "vmpthreads", base::threading::LooperOptions{true, false, false, false,
                                                   false, false, 1});
  std::atomic<int> ticks{0};
  EmptyResourcesProvider resources;
  auto model = std::make_shared<TickModel>();
  std::unique_ptr<BaseViewModelProvider> provider;
  OnMain([&] {
    model->Init();
    BaseViewModelProvider::FactoryMap factories;
    // Runs long after this closure has returned, so it may refer only to the test's own locals,
    // model and ticks.
    factories[7] = [&] {
      return std::make_shared<TickViewModel>(model.get(), &ticks);
    };
    provider = std::make_unique<BaseViewModelProvider>(&resources,
                                                       std::move(factories));
    return 0;
  });

  std::atomic<bool> firing{true};
  std::thread firer([&] {
    while (firing.load()) {
      OnMain([&] {
        model->FireEvent(1, std::make_unique<Tick>());
        return 0;
      });
    }
  });
  std::vector<std::thread> hosts;
  for (int h = 0; h < 2; ++h) {
    hosts.emplace_back([&] {
      for (int round = 0; round < 30; ++round) {
        // Creation and release are separate tasks, so ticks and the other host's work can fall
        // between them. Two hosts with 30 rounds each make 60 view models.
        ViewModel* vm = OnMain([&] {
          ViewModel* made = provider->CreateViewModel(7);
          OnViewModelCreate(*made, LifecycleState::kActive);
          return made;
        });
        OnMain([&] {
          OnViewModelRelease(*vm);
          provider->DestroyViewModel(vm);
          return 0;
        });
      }
    });
  }
  for (std::thread& host : hosts)
    host.join();
  // Cleared only after the hosts are done, so events fire throughout, and before the join, which
  // would otherwise never return.
  firing = false;
  firer.join();
  ASSERT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));

  // Every view model is gone, and its subscription with it.
  const int before = ticks.load();
  // One more tick with no view model left: a surviving subscription would raise the count above
  // before.
  OnMain([&] {
    EXPECT_EQ(provider->live_count(), 0u);
    model->FireEvent(1, std::make_unique<Tick>());
    provider.reset();
    model->UnInit();
    return 0;
  });
  EXPECT_EQ(ticks.load(), before);
  EXPECT_EQ(log.Count("illegal state for"), 0u);
  LooperThread::UnInitializeLoopers();
}

}  // namespace
}  // namespace kevda
