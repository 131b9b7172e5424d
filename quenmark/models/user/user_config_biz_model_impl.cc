#include "quenmark/models/user/user_config_biz_model_impl.h"

#include <functional>
#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/user_info/user_info_service.h"

#define USER_CONFIG_LOG(level) KLOG(level) << "[user config bizmodel] "

namespace tv::User {
namespace {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

kevda::UserConfigController* ControllerOrNull() {
  kevda::UserInfoService* service = kevda::QueryUserInfoService();
  return service ? service->GetUserConfigController() : nullptr;
}

RequestResult ResultOf(const kevda::ResponseCommonInfo& reply) {
  RequestResult result;
  result.success = reply.success;
  result.status_code = reply.status_code;
  result.code = reply.biz_code;
  result.msg = reply.msg;
  return result;
}

template <typename Result>
void AnswerNoService(std::function<void(Result&&)>& callback) {
  USER_CONFIG_LOG(1) << UserConfigBizModelImpl::kNoServiceMessage;
  if (!callback)
    return;
  Result result;
  result.result.success = false;
  result.result.status_code = UserConfigBizModelImpl::kNoServiceCode;
  result.result.code = UserConfigBizModelImpl::kNoServiceCode;
  result.result.msg = UserConfigBizModelImpl::kNoServiceMessage;
  std::exchange(callback, nullptr)(std::move(result));
}

// The controller's answer reaches the caller only while the model lives.
template <typename Result>
kevda::UserConfigController::Completion Relay(
    std::weak_ptr<kevda::Model> weak,
    const char* what,
    std::function<void(Result&&)> callback) {
  return [weak = std::move(weak), what, callback = std::move(callback)](
             const kevda::ResponseCommonInfo& reply) {
    if (weak.expired())
      return;
    USER_CONFIG_LOG(6) << what << " success: " << Flag(reply.success)
                       << ", status_code: " << reply.status_code
                       << ", code: " << reply.biz_code
                       << ", msg: " << reply.msg;
    if (!callback)
      return;
    Result result;
    result.result = ResultOf(reply);
    callback(std::move(result));
  };
}

}  // namespace

UserConfigBizModelImpl::UserConfigBizModelImpl() = default;
UserConfigBizModelImpl::~UserConfigBizModelImpl() = default;

void UserConfigBizModelImpl::OnInvokeAsyncCallEnableVoiceCaption(
    kevda::AsyncCall<EnableVoiceCaptionArgs, EnableVoiceCaptionResult&&> call) {
  CHECK_ON_LOOPER(checker_, "EnableVoiceCaption");
  USER_CONFIG_LOG(6) << "enable: " << Flag(call.args.enable);
  kevda::UserConfigController* controller = ControllerOrNull();
  if (!controller) {
    AnswerNoService(call.callback);
    return;
  }
  controller->EnableVoiceCaption(
      call.args.enable,
      Relay<EnableVoiceCaptionResult>(weak_from_this(), "EnableVoiceCaption",
                                      std::move(call.callback)));
}

void UserConfigBizModelImpl::OnInvokeAsyncCallUpdateUserConfig(
    kevda::AsyncCall<UpdateUserConfigArgs, UpdateUserConfigResult&&> call) {
  CHECK_ON_LOOPER(checker_, "UpdateUserConfig");
  // Sizes only: the fields and the JSON are the user's settings.
  USER_CONFIG_LOG(6) << "update_fileds size: " << call.args.update_fileds.size()
                     << ", user_config_json length: "
                     << call.args.user_config_json.size();
  kevda::UserConfigController* controller = ControllerOrNull();
  if (!controller) {
    AnswerNoService(call.callback);
    return;
  }
  controller->UpdateUserConfig(
      call.args.update_fileds, call.args.user_config_json,
      Relay<UpdateUserConfigResult>(weak_from_this(), "UpdateUserConfig",
                                    std::move(call.callback)));
}

}  // namespace tv::User
