#include "quenmark/models/call/call_debug_view_model_impl.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/variant/variant.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_debug_view_model_impl_detail {

using LegacyCall = biz_methods::Call;

// The message text of a "kCall" message event; empty when it carries none.
std::string MessageOf(const base::variant::Variant* params) {
  return params ? params->GetString("data") : std::string();
}

}  // namespace call_debug_view_model_impl_detail

namespace debug_detail = call_debug_view_model_impl_detail;

CallDebugViewModelImpl::CallDebugViewModelImpl() = default;

CallDebugViewModelImpl::~CallDebugViewModelImpl() = default;

// Every state write below ends any binding of the state and then sets the
// value if it differs, so observers hear of changes only.

void CallDebugViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  // Both subscriptions end with the view model's scope.
  CallModelSubscription legacy(view_model_scope(),
                               CallModelSubscriberKey(this));
  legacy.On(debug_detail::LegacyCall::Event::kServerMessageReceived,
            call_vm_detail::WhileAlive(
                *this, [](CallDebugViewModelImpl& vm,
                          const base::variant::Variant* params) {
                  vm.recv_->SetValue(debug_detail::MessageOf(params));
                }));
  legacy.On(debug_detail::LegacyCall::Event::kMessageSent,
            call_vm_detail::WhileAlive(
                *this, [](CallDebugViewModelImpl& vm,
                          const base::variant::Variant* params) {
                  vm.send_->SetValue(debug_detail::MessageOf(params));
                }));
  CallDebugViewModelStub::OnCreate();
}

void CallDebugViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  CallDebugViewModelStub::OnDispose();
}

void CallDebugViewModelImpl::HandleUpdateSend(UpdateSendArgs&&) {}

void CallDebugViewModelImpl::HandleUpdateRecv(UpdateRecvArgs&&) {}

void CallDebugViewModelImpl::HandleClickDebug(ClickDebugArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleClickDebug");
  // Inverted, so that every click reaches the observers.
  debug_enable_->SetValue(!debug_enable_->value());
  KLOG(6) << "[call dbug vm], debug enable : "
          << (debug_enable_->value() ? "1" : "0");
}

void CallDebugViewModelImpl::HandleSetIpConfig(SetIpConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSetIpConfig");
  ip_->SetValue(std::move(args.ip));
  KLOG(6) << "[call dbug vm], ip : " << ip_->value();
}

void CallDebugViewModelImpl::HandleSetCallModeConfig(
    SetCallModeConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSetCallModeConfig");
  call_mode_->SetValue(std::move(args.call_mode));
  KLOG(6) << "[call dbug vm], call_mode : " << call_mode_->value();
}

void CallDebugViewModelImpl::HandleSetSceneTypeConfig(
    SetSceneTypeConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSetSceneTypeConfig");
  scene_type_->SetValue(std::move(args.scene_type));
  KLOG(6) << "[call dbug vm], scene_type : " << scene_type_->value();
}

}  // namespace tv::Call
