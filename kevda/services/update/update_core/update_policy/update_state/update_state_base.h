// The base of every update state: while current it is a confirmation
// observer of the event manager, it carries the user's answer from state to
// state in the run's payload ("user_confirmation": 0 none, 1 accepted,
// 2 refused) and finishes its work with a result code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/statemachine/state_machine.h"
#include "base/threading/future.h"
#include "base/variant/variant.h"
#include "kevda/services/update/update.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"

namespace UPDATE_CORE {

class UpdateInfo;

enum UserConfirmationType : int32_t {
  kUserConfirmationNone = 0,
  kUserConfirmationAccepted = 1,
  kUserConfirmationRefused = 2,
};

class UpdateStateBase : public base::statemachine::StateMachine::State,
                        public IUpdateConfirmationObserver {
 public:
  UpdateStateBase(unsigned id, const std::string& name);
  ~UpdateStateBase() override;

  void OnInit() override;
  void OnCleanUp(bool force) override;
  void OnUpdateConfirmation(bool accepted) override;
  void NotifyStateStatus() override;

  int32_t user_confirmation() const { return user_confirmation_; }

 protected:
  // Writes the recorded answer into `data` (a map) and finishes the work.
  void FinishUpdateWork(unsigned result,
                        std::shared_ptr<base::variant::Variant> data);
  // Takes the answer that earlier states of the run recorded in `data`.
  void InitUserConfirmationType(std::shared_ptr<base::variant::Variant> data);
  // A promise that decides when the work ends: once it has a value, `then`
  // runs with it in a task on the looper current now, unless this state is
  // gone by then. Nothing runs if the continuation cannot be attached (the
  // base library logs why); the state then never finishes.
  std::shared_ptr<base::threading::Promise<bool>> MakeOutcomePromise(
      std::function<void(bool)> then);

  int32_t user_confirmation_ = kUserConfirmationNone;

 private:
  std::shared_ptr<IUpdateConfirmationObserver> AsObserver();
};

// `fn(state, args...)` for the entry of `state` current now: it runs only
// while the state lives and has not been entered again since, so that an
// answer that comes for an entry left meanwhile is dropped. `counter` is
// the state's count of its entries.
template <typename S, typename F>
auto ForThisEntry(S* state, uint64_t S::*counter, F fn) {
  std::weak_ptr<base::statemachine::StateMachine::State> weak =
      state->weak_from_this();
  const uint64_t entry = state->*counter;
  return [weak, counter, entry, fn = std::move(fn)](auto&&... args) -> void {
    std::shared_ptr<base::statemachine::StateMachine::State> locked =
        weak.lock();
    auto* self = static_cast<S*>(locked.get());
    if (!self || self->*counter != entry)
      return;
    fn(*self, std::forward<decltype(args)>(args)...);
  };
}

// The payload a state's StartWork receives, as update information; empty
// when there is none.
UpdateInfo PayloadInfo(const std::shared_ptr<void>& data);

// The record that announces `info`'s update to the delegate.
Update::UpdateInfo MakeCheckCompleteRecord(const UpdateInfo& info);

}  // namespace UPDATE_CORE
