#include "quenmark/models/ai_pic_edit/chat_ai_pic_edit_outside_view_model_impl.h"

#include <optional>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "kevda/util/photo_address_for_log.h"

#define AI_PIC_EDIT_VM_LOG(level)                           \
  if (::base::log::GetLogLevel() < (level)) {               \
  } else                                                    \
    __logwriter((level),                                    \
                "quenmark/models/ai_pic_edit/"              \
                "chat_ai_pic_edit_outside_view_model_impl", \
                __LINE__, __func__, ::base::log::PrintLog, 1024)

namespace tv::AiPicEdit {

ChatAiPicEditOutsideViewModelImpl::ChatAiPicEditOutsideViewModelImpl() =
    default;
ChatAiPicEditOutsideViewModelImpl::~ChatAiPicEditOutsideViewModelImpl() =
    default;

void ChatAiPicEditOutsideViewModelImpl::OnCreate() {
  Chat::ChatAiPicEditOutsideViewModelStub::OnCreate();
  std::optional<AiPicEditListBizModelProxy> model =
      AiPicEditListBizModelProxy::Create();
  if (!model)
    return;
  // Both subscriptions end with the view model's own scope, before the view
  // model goes.
  model->SubscribeEnterAIEditModeEvent(
      view_model_scope(),
      [this](const AiPicEditListBizModelStub::EnterAIEditModeEvent& event) {
        OnEnterAIEditMode(event);
      });
  model->SubscribeExitAIEditModeEvent(
      view_model_scope(),
      [this](const AiPicEditListBizModelStub::ExitAIEditModeEvent&) {
        OnExitAIEditMode();
      });
}

void ChatAiPicEditOutsideViewModelImpl::OnEnterAIEditMode(
    const AiPicEditListBizModelStub::EnterAIEditModeEvent& event) {
  Chat::AiPicEditOutsideVMData value;
  value.url = event.url;
  value.width = event.width;
  value.height = event.height;
  value.index = event.index;
  // A signed address grants access to the picture: its query and fragment
  // stay out of the log.
  AI_PIC_EDIT_VM_LOG(6) << "enter ai edit mode "
                        << kevda::PhotoAddressForLog(event.url)
                        << "width: " << event.width
                        << "height: " << event.height;
  value.is_editing = true;
  edit_state_->SetValue(std::move(value));
}

void ChatAiPicEditOutsideViewModelImpl::OnExitAIEditMode() {
  AI_PIC_EDIT_VM_LOG(6) << "exit ai edit mode";
  edit_state_->SetValue(Chat::AiPicEditOutsideVMData());
}

}  // namespace tv::AiPicEdit
