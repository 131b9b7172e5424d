/*
 * Runs states one after another, choosing each next one by the finished state and its result code.
 * The public machine object is a thin owner of a shared core, and states reach that core through a
 * weak pointer. Start calls Enter, a state's FinishWork goes through Finish to Leave, and Leave
 * either enters the next state or ends the run. Outside code is called at nearly every step and
 * may stop, restart or destroy the machine, so the core checks its run and entry counters after
 * such calls before going on. There is no locking: all of it belongs on one looper.
 */
#include "base/statemachine/state_machine.h"

#include <map>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace base::statemachine {

using State = StateMachine::State;

namespace internal {

// The machine's state, shared with the tasks of posted transitions and kept
// alive by every step while it calls out, so that a delegate or state may
// stop or destroy the machine from inside a notification.
class MachineCore : public std::enable_shared_from_this<MachineCore> {
 public:
  // The member looper_ is declared before post_transitions_ and so is set first; without a looper,
  // posting is turned off and Finish makes transitions directly.
  MachineCore(std::string name,
              StateMachine::Delegate* delegate,
              std::shared_ptr<threading::Looper> looper,
              bool post_transitions)
      : name_(std::move(name)),
        delegate_(delegate),
        looper_(std::move(looper)),
        post_transitions_(post_transitions && looper_) {}

  void AddTransition(std::shared_ptr<State> from,
                     unsigned result,
                     std::shared_ptr<State> to) {
    if (!from || !to) {
      KLOG(1) << name_ << ": transition with a null state ignored";
      return;
    }
    // Built before `from` is moved into the value, which would leave the pointer null.
    const Key key{from.get(), result};
    transitions_[key] = Transition{std::move(from), std::move(to)};
  }

  void SetInitialState(std::shared_ptr<State> state) {
    if (!state) {
      KLOG(1) << name_ << ": null initial state";
    }
    // A null is stored too, replacing an earlier state, so that a later Start returns false.
    initial_ = std::move(state);
  }

  bool Start(std::shared_ptr<void> data) {
    if (running_) {
      KLOG(1) << name_ << ": Start while running";
      return false;
    }
    if (!initial_) {
      KLOG(1) << name_ << ": Start without an initial state";
      return false;
    }
    running_ = true;
    // Changes the number that steps of an earlier run saved, so one still on the call stack
    // notices that its run is over.
    ++run_;
    Enter(initial_, std::move(data));
    return true;
  }

  bool IsRunning() const { return running_; }

  bool IsCurrent(const State* state, uint64_t entry) const {
    return IsCurrentEntry(entry) && current_.get() == state;
  }

  void Stop(std::shared_ptr<void> data) {
    if (!running_)
      return;
    // OnCleanUp or DidStop may destroy the owner, which drops its reference to this core.
    auto self = shared_from_this();
    // Both fields are cleared before calling out, so a nested Stop returns at once and a late
    // FinishWork finds no current state. The state is null when Stop comes between two states, for
    // example from WillEnterState.
    running_ = false;
    std::shared_ptr<State> state = std::move(current_);
    current_ = nullptr;
    if (state)
      state->OnCleanUp(true);
    if (delegate_)
      delegate_->DidStop(std::move(state), std::move(data));
  }

  // The machine's owner let go: end a run without telling the delegate, which
  // may be going away itself.
  void Detach() {
    // Cleared first, so that neither the clean-up below nor a step still on the stack reaches the
    // delegate.
    delegate_ = nullptr;
    if (running_) {
      running_ = false;
      std::shared_ptr<State> state = std::move(current_);
      current_ = nullptr;
      if (state)
        state->OnCleanUp(true);
    }
    transitions_.clear();
    initial_.reset();
  }

  void Finish(State* state,
              uint64_t entry,
              unsigned result,
              std::shared_ptr<void> data) {
    // The entry number matters besides the pointer: a state left as entry 1 and entered again as
    // entry 3 is the same object but a different piece of work.
    if (!running_ || current_.get() != state || entry_ != entry) {
      KLOG(4) << name_ << ": finish of " << state->name()
              << " ignored, it is not current";
      return;
    }
    if (finishing_) {
      KLOG(1) << name_ << ": " << state->name() << " finished twice";
      return;
    }
    // Set until the next Enter, because a posted transition leaves the state current for a while
    // and a second finish would otherwise queue another one.
    finishing_ = true;
    if (post_transitions_) {
      // The weak pointer lets the machine go away while the task waits. The entry number travels
      // along, so that Leave can drop the task if the run was stopped or restarted meanwhile.
      looper_->PostTask(FROM_HERE, [weak = weak_from_this(), entry, result,
                                    data = std::move(data)]() mutable {
        if (auto core = weak.lock())
          core->Leave(entry, result, std::move(data));
      });
    } else {
      Leave(entry, result, std::move(data));
    }
  }

 private:
  using Key = std::pair<const State*, unsigned>;
  struct Transition {
    std::shared_ptr<State> from;  // held so that the key stays valid
    std::shared_ptr<State> to;
  };

  // Entry numbers are not reset between runs, so a number from an earlier run cannot match a later
  // entry.
  bool IsCurrentEntry(uint64_t entry) const {
    return running_ && current_ && entry_ == entry;
  }

