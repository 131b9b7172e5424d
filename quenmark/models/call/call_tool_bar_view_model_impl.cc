#include "quenmark/models/call/call_tool_bar_view_model_impl.h"

#include <optional>
#include <utility>

#include "base/log/log_writer.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_view_models_detail.h"

namespace tv::Call {

CallToolBarViewModelImpl::CallToolBarViewModelImpl() = default;

CallToolBarViewModelImpl::~CallToolBarViewModelImpl() = default;

void CallToolBarViewModelImpl::OnCreate() {
  CallToolBarViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  KLOG(6) << "[call toolbar vm] on create, this = "
          << static_cast<const void*>(this);
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    // The scope holds the subscription and ends it with the view model.
    call->SubscribeOnCallConfigChangedEvent(
        view_model_scope(),
        call_vm_detail::WhileAlive(
            *this, [](CallToolBarViewModelImpl& self,
                      const CallBizModelStub::OnCallConfigChangedEvent&) {
              self.UpdateExtensionInfo();
            }));
  }
  UpdateExtensionInfo();
}

void CallToolBarViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[call toolbar vm] on dispose, this = "
          << static_cast<const void*>(this);
  CallToolBarViewModelStub::OnDispose();
}

void CallToolBarViewModelImpl::UpdateExtensionInfo() {
  CHECK_ON_LOOPER(checker_, "UpdateExtensionInfo");
  ExtensionList list;
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    std::string agent_id;
    if (auto common = call->GetCurrentCallCommonInfo({}))
      agent_id = common->info.agent_id;
    if (!agent_id.empty()) {
      CallBizModelStub::GetVideoPhoneConfigArgs args;
      args.agent_id = agent_id;
      // No configuration fetched for the agent yet: an empty one, which
      // does not enable video.
      bool enable = false;
      if (auto config = call->GetVideoPhoneConfig(std::move(args)))
        enable = config->config.enable;
      AddExtensionInfo(list, kExtensionVideo, enable);
      KLOG(6) << "[call toolbar vm] update extension info, video enable:"
              << call_vm_detail::Flag(enable);
    }
  }
  AddExtensionInfo(list, kExtensionMic, true);
  AddExtensionInfo(list, kExtensionSubtitle, true);
  AddExtensionInfo(list, kExtensionHangUp, true);
  extension_info_->SetValue(std::move(list));
}

void CallToolBarViewModelImpl::AddExtensionInfo(ExtensionList& list,
                                                const std::string& extension_id,
                                                bool visible) {
  ExtensionInfo info;
  info.extension_id = extension_id;
  info.visible = visible;
  list.extension_info.push_back(std::move(info));
}

}  // namespace tv::Call
