// The user tones holder: what login notifications and view models make it
// fetch, which results change the tone, and what happens while the
// agent-detail model or its fetch is not there.
#include "quenmark/platform/desktop/user_tones.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/type_model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/user_tones_for_test.h"

namespace tv {
namespace {

// Needed for its type and address: the tests' fetchers take the model pointer but invoke nothing
// on it, so the call can answer null.
class TestAgentDetailModel : public kevda::TypeModel {
 protected:
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int,
      kevda::TypedActionArgs&&) override {
    return nullptr;
  }
};

// One recorded call of the fetcher. Nothing answers it by itself: a test calls `done` when and in
// the order it wants, or not at all.
struct Fetch {
  kevda::TypeModel* model = nullptr;
  std::string agent_id;
  std::function<void(UserTones::Tone)> done;
  std::shared_ptr<base::CancellationToken> token;
};

// The platform configuration store's listeners by name, a later one with
// the same name replacing the earlier.
struct FakeStore {
  std::map<std::string, UserTones::LoginListener> listeners;
  // Counts a subscription that replaces a listener of the same name too, which the size of the map
  // would hide.
  int subscriptions = 0;

  void Notify(int status) {
    for (auto& [name, listener] : listeners)
      listener(status, "user");
  }
};

// Runs its cases over a bound and initialised runtime, with a subscriber that fills store_ and a
// fetcher that fills fetches_. Both lambdas capture the fixture while the slots are process-wide,
// so TearDown has to empty the slots before the fixture goes.
class UserTonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide holder an earlier case made is subscribed already and
    // points at that case's runtime.
    UserTonesTestPeer::ResetInstance();
    ASSERT_TRUE(bindings_.BindTypeModel(
        tv::test::StandInTypeModel<TestAgentDetailModel>("kAgentDetail")));
    runtime_.Init("");
    UserTones::SetLoginSubscriber(
        [this](std::string_view name, UserTones::LoginListener listener) {
          ++store_.subscriptions;
          store_.listeners[std::string(name)] = std::move(listener);
        });
    UserTones::SetToneFetcher(
        [this](kevda::TypeModel* model, const std::string& agent_id,
               std::function<void(UserTones::Tone)> done,
               std::shared_ptr<base::CancellationToken> token) {
          fetches_.push_back(Fetch{model, agent_id, std::move(done), token});
        });
  }

  void TearDown() override {
    UserTones::SetLoginSubscriber(nullptr);
    UserTones::SetToneFetcher(nullptr);
    // An instance made by the case points at runtime_, so it is ended while that member still
    // exists.
    UserTonesTestPeer::ResetInstance();
  }

  // Uses the same provider lookup as RequestTonesInfo, so a case can compare the pointer the
  // fetcher was given.
  kevda::TypeModel* AgentModel() {
    return dynamic_cast<kevda::TypeModel*>(
        runtime_.GetTypeModelProvider()->ModelOf("kAgentDetail"));
  }

  kevda::test::LogCaptureForTest log_;
  ModelBindings bindings_;
  // Declared after bindings_, whose address it takes, and therefore destroyed before it.
  AppModuleRuntime runtime_{&bindings_};
  FakeStore store_;
  std::vector<Fetch> fetches_;
};

TEST_F(UserTonesTest, LoginStatusesSetTheFlagAndFetchOnSignIn) {
  struct Case {
    int status;
    bool logged_in_before;
    bool logged_in_after;
    size_t fetches;
  };
  // The second row shows that a repeated sign-in fetches again. Status 3 and the unknown 0 and 42
  // leave the flag as they found it, whichever way it stood.
  const Case cases[] = {
      {1, false, true, 1},  {1, true, true, 1},    {2, true, false, 0},
      {2, false, false, 0}, {3, true, true, 0},    {3, false, false, 0},
      {0, true, true, 0},   {42, false, false, 0},
  };
  for (const Case& c : cases) {
    UserTones tones(&runtime_);
    tones.Prepare();
    tones.SetAgentId("agent-1");
    tones.SetTone("kept", 5);
    if (c.logged_in_before)
      tones.OnLoginStatus(1);
    // The preparing sign-in fetches as well, since the agent is already set; cleared, the list
    // counts just what the status under test starts.
    fetches_.clear();
    // Every turn's holder subscribes under the same name, so this entry is the current holder's
    // listener and not that of an earlier turn's, which is gone.
    store_.listeners.at(UserTones::kLoginListenerName)(c.status, "user");
    EXPECT_EQ(tones.logged_in(), c.logged_in_after) << c.status;
    ASSERT_EQ(fetches_.size(), c.fetches) << c.status;
    if (c.fetches) {
      EXPECT_EQ(fetches_[0].agent_id, "agent-1");
      EXPECT_EQ(fetches_[0].model, AgentModel());
    }
    // No status touches the tone by itself.
    EXPECT_EQ(tones.GetTone().tone_id, "kept") << c.status;
    EXPECT_EQ(tones.GetTone().source, 5) << c.status;
  }
}

