#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

#include <utility>

#include "base/threading/looper.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

UpdateStateBase::UpdateStateBase(unsigned id, const std::string& name)
    : State(id, name) {}

UpdateStateBase::~UpdateStateBase() = default;

std::shared_ptr<IUpdateConfirmationObserver> UpdateStateBase::AsObserver() {
  std::shared_ptr<State> self = shared_from_this();
  return std::shared_ptr<IUpdateConfirmationObserver>(
      self, static_cast<IUpdateConfirmationObserver*>(this));
}

void UpdateStateBase::OnInit() {
  user_confirmation_ = kUserConfirmationNone;
  UDC_LOG(6) << "OnInit";
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance())
    manager->AddConfirmationObserver(AsObserver());
  NotifyStateStatus();
}

void UpdateStateBase::OnCleanUp(bool force) {
  UDC_LOG(6) << "OnCleanUp: " << force;
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance())
    manager->RemoveConfirmationObserver(AsObserver());
  user_confirmation_ = kUserConfirmationNone;
}

void UpdateStateBase::OnUpdateConfirmation(bool accepted) {
  UDC_LOG(6) << "OnUpdateConfirmation: " << accepted << "state id:" << id();
  user_confirmation_ =
      accepted ? kUserConfirmationAccepted : kUserConfirmationRefused;
}

void UpdateStateBase::NotifyStateStatus() {
  UDC_LOG(6) << "name:" << name() << "id:" << id();
}

void UpdateStateBase::FinishUpdateWork(
    unsigned result,
    std::shared_ptr<base::variant::Variant> data) {
  if (data && data->IsMap()) {
    UDC_LOG(6) << "Finishing work with confirmation: " << user_confirmation_;
    data->Set("user_confirmation", base::variant::Variant(user_confirmation_));
  } else if (data) {
    UDC_LOG(3) << "FinishUpdateWork: result is not a Variant map";
  }
  FinishWork(result, std::move(data));
}

void UpdateStateBase::InitUserConfirmationType(
    std::shared_ptr<base::variant::Variant> data) {
  if (!data) {
    UDC_LOG(4) << "InitUserConfirmationType: null params";
    return;
  }
  if (!data->IsMap()) {
    UDC_LOG(3) << "InitUserConfirmationType: result is not a Variant map";
    return;
  }
  const int32_t value = data->GetInt32("user_confirmation", 0);
  if (static_cast<uint32_t>(value) > kUserConfirmationRefused) {
    UDC_LOG(3) << "InitUserConfirmationType: invalid confirmation value: "
               << value;
  } else {
    user_confirmation_ = value;
  }
  UDC_LOG(6) << "Initialized user confirmation: " << user_confirmation_;
}

std::shared_ptr<base::threading::Promise<bool>>
UpdateStateBase::MakeOutcomePromise(std::function<void(bool)> then) {
  auto promise = std::make_shared<base::threading::Promise<bool>>();
  // Weak: the promise belongs to the state, so a strong reference here would
  // keep a state of a destroyed machine alive for ever.
  std::weak_ptr<State> weak = weak_from_this();
  promise->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [weak, then = std::move(then)](const bool& value) {
        if (std::shared_ptr<State> self = weak.lock())
          then(value);
      },
      /*timeout_ms=*/0);
  return promise;
}

UpdateInfo PayloadInfo(const std::shared_ptr<void>& data) {
  if (!data)
    return UpdateInfo();
  return UpdateInfo(*std::static_pointer_cast<base::variant::Variant>(data));
}

Update::UpdateInfo MakeCheckCompleteRecord(const UpdateInfo& info) {
  Update::UpdateInfo record;
  record.success = true;
  record.size = info.GetPackageSize();
  record.policy = info.GetUpgradePolicy();
  record.update_text = info.GetDescription();
  record.update_sub_text = info.GetSubDescription();
  record.brief_description = info.GetBriefDescription();
  record.version = info.GetVersion();
  record.download_url = info.GetPackageUrl();
  record.md5 = info.GetPackageMd5();
  record.signature = info.GetString("signature");
  return record;
}

}  // namespace UPDATE_CORE