  void Enter(std::shared_ptr<State> state, std::shared_ptr<void> data) {
    auto self = shared_from_this();
    // Checking running_ alone would miss a delegate that stops the machine and starts it again:
    // running_ is true once more, but run_ has moved on.
    const uint64_t run = run_;
    if (delegate_)
      delegate_->WillEnterState(state, data);
    if (!running_ || run_ != run)
      return;
    // Numbered only after the delegate agreed by leaving the run alone; until here no state is
    // current, and a stop reports a null one.
    const uint64_t entry = ++entry_;
    current_ = state;
    finishing_ = false;
    // Weak, because the core holds its states strongly and a strong pointer back would form a
    // cycle.
    state->machine_ = weak_from_this();
    state->entry_ = entry;
    state->OnInit();
    // OnInit may have stopped the run or, with direct transitions, finished the state already; its
    // work must not start then.
    if (!IsCurrentEntry(entry))
      return;
    // `state` stays held until its work returns, whatever that work does to
    // the machine.
    state->StartWork(std::move(data));
  }

  void Leave(uint64_t entry, unsigned result, std::shared_ptr<void> data) {
    if (!IsCurrentEntry(entry))
      return;  // stopped since
    auto self = shared_from_this();
    const uint64_t run = run_;
    // Taken out before the calls below, so during them a finish or Cancel of this state does
    // nothing, while `left` keeps it alive.
    std::shared_ptr<State> left = std::move(current_);
    current_ = nullptr;
    left->OnCleanUp(false);
    if (!running_ || run_ != run)
      return;
    if (delegate_)
      delegate_->DidLeaveState(left, data);
    if (!running_ || run_ != run)
      return;
    // With only (a, 0) to b registered, a finishing with 0 enters b, and a finishing with 1 ends
    // the run.
    auto it = transitions_.find(Key{left.get(), result});
    if (it == transitions_.end()) {
      KLOG(5) << name_ << ": " << left->name() << " finished with " << result
              << ", no transition: the run ends";
      // Cleared before DidStop, so that the delegate can start a new run from inside it.
      running_ = false;
      if (delegate_)
        delegate_->DidStop(std::move(left), std::move(data));
      return;
    }
    // A copy of the pointer, since a delegate called from Enter may destroy the machine and so
    // clear the map.
    std::shared_ptr<State> next = it->second.to;
    Enter(std::move(next), std::move(data));
  }

  const std::string name_;
  StateMachine::Delegate* delegate_;
  const std::shared_ptr<threading::Looper> looper_;
  const bool post_transitions_;
  std::map<Key, Transition> transitions_;
  std::shared_ptr<State> initial_;

  bool running_ = false;
  uint64_t run_ = 0;    // counts runs, so a step can tell its run has ended
  uint64_t entry_ = 0;  // counts entries, so a stale FinishWork is told apart
  std::shared_ptr<State> current_;  // entered and not yet cleaned up
  bool finishing_ = false;  // current_ has finished; its transition pending
};

}  // namespace internal

namespace {

class StateMachineImpl final : public StateMachine {
 public:
  explicit StateMachineImpl(std::shared_ptr<internal::MachineCore> core)
      : core_(std::move(core)) {}
  // Releasing core_ alone would not end the run, as a step on the stack may still hold the core;
  // Detach makes that step stop at its next check.
  ~StateMachineImpl() override { core_->Detach(); }

  void AddTransition(std::shared_ptr<State> from,
                     unsigned result,
                     std::shared_ptr<State> to) override {
    core_->AddTransition(std::move(from), result, std::move(to));
  }
  void SetInitialState(std::shared_ptr<State> state) override {
    core_->SetInitialState(std::move(state));
  }
  bool Start(std::shared_ptr<void> data) override {
    return core_->Start(std::move(data));
  }
  bool IsRunning() const override { return core_->IsRunning(); }
  void Stop(std::shared_ptr<void> data) override {
    core_->Stop(std::move(data));
  }

 private:
  std::shared_ptr<internal::MachineCore> core_;
};

}  // namespace

State::State(unsigned id, const std::string& name) : id_(id), name_(name) {}

State::~State() = default;

// Goes through the entry check, so cancelling a state that waits its turn or was already left does
// not end a run that is in another state.
void State::Cancel() {
  auto machine = machine_.lock();
  if (machine && machine->IsCurrent(this, entry_))
    machine->Stop(nullptr);
}

void State::OnInit() {}
void State::OnCleanUp(bool) {}

void State::FinishWork(unsigned result, std::shared_ptr<void> data) {
  auto machine = machine_.lock();
  if (!machine) {
    KLOG(4) << "finish of " << name_ << " ignored, it has no machine";
    return;
  }
  // Held until FinishWork returns: a transition made inside may otherwise
  // release the last reference to this state while it runs.
  auto self = weak_from_this().lock();
  machine->Finish(this, entry_, result, std::move(data));
}

StateMachine::Delegate::~Delegate() = default;
void StateMachine::Delegate::WillEnterState(std::shared_ptr<State>,
                                            std::shared_ptr<void>) {}
void StateMachine::Delegate::DidLeaveState(std::shared_ptr<State>,
                                           std::shared_ptr<void>) {}
void StateMachine::Delegate::DidStop(std::shared_ptr<State>,
                                     std::shared_ptr<void>) {}

StateMachine::~StateMachine() = default;

std::unique_ptr<StateMachine> CreateStateMachine(
    const std::string& name,
    StateMachine::Delegate* delegate,
    bool post_transitions) {
  // Must be owned by a shared_ptr, as the core takes shared and weak pointers to itself. The
  // looper is that of the calling thread, fixed here for the machine's life.
  auto core = std::make_shared<internal::MachineCore>(
      name, delegate, threading::LooperThread::CurrentLooper(),
      post_transitions);
  return std::make_unique<StateMachineImpl>(std::move(core));
}

}  // namespace base::statemachine