TEST_F(UserTonesTest, SignInBeforeAnyAgentFetchesOnceTheAgentIsKnown) {
  UserTones tones(&runtime_);
  tones.Prepare();
  store_.Notify(1);
  EXPECT_TRUE(tones.logged_in());
  // Without an agent id RequestTonesInfo returns before it looks for the model. The flag is set
  // all the same, and that is how a page learns later that it has to ask.
  EXPECT_TRUE(fetches_.empty());

  // What a call page does once it knows the agent.
  tones.SetAgentId("agent-7");
  if (tones.logged_in())
    tones.RequestTonesInfo();
  ASSERT_EQ(fetches_.size(), 1u);
  EXPECT_EQ(fetches_[0].agent_id, "agent-7");
}

TEST_F(UserTonesTest, ResultsOverwriteInArrivalOrderUnlessToneless) {
  UserTones tones(&runtime_);
  tones.Prepare();
  tones.SetAgentId("agent-1");
  tones.SetTone("chosen-by-user", 2);
  tones.RequestTonesInfo();
  tones.RequestTonesInfo();
  tones.RequestTonesInfo();
  ASSERT_EQ(fetches_.size(), 3u);

  fetches_[0].done({"", 9});  // a failed fetch or no tone: kept
  EXPECT_EQ(tones.GetTone().tone_id, "chosen-by-user");
  // The source 9 that came with the empty id is dropped along with it.
  EXPECT_EQ(tones.GetTone().source, 2);
  // Answered out of order on purpose: the holder keeps no sequence number, so "third" is stored
  // and then replaced by the answer to an older request.
  fetches_[2].done({"third", 3});
  fetches_[1].done({"second", 1});  // arrives last, wins
  EXPECT_EQ(tones.GetTone().tone_id, "second");
  EXPECT_EQ(tones.GetTone().source, 1);
}

TEST_F(UserTonesTest, NothingIsFetchedWithoutModelOrFetch) {
  // The runtime's rows with nothing bound: the model is missing.
  ModelBindings empty;
  AppModuleRuntime bare(&empty);
  bare.Init("");
  UserTones unbuilt(&bare);
  unbuilt.Prepare();
  unbuilt.SetAgentId("agent-1");
  unbuilt.RequestTonesInfo();
  EXPECT_TRUE(fetches_.empty());
  // This line comes from the provider; RequestTonesInfo adds none of its own when the model is
  // null.
  EXPECT_EQ(log_.Count("type model not built yet: kAgentDetail"), 1u);

  // A runtime that is not initialised.
  AppModuleRuntime stopped(&bindings_);
  UserTones no_runtime(&stopped);
  no_runtime.Prepare();
  no_runtime.SetAgentId("agent-1");
  no_runtime.RequestTonesInfo();
  // bindings_ does hold the model, so the missing Init alone keeps this fetch from starting.
  EXPECT_TRUE(fetches_.empty());

  // The model is there but nobody can start its fetch yet.
  UserTones::SetToneFetcher(nullptr);
  UserTones no_fetch(&runtime_);
  no_fetch.Prepare();
  no_fetch.SetAgentId("agent-1");
  no_fetch.RequestTonesInfo();
  // The fetcher is looked up after the model, so the two holders above returned before this
  // message and the one count is from no_fetch.
  EXPECT_EQ(log_.Count("[user tones] agent detail cannot be fetched yet"), 1u);
}

TEST_F(UserTonesTest, PreparesAndSubscribesOnce) {
  UserTones tones(&runtime_);
  tones.Prepare();
  tones.Prepare();
  EXPECT_EQ(store_.subscriptions, 1);

  // Prepared before the store is there: subscribed once it is.
  UserTones::SetLoginSubscriber(nullptr);
  // Made and prepared while the slot is empty: SubscribeOnce returns without setting subscribed_,
  // which leaves the holder free to subscribe later. The count of 1 below is still that of
  // `tones`.
  UserTones* instance = UserTones::GetInstance();
  EXPECT_EQ(UserTones::GetInstance(), instance);
  EXPECT_EQ(store_.subscriptions, 1);
  // Installing a subscriber reaches the waiting instance and takes the count from 1 to 2.
  UserTones::SetLoginSubscriber(
      [this](std::string_view name, UserTones::LoginListener listener) {
        ++store_.subscriptions;
        store_.listeners[std::string(name)] = std::move(listener);
      });
  // A further installation finds subscribed_ set and subscribes nothing, so the count stays at 2.
  UserTones::SetLoginSubscriber(
      [this](std::string_view, UserTones::LoginListener) {
        ++store_.subscriptions;
      });
  EXPECT_EQ(store_.subscriptions, 2);
  EXPECT_EQ(UserTones::GetInstance(), instance);
}

