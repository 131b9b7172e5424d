/*
 * Keeps a cached pair of call states in step with the legacy call model. The constructor
 * subscribes to three events and then computes both states without notifying. After that each
 * handler asks the model again, since event payloads are ignored, and finishes with
 * OnStateChanged. Where both states are refreshed, the main state goes first, because the sub
 * state consults the cached main state to decide whether an interruption counts.
 */
#include "quenmark/models/call/call_state_manager.h"

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/call/call_model_subscription.h"

#define CALL_STATE_LOG(level) KLOG(level) << "[call state manager] "

namespace tv::Call {
namespace call_state_manager_detail {

using LegacyCall = biz_methods::Call;

// Legacy call statuses.
constexpr int32_t kStatusDisconnected = 0;
constexpr int32_t kStatusConnecting = 1;
constexpr int32_t kStatusConnected = 2;

// Legacy call error codes.
constexpr int64_t kErrorNone = 0;
constexpr int64_t kErrorNetwork = 101;
constexpr int64_t kErrorNetworkLost = 102;
constexpr int64_t kErrorServer = 200;

}  // namespace call_state_manager_detail

namespace state_detail = call_state_manager_detail;

CallStateManager::CallStateManager() {
  CHECK_ON_LOOPER(state_checker_, "CallStateManager");
  // 0 is kCallMainStateConnecting, so a manager that finds no legacy model, or cannot read the
  // status, starts as connecting and not as idle.
  main_state_ = 0;
  sub_state_ = 0;
  CALL_STATE_LOG(6) << "alloc, this = " << static_cast<const void*>(this);
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    // Bound to the bare pointer: the destructor removes the subscriptions
    // before the manager goes away, and the legacy model fires on this
    // looper only.
    legacy->Subscribe(state_detail::LegacyCall::Event::kCallStatusChanged,
                      subscriber_key(),
                      [this](const base::variant::Variant* payload) {
                        OnCallStatusEvent(payload);
                      });
    legacy->Subscribe(
        state_detail::LegacyCall::Event::kAudioInterruptionChanged,
        subscriber_key(), [this](const base::variant::Variant* payload) {
          OnAudioInterruptEvent(payload);
        });
    legacy->Subscribe(state_detail::LegacyCall::Event::kConnectStatusNotified,
                      subscriber_key(),
                      [this](const base::variant::Variant* payload) {
                        OnConnectStatusEvent(payload);
                      });
  }
  RefreshCallStatus();
  RefreshCallSubState();
}

CallStateManager::~CallStateManager() {
  CHECK_ON_LOOPER(state_checker_, "~CallStateManager");
  CALL_STATE_LOG(6) << "dealloc, this = " << static_cast<const void*>(this);
  // The model is looked up again because the constructor keeps no pointer to it.
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->UnsubscribeAll(subscriber_key());
}

// The two numberings differ: status 0 becomes main state 2, 1 becomes 0 and 2 becomes 1, so a raw
// status must not be compared with main_state().
int32_t CallStateManager::ConvertCallStatusToCallMainState(
    int32_t call_status) {
  switch (call_status) {
    case state_detail::kStatusDisconnected:
      return kCallMainStateIdle;
    case state_detail::kStatusConnecting:
      return kCallMainStateConnecting;
    case state_detail::kStatusConnected:
      return kCallMainStateConnected;
    default:
      CALL_STATE_LOG(1) << "convert call status failed! not support status = "
                        << call_status;
      return kCallMainStateConnecting;
  }
}

void CallStateManager::RefreshCallStatus() {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  base::variant::Variant result;
  // The handlers still notify after this early return, so OnStateChanged does not prove that a
  // state changed.
  if (!legacy->Call(state_detail::LegacyCall::Sync::kCallStatus, nullptr,
                    &result))
    return;
  main_state_ = ConvertCallStatusToCallMainState(result.GetInt32("status"));
}

void CallStateManager::RefreshCallSubState() {
  // This value stays when there is no model, or when the error code matches no branch below, such
  // as 500.
  sub_state_ = kCallSubStateOther;
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  // The yes or no is Call's own return value, hence no result variant. When idle, the short
  // circuit skips the question.
  if (main_state_ != kCallMainStateIdle &&
      legacy->Call(state_detail::LegacyCall::Sync::kIsAudioInterrupted, nullptr,
                   nullptr)) {
    sub_state_ = kCallSubStateInterrupted;
    return;
  }
  // A failed read leaves the result null, which reads as "no error".
  base::variant::Variant result;
  legacy->Call(state_detail::LegacyCall::Sync::kCallError, nullptr, &result);
  const int64_t code = result.GetInteger("code");
  if (code == state_detail::kErrorNetwork ||
      code == state_detail::kErrorNetworkLost)
    sub_state_ = kCallSubStateNetError;
  else if (code == state_detail::kErrorServer)
    sub_state_ = kCallSubStateServerError;
  else if (code == state_detail::kErrorNone)
    sub_state_ = kCallSubStateNoError;
}

void CallStateManager::OnCallStatusEvent(const base::variant::Variant*) {
  CHECK_ON_LOOPER(state_checker_, "OnCallStatusEvent");
  // Example: a connected call drops with the interruption flag still set and error 102. The main
  // state turns idle first, so the sub state becomes 3; in reverse order the stale main state
  // would give 4.
  RefreshCallStatus();
  RefreshCallSubState();
  OnStateChanged();
}

void CallStateManager::OnAudioInterruptEvent(const base::variant::Variant*) {
  CHECK_ON_LOOPER(state_checker_, "OnAudioInterruptEvent");
  // Relies on the main state from the last status refresh, which is not read again here.
  RefreshCallSubState();
  OnStateChanged();
}

void CallStateManager::OnConnectStatusEvent(const base::variant::Variant*) {
  CHECK_ON_LOOPER(state_checker_, "OnConnectStatusEvent");
  // The sub state is left alone, so interrupted can sit beside idle until the next status or
  // interruption event.
  RefreshCallStatus();
  OnStateChanged();
}

// The address is the same in constructor and destructor, so UnsubscribeAll matches what Subscribe
// registered.
uint64_t CallStateManager::subscriber_key() const {
  return CallModelSubscriberKey(this);
}

}  // namespace tv::Call

#undef CALL_STATE_LOG
