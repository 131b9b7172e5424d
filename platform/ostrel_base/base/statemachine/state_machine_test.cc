#include "base/statemachine/state_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::statemachine {
namespace {

using threading::Looper;
using threading::LooperThread;
using threading::test::RunLooperUntilIdle;
using Events = std::vector<std::string>;

std::string Describe(const std::shared_ptr<void>& data) {
  return data ? std::to_string(*std::static_pointer_cast<int>(data)) : "-";
}

std::shared_ptr<void> Data(int value) {
  return std::make_shared<int>(value);
}

// A state that records its calls in a shared event list and runs what the
// test gives it as its work.
class TestState : public StateMachine::State {
 public:
  using Work =
      std::function<void(TestState& state, std::shared_ptr<void> data)>;

  TestState(unsigned id, const std::string& name, Events* events)
      : State(id, name), events_(events) {}

  void OnInit() override { events_->push_back("init:" + name()); }
  void OnCleanUp(bool force) override {
    events_->push_back("cleanup:" + name() + (force ? ":force" : ""));
  }
  void StartWork(std::shared_ptr<void>&& data) override {
    events_->push_back("start:" + name() + "(" + Describe(data) + ")");
    if (work)
      work(*this, std::move(data));
  }

  void Finish(unsigned result, std::shared_ptr<void> data) {
    FinishWork(result, std::move(data));
  }

  Work work;

 private:
  Events* events_;
};

class Recorder : public StateMachine::Delegate {
 public:
  explicit Recorder(Events* events) : events_(events) {}

  void WillEnterState(std::shared_ptr<StateMachine::State> state,
                      std::shared_ptr<void> data) override {
    events_->push_back("will:" + state->name() + "(" + Describe(data) + ")");
    if (on_will_enter)
      on_will_enter(*state);
  }
  void DidLeaveState(std::shared_ptr<StateMachine::State> state,
                     std::shared_ptr<void> data) override {
    events_->push_back("left:" + state->name() + "(" + Describe(data) + ")");
  }
  void DidStop(std::shared_ptr<StateMachine::State> state,
               std::shared_ptr<void> data) override {
    events_->push_back("stop:" + (state ? state->name() : std::string("-")) +
                       "(" + Describe(data) + ")");
  }

  std::function<void(StateMachine::State&)> on_will_enter;

 private:
  Events* events_;
};

// The machine lives on a looper bound to the test thread, so posted
// transitions run when the test runs that looper.
class StateMachineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    looper_ = LooperThread::CreateOnCurrentThread("machine");
    machine_ = CreateStateMachine("test", &recorder_, GetParam());
    a_ = std::make_shared<TestState>(1, "a", &events_);
    b_ = std::make_shared<TestState>(2, "b", &events_);
    c_ = std::make_shared<TestState>(3, "c", &events_);
  }
  void TearDown() override {
    machine_.reset();
    looper_->Quit();
  }

  // Lets posted transitions happen; nothing to do for direct ones.
  void Settle() { ASSERT_TRUE(RunLooperUntilIdle(looper_, 10000)); }

  Events TakeEvents() { return std::exchange(events_, {}); }

  Events events_;
  Recorder recorder_{&events_};
  std::shared_ptr<Looper> looper_;
  std::unique_ptr<StateMachine> machine_;
  std::shared_ptr<TestState> a_, b_, c_;
};

TEST_P(StateMachineTest, RunFollowsTheTransitionsAndPassesTheData) {
  machine_->AddTransition(a_, 0, b_);
  machine_->AddTransition(a_, 1, c_);
  machine_->AddTransition(b_, 0, c_);
  machine_->SetInitialState(a_);
  // `a` finishes inside its work, `b` later.
  a_->work = [](TestState& s, std::shared_ptr<void>) { s.Finish(1, Data(2)); };
  ASSERT_TRUE(machine_->Start(Data(1)));
  EXPECT_TRUE(machine_->IsRunning());
  Settle();
  EXPECT_EQ(TakeEvents(),
            (Events{"will:a(1)", "init:a", "start:a(1)", "cleanup:a",
                    "left:a(2)", "will:c(2)", "init:c", "start:c(2)"}));
  EXPECT_TRUE(machine_->IsRunning());

  // `c` has no transition for 5: the run ends and can start again.
  c_->Finish(5, Data(3));
  Settle();
  EXPECT_EQ(TakeEvents(), (Events{"cleanup:c", "left:c(3)", "stop:c(3)"}));
  EXPECT_FALSE(machine_->IsRunning());

  a_->work = nullptr;
  ASSERT_TRUE(machine_->Start(Data(4)));
  a_->Finish(0, Data(5));
  b_->Finish(0, Data(6));  // not current yet when transitions are posted
  Settle();
  b_->Finish(0, Data(7));
  Settle();
  const Events posted = {"will:a(4)", "init:a",    "start:a(4)", "cleanup:a",
                         "left:a(5)", "will:b(5)", "init:b",     "start:b(5)",
                         "cleanup:b", "left:b(7)", "will:c(7)",  "init:c",
                         "start:c(7)"};
  const Events direct = {"will:a(4)", "init:a",    "start:a(4)", "cleanup:a",
                         "left:a(5)", "will:b(5)", "init:b",     "start:b(5)",
                         "cleanup:b", "left:b(6)", "will:c(6)",  "init:c",
                         "start:c(6)"};
  EXPECT_EQ(TakeEvents(), GetParam() ? posted : direct);
}

