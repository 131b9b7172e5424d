// An update policy turns one check answer into a run of update states: it
// owns one state machine built from the transition rows of its policy,
// keeps the code of the state last entered and decides whether a later
// answer replaces it. Main looper only.
#pragma once

#include <cstdint>
#include <memory>

#include "base/statemachine/state_machine.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state_ids.h"

namespace UPDATE_CORE {

class UpdatePolicy : public base::statemachine::StateMachine::Delegate {
 public:
  using State = base::statemachine::StateMachine::State;

  explicit UpdatePolicy(const UpdateInfo& info);
  ~UpdatePolicy() override;
  UpdatePolicy(const UpdatePolicy&) = delete;
  UpdatePolicy& operator=(const UpdatePolicy&) = delete;

  void WillEnterState(std::shared_ptr<State> state,
                      std::shared_ptr<void> data) override;
  void DidLeaveState(std::shared_ptr<State> state,
                     std::shared_ptr<void> data) override;
  void DidStop(std::shared_ptr<State> state,
               std::shared_ptr<void> data) override;

  virtual bool Start();
  virtual int32_t GetPolicyType() const { return kPolicyTypeBase; }
  // True: abort this policy and start one for `new_info`. False: this one
  // goes on and has announced its update again.
  virtual bool NeedReplaceNewPolicy(const UpdateInfo* new_info);
  virtual void BuildStateMachine() {}

  void Abort();
  bool IsRunning() const;
  int32_t current_state() const { return current_state_; }
  const UpdateInfo& info() const { return info_; }

  // A new, not started policy for the answer's "upgrade_policy".
  static std::unique_ptr<UpdatePolicy> Create(const UpdateInfo& info);

 protected:
  // The machine of `policy`: every state its rows name and the initial one,
  // made through the state factory, and the rows as transitions.
  void BuildFromTable(const char* machine_name,
                      UpdatePolicyType policy,
                      UpdateStateId initial,
                      bool post_transitions);

  std::unique_ptr<base::statemachine::StateMachine> state_machine_;
  UpdateInfo info_;
  int32_t current_state_ = kPolicyStateNone;

 private:
  void AnnounceAgain();
};

class UpdatePolicyMandatory : public UpdatePolicy {
 public:
  using UpdatePolicy::UpdatePolicy;
  int32_t GetPolicyType() const override { return kPolicyTypeMandatory; }
  void BuildStateMachine() override;
};

class UpdatePolicyOptional : public UpdatePolicy {
 public:
  using UpdatePolicy::UpdatePolicy;
  int32_t GetPolicyType() const override { return kPolicyTypeOptional; }
  void BuildStateMachine() override;
};

class UpdatePolicySilent : public UpdatePolicy {
 public:
  using UpdatePolicy::UpdatePolicy;
  int32_t GetPolicyType() const override { return kPolicyTypeSilent; }
  void BuildStateMachine() override;
};

class UpdatePolicyAlreadyNew : public UpdatePolicy {
 public:
  explicit UpdatePolicyAlreadyNew(const UpdateInfo& info);
  int32_t GetPolicyType() const override { return kPolicyTypeAlreadyNew; }
  bool NeedReplaceNewPolicy(const UpdateInfo* new_info) override;
  void BuildStateMachine() override;
};

}  // namespace UPDATE_CORE
