// A state machine whose states do their work asynchronously and end it with a
// result code; the machine then enters the state registered for (state,
// result) and hands it the data the finished state passed on.
//
//   auto machine = CreateStateMachine("download", this, true);
//   machine->AddTransition(fetch, 0, install);
//   machine->AddTransition(fetch, 1, failed);
//   machine->SetInitialState(fetch);
//   machine->Start(payload);
//
// Each entry of a state goes: delegate WillEnterState, state OnInit, state
// StartWork. A state that calls FinishWork is left with OnCleanUp(false),
// then the delegate hears DidLeaveState and the next state is entered. A
// result without a transition ends the run (the delegate hears DidStop);
// Stop ends it too, cleaning the current state up with OnCleanUp(true).
//
// A machine, its delegate and its states belong to the looper on which the
// machine was created; a state belongs to one machine and is held in a
// shared pointer. Destroying a running machine cleans its current state up
// with OnCleanUp(true) without telling the delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace base::statemachine {

namespace internal {
class MachineCore;
}  // namespace internal

class StateMachine {
 public:
  class State : public std::enable_shared_from_this<State> {
   public:
    State(unsigned id, const std::string& name);
    virtual ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    unsigned id() const { return id_; }
    const std::string& name() const { return name_; }

    // Ends the run while this state is current, as the machine's Stop with
    // no data does; nothing otherwise.
    virtual void Cancel();
    // The state is being entered; StartWork follows.
    virtual void OnInit();
    // The state is left: `force` is false after its own FinishWork and true
    // when the run was stopped while it was current.
    virtual void OnCleanUp(bool force);
    // The state's work, given the data of the run's start or of the state
    // before. It ends, now or later, with FinishWork.
    virtual void StartWork(std::shared_ptr<void>&& data) = 0;

   protected:
    // Ends the work of the current entry of this state. Calls while the
    // state is not current, or after its first FinishWork, are ignored.
    void FinishWork(unsigned result, std::shared_ptr<void> data);

   private:
    friend class internal::MachineCore;

    const unsigned id_;
    const std::string name_;
    std::weak_ptr<internal::MachineCore> machine_;
    uint64_t entry_ = 0;  // the machine's number of this state's last entry
  };

  // Hears the machine's steps; every notification has an empty default.
  class Delegate {
   public:
    virtual ~Delegate();
    // Before each entry, the initial state's included; `data` is what the
    // state's StartWork will get.
    virtual void WillEnterState(std::shared_ptr<State> state,
                                std::shared_ptr<void> data);
    // After a finished state was cleaned up; `data` is what it finished with.
    virtual void DidLeaveState(std::shared_ptr<State> state,
                               std::shared_ptr<void> data);
    // The run ended: by Stop (`state` was current, null if none; `data` is
    // Stop's) or by a result without a transition (`state` gave it, `data`
    // is what it finished with).
    virtual void DidStop(std::shared_ptr<State> state,
                         std::shared_ptr<void> data);
  };

  virtual ~StateMachine();

  // Registers the state entered when `from` finishes with `result`; a later
  // registration of the same pair replaces it.
  virtual void AddTransition(std::shared_ptr<State> from,
                             unsigned result,
                             std::shared_ptr<State> to) = 0;
  virtual void SetInitialState(std::shared_ptr<State> state) = 0;
  // Begins a run in the initial state, which gets `data`. False when a run
  // is going on or there is no initial state.
  virtual bool Start(std::shared_ptr<void> data) = 0;
  // True from Start until the run ends.
  virtual bool IsRunning() const = 0;
  // Ends the run, if any.
  virtual void Stop(std::shared_ptr<void> data) = 0;
};

// `delegate` may be null and must outlive the machine. With
// `post_transitions`, a finished state is left and the next one entered in a
// task of its own on the machine's looper, so a state that finishes inside
// its StartWork does not run the next state's work inside its own; without
// it (or on a thread without a looper), FinishWork makes the transition
// before it returns.
std::unique_ptr<StateMachine> CreateStateMachine(
    const std::string& name,
    StateMachine::Delegate* delegate,
    bool post_transitions);

}  // namespace base::statemachine