TEST_F(UserTonesTest, AHolderThatIsGoneTakesNoResult) {
  auto tones = std::make_unique<UserTones>(&runtime_);
  tones->Prepare();
  tones->SetAgentId("agent-1");
  tones->RequestTonesInfo();
  ASSERT_EQ(fetches_.size(), 1u);
  // Ending the holder ends its scope, which cancels the job and with it the token. The record in
  // fetches_ still owns the token and the callback, so both can be used afterwards.
  tones.reset();
  EXPECT_TRUE(fetches_[0].token->IsCancelled());
  fetches_[0].done({"late", 1});  // dropped, no use of the holder
  store_.Notify(1);               // its listener is inert
}

TEST_F(UserTonesTest, ReadersWritersAndNotificationsOnSeveralThreads) {
  UserTones tones(&runtime_);
  tones.Prepare();
  // Without a fetcher the first thread is the tone's one writer, which the checks on its value
  // rely on.
  UserTones::SetToneFetcher(nullptr);  // fetches are not the point here
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i)
      tones.SetTone("t" + std::to_string(i), i);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      UserTones::Tone tone = tones.GetTone();
      // The writer pairs "t" plus i with source i, so "t7" next to 8 would mean a half-finished
      // write was seen. The empty id from before the first write carries no such pair.
      if (!tone.tone_id.empty()) {
        EXPECT_EQ(tone.tone_id, "t" + std::to_string(tone.source));
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i)
      tones.SetAgentId(i % 2 ? "agent-a" : "agent-b");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i)
      tones.OnLoginStatus(i % 2 ? 1 : 2);
  });
  for (std::thread& thread : threads)
    thread.join();
  // The writer's last turn is i = 499, and no other thread stores a tone.
  EXPECT_EQ(tones.GetTone().tone_id, "t499");
}

// As in production: the sign-in arrives on the host's thread, and the fetch
// runs where the models live.
TEST(UserTonesThreadTest, ASignInFromTheHostFetchesOnTheMainLooper) {
  kevda::test::LogCaptureForTest log;
  test::ScopedMainLooper main;
  ModelBindings bindings;
  ASSERT_TRUE(bindings.BindTypeModel(
      tv::test::StandInTypeModel<TestAgentDetailModel>("kAgentDetail")));
  AppModuleRuntime runtime(&bindings);
  // The runtime is started, and further down stopped, on the looper where the models live. Both
  // calls wait, so the locals they capture by reference stay valid.
  RunOnMainLooperAndWait(FROM_HERE, [&] { runtime.Init(""); });
  UserTones::LoginListener listener;
  UserTones::SetLoginSubscriber(
      [&](std::string_view, UserTones::LoginListener given) {
        listener = std::move(given);
      });
  // Atomic because the main looper raises it while the test's thread reads it.
  std::atomic<int> fetched_on_main{0};
  UserTones::SetToneFetcher([&](kevda::TypeModel* model, const std::string&,
                                std::function<void(UserTones::Tone)>,
                                std::shared_ptr<base::CancellationToken>) {
    if (model && base::IsInMainThread())
      ++fetched_on_main;
  });
  {
    // Scoped so that the holder is gone before the runtime it points at is stopped.
    UserTones tones(&runtime);
    tones.Prepare();
    tones.SetAgentId("agent-1");
    ASSERT_TRUE(listener);
    listener(1, "user");
    // The listener merely posts the request, so the looper has to work it off before the count is
    // read. The holder must still exist then, or the posted task would find its weak pointer
    // expired and fetch nothing.
    ASSERT_TRUE(test::ScopedMainLooper::Drain());
    EXPECT_EQ(fetched_on_main.load(), 1);
    // Both logged early exits of RequestTonesInfo, no type models and no fetcher, end in these
    // words, so a count of zero rules out either.
    EXPECT_EQ(log.Count("tone not fetched"), 0u);
  }
  RunOnMainLooperAndWait(FROM_HERE, [&] { runtime.UnInit(); });
  // The slots outlast this case, while the lambdas in them refer to its locals.
  UserTones::SetLoginSubscriber(nullptr);
  UserTones::SetToneFetcher(nullptr);
}

}  // namespace
}  // namespace tv