TEST_P(StateMachineTest, StopCleansTheCurrentStateUpWithForce) {
  machine_->AddTransition(a_, 0, b_);
  machine_->SetInitialState(a_);
  ASSERT_TRUE(machine_->Start(Data(1)));
  TakeEvents();
  // Finished but not yet left when transitions are posted: Stop wins.
  a_->Finish(0, Data(2));
  machine_->Stop(Data(9));
  Settle();
  const Events stopped = {"cleanup:a:force", "stop:a(9)"};
  const Events left_then_stopped = {
      "cleanup:a",  "left:a(2)",       "will:b(2)", "init:b",
      "start:b(2)", "cleanup:b:force", "stop:b(9)"};
  EXPECT_EQ(TakeEvents(), GetParam() ? stopped : left_then_stopped);
  EXPECT_FALSE(machine_->IsRunning());

  // A stopped machine ignores late finishes and further stops.
  a_->Finish(0, nullptr);
  b_->Finish(0, nullptr);
  machine_->Stop(nullptr);
  Settle();
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_P(StateMachineTest, ReenteredStatesStartFreshAndStaleFinishesAreIgnored) {
  machine_->AddTransition(a_, 0, b_);
  machine_->AddTransition(b_, 1, a_);
  machine_->SetInitialState(a_);
  ASSERT_TRUE(machine_->Start(nullptr));
  a_->Finish(0, nullptr);
  a_->Finish(0, nullptr);  // twice: ignored
  Settle();
  b_->Finish(1, Data(1));
  Settle();
  TakeEvents();
  // `a` is current again; a finish of `b`, left before, does nothing.
  b_->Finish(1, nullptr);
  Settle();
  EXPECT_TRUE(TakeEvents().empty());
  a_->Finish(0, Data(2));
  Settle();
  EXPECT_EQ(TakeEvents(), (Events{"cleanup:a", "left:a(2)", "will:b(2)",
                                  "init:b", "start:b(2)"}));
}

TEST_P(StateMachineTest, StartIsRefusedWithoutInitialStateOrWhileRunning) {
  EXPECT_FALSE(machine_->Start(nullptr));
  EXPECT_FALSE(machine_->IsRunning());
  machine_->SetInitialState(a_);
  EXPECT_TRUE(machine_->Start(nullptr));
  EXPECT_FALSE(machine_->Start(nullptr));
  EXPECT_EQ(TakeEvents(), (Events{"will:a(-)", "init:a", "start:a(-)"}));
}

TEST_P(StateMachineTest, CancelEndsTheRunFromTheCurrentStateOnly) {
  machine_->AddTransition(a_, 0, b_);
  machine_->SetInitialState(a_);
  ASSERT_TRUE(machine_->Start(nullptr));
  b_->Cancel();  // not current: nothing
  EXPECT_TRUE(machine_->IsRunning());
  TakeEvents();
  a_->Cancel();
  EXPECT_FALSE(machine_->IsRunning());
  EXPECT_EQ(TakeEvents(), (Events{"cleanup:a:force", "stop:a(-)"}));
}

// The owner may stop or destroy the machine from inside any notification;
// the machine then calls nothing more, except the forced clean-up of the
// current state when it is destroyed while running.
TEST_P(StateMachineTest, OwnerMayEndTheMachineFromInsideItsCalls) {
  struct Case {
    const char* name;
    bool destroy;        // else Stop
    bool in_will_enter;  // else inside `b`'s work
    Events want;
  };
  const Case cases[] = {
      {"stop in WillEnterState",
       false,
       true,
       {"cleanup:a", "left:a(-)", "will:b(-)", "stop:-(-)"}},
      {"destroy in WillEnterState",
       true,
       true,
       {"cleanup:a", "left:a(-)", "will:b(-)"}},
      {"stop in StartWork",
       false,
       false,
       {"cleanup:a", "left:a(-)", "will:b(-)", "init:b", "start:b(-)",
        "cleanup:b:force", "stop:b(-)"}},
      {"destroy in StartWork",
       true,
       false,
       {"cleanup:a", "left:a(-)", "will:b(-)", "init:b", "start:b(-)",
        "cleanup:b:force"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = CreateStateMachine("test", &recorder_, GetParam());
    machine_->AddTransition(a_, 0, b_);
    machine_->AddTransition(b_, 0, c_);
    machine_->SetInitialState(a_);
    auto end = [&] {
      if (c.destroy) {
        machine_.reset();
        // The states may be held by nobody else once the machine is gone.
        a_.reset();
        b_.reset();
      } else {
        machine_->Stop(nullptr);
      }
    };
    recorder_.on_will_enter = [&](StateMachine::State& state) {
      if (c.in_will_enter && state.name() == "b")
        end();
    };
    b_->work = [&](TestState& state, std::shared_ptr<void>) {
      if (c.in_will_enter)
        return;
      end();
      // Still alive and allowed to finish; the finish is ignored.
      state.Finish(0, nullptr);
    };
    ASSERT_TRUE(machine_->Start(nullptr));
    TakeEvents();
    a_->Finish(0, nullptr);
    Settle();
    EXPECT_EQ(TakeEvents(), c.want);
    recorder_.on_will_enter = nullptr;
    a_ = std::make_shared<TestState>(1, "a", &events_);
    b_ = std::make_shared<TestState>(2, "b", &events_);
  }
}

INSTANTIATE_TEST_SUITE_P(Transitions,
                         StateMachineTest,
                         ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Posted" : "Direct";
                         });

}  // namespace
}  // namespace base::statemachine
