#include "kevda/services/update/update_core/update_policy/update_policy.h"

#include <map>
#include <set>
#include <utility>

#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"
#include "kevda/services/update/update_core/update_policy/update_state_factory.h"
#include "kevda/services/update/update_log.h"
#include "kevda/services/update/update_util.h"

namespace UPDATE_CORE {

namespace {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

}  // namespace

UpdatePolicy::UpdatePolicy(const UpdateInfo& info) : info_(info) {}

UpdatePolicy::~UpdatePolicy() = default;

std::unique_ptr<UpdatePolicy> UpdatePolicy::Create(const UpdateInfo& info) {
  const int32_t value = info.GetUpgradePolicy();
  std::unique_ptr<UpdatePolicy> policy;
  switch (value) {
    case kPolicyTypeMandatory:
      policy = std::make_unique<UpdatePolicyMandatory>(info);
      break;
    case kPolicyTypeOptional:
      policy = std::make_unique<UpdatePolicyOptional>(info);
      break;
    case kPolicyTypeSilent:
      policy = std::make_unique<UpdatePolicySilent>(info);
      break;
    default:
      policy = std::make_unique<UpdatePolicyAlreadyNew>(info);
      break;
  }
  // "Nothing new" answers are no policy worth reporting.
  if (value != kPolicyTypeBase && value != kPolicyTypeAlreadyNew)
    UPDATE_REPORT::ReportCreatePolicy(info);
  return policy;
}

void UpdatePolicy::WillEnterState(std::shared_ptr<State> state,
                                  std::shared_ptr<void> /*data*/) {
  const unsigned id = state ? state->id() : 0;
  UDC_LOG(6) << "Upgrade will enter state" << id << "current policy"
             << GetPolicyType();
  const UpdateStateRow* row = FindUpdateState(id);
  current_state_ = row ? row->code : kPolicyStateNone;
}

void UpdatePolicy::DidLeaveState(std::shared_ptr<State> /*state*/,
                                 std::shared_ptr<void> /*data*/) {}

void UpdatePolicy::DidStop(std::shared_ptr<State> /*state*/,
                           std::shared_ptr<void> /*data*/) {}

bool UpdatePolicy::Start() {
  UDC_LOG(6) << "UpgradePolicy Start" << info_.GetUpgradePolicy();
  current_state_ = kPolicyStateNone;
  if (!state_machine_)
    BuildStateMachine();
  if (!state_machine_)
    return true;
  auto payload = std::make_shared<base::variant::Variant>(
      static_cast<const base::variant::Variant&>(info_));
  state_machine_->Start(std::move(payload));
  return true;
}

void UpdatePolicy::Abort() {
  UDC_LOG(6) << "UpgradePolicy abort" << info_.GetUpgradePolicy();
  if (state_machine_) {
    state_machine_->Stop(nullptr);
    state_machine_.reset();
  }
  current_state_ = kPolicyStateNone;
}

bool UpdatePolicy::IsRunning() const {
  const bool running = state_machine_ && state_machine_->IsRunning();
  UDC_LOG(6) << "upgrade policy is running:" << Flag(running);
  return running;
}

void UpdatePolicy::BuildFromTable(const char* machine_name,
                                  UpdatePolicyType policy,
                                  UpdateStateId initial,
                                  bool post_transitions) {
  state_machine_ = base::statemachine::CreateStateMachine(machine_name, this,
                                                          post_transitions);
  std::set<unsigned> ids = {initial};
  for (const UpdateTransitionRow& row : kUpdateTransitions) {
    if (row.policy == policy) {
      ids.insert(row.from);
      ids.insert(row.to);
    }
  }
  std::map<unsigned, std::shared_ptr<UpdateStateBase>> states;
  for (unsigned id : ids)
    states[id] = CreateUpdateState(id);
  state_machine_->SetInitialState(states[initial]);
  for (const UpdateTransitionRow& row : kUpdateTransitions) {
    if (row.policy == policy)
      state_machine_->AddTransition(states[row.from], row.result,
                                    states[row.to]);
  }
}

void UpdatePolicyMandatory::BuildStateMachine() {
  BuildFromTable("mandatory_upgrade_state_machine", kPolicyTypeMandatory,
                 kStateDisplayUpgradeInfo, true);
}

void UpdatePolicyOptional::BuildStateMachine() {
  BuildFromTable("optional_upgrade_state_machine", kPolicyTypeOptional,
                 kStateDisplayUpgradeInfo, true);
}

void UpdatePolicySilent::BuildStateMachine() {
  BuildFromTable("silent_upgrade_state_machine", kPolicyTypeSilent,
                 kStateDisplayUpgradeInfo, true);
}

UpdatePolicyAlreadyNew::UpdatePolicyAlreadyNew(const UpdateInfo& info)
    : UpdatePolicy(info) {
  info_.Set("upgrade_policy",
            base::variant::Variant(int{kPolicyTypeAlreadyNew}));
  info_.Set("version", base::variant::Variant(""));
}

void UpdatePolicyAlreadyNew::BuildStateMachine() {
  BuildFromTable("already_new_state_machine", kPolicyTypeAlreadyNew,
                 kStateAlreadyNew, false);
}

bool UpdatePolicyAlreadyNew::NeedReplaceNewPolicy(
    const UpdateInfo* /*new_info*/) {
  UDC_LOG(6) << "UpdatePolicyAlreadyNew policy should be replaced";
  return true;
}

bool UpdatePolicy::NeedReplaceNewPolicy(const UpdateInfo* new_info) {
  UDC_LOG(6) << "new upgrade_info" << VariantToString(new_info);
  UDC_LOG(6) << "old upgrade_info" << VariantToString(&info_);
  static const UpdateInfo kNone;
  const UpdateInfo& fresh = new_info ? *new_info : kNone;
  const int32_t s = current_state_;
  bool decision = false;
  if (s == kPolicyStateCancelled) {
    UDC_LOG(6) << "need replace because is cancel state";
    return true;
  }
  if (s == kPolicyStateInstalling) {
    UDC_LOG(6) << "dont need replace because is installing";
  } else {
    UDC_LOG(6) << "install failed:" << Flag(s == kPolicyStateInstallFailed);
    UDC_LOG(6) << "download failed:" << Flag(s == kPolicyStateDownloadFailed);
    UDC_LOG(6) << "installing:" << Flag(false);
    const bool failed =
        s == kPolicyStateDownloadFailed || s == kPolicyStateInstallFailed;
    const bool same_version = info_.GetVersion() == fresh.GetVersion();
    const bool same_policy =
        info_.GetUpgradePolicy() == fresh.GetUpgradePolicy();
    const bool same_package =
        info_.GetPackageType() == fresh.GetPackageType() ||
        info_.GetPackageMd5() == fresh.GetPackageMd5() ||
        info_.GetPackageUrl() == fresh.GetPackageUrl();
    const int32_t old_policy = info_.GetUpgradePolicy();
    if (old_policy == kPolicyTypeOptional) {
      const bool r = !(same_version && same_policy && same_package);
      UDC_LOG(6) << "old policy is UpdatePolicyOptional, need replace:"
                 << Flag(r);
      decision = failed || !IsRunning() || r;
      UDC_LOG(6) << "old policy is UpdatePolicyOptional, final need replace:"
                 << Flag(decision);
    } else if (old_policy == kPolicyTypeSilent) {
      bool r = false;
      if (CompareVersion(info_.GetVersion(), fresh.GetVersion()) == -1) {
        UDC_LOG(6)
            << "old policy is UpdatePolicySilent, low version, need replace:";
        r = true;
      }
      if (s != kPolicyStateWaitingRelaunch && s != kPolicyStateRelaunching) {
        UDC_LOG(6) << "old policy is UpdatePolicySilent, need replace:"
                   << Flag(r) << " current state:" << s;
        r = true;
      }
      UDC_LOG(6) << "old policy is UpdatePolicySilent, need replace:"
                 << Flag(r);
      decision = failed || !IsRunning() || r;
      UDC_LOG(6) << "old policy is UpdatePolicySilent, final need replace:"
                 << Flag(decision);
    } else {
      if (fresh.GetUpgradePolicy() == kPolicyTypeBase &&
          fresh.GetFromWhere() == Update::kCheckFromPage)
        return true;
      bool r = true;
      if (!failed && IsRunning()) {
        const bool same_any_package = same_policy || same_package;
        if (same_version && same_any_package)
          r = false;
      }
      const bool from_menu = fresh.GetFromWhere() == Update::kCheckFromMenu;
      UDC_LOG(6) << "need replace from where:" << Flag(!from_menu);
      decision = r && !from_menu;
      UDC_LOG(6) << "need replace:" << Flag(decision);
    }
  }
  if (decision)
    return true;
  AnnounceAgain();
  return false;
}

void UpdatePolicy::AnnounceAgain() {
  const Update::UpdateInfo record = MakeCheckCompleteRecord(info_);
  UDC_LOG(6) << "NotifyHaveUpdate policy:" << record.policy
             << "current state:" << current_state_;
  UpdateEventManager* events = UpdateEventManager::GetInstance();
  if (!events)
    return;
  events->NotifyCheckComplete(record, true);
  if (record.policy == kPolicyTypeSilent &&
      current_state_ == kPolicyStateWaitingRelaunch) {
    events->NotifyUpdateComplete(Update::kPolicySilent,
                                 Update::kResultInstalled, true);
    events->NotifyUpdateProgress(Update::kProgressWaitingRelaunch, 100,
                                 Update::kProgressStatusFinished);
  }
}

}  // namespace UPDATE_CORE
