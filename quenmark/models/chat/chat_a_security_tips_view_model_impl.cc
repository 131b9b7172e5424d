/*
 * Looks up one entity of an answer at Bind and publishes its text as the tip if it is a security
 * notice. It subscribes to nothing, so a later change of the entity shows only after another Bind.
 */
#include "quenmark/models/chat/chat_a_security_tips_view_model_impl.h"

#include <memory>
#include <optional>
#include <utility>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_view_model_log.h"

#define SECURITY_TIPS_LOG(level) \
  CHAT_VM_LOG("chat_a_security_tips_view_model_impl", level)

namespace tv::Chat {
namespace {

// The entity kind of a security notice in kChat's entity records.
constexpr int64_t kSecurityEntityType = 6;

}  // namespace

ChatASecurityTipsViewModelImpl::ChatASecurityTipsViewModelImpl() = default;
ChatASecurityTipsViewModelImpl::~ChatASecurityTipsViewModelImpl() = default;

void ChatASecurityTipsViewModelImpl::HandleBind(BindArgs&& args) {
  c_id_ = std::move(args.c_id);
  msg_id_ = std::move(args.msg_id);
  content_index_ = args.content_index;
  entity_id_ = args.entity_id;
  // Reads the four fields set above, so it has to come last.
  InitTips();
}

void ChatASecurityTipsViewModelImpl::HandleUnbind(UnbindArgs&&) {
  c_id_.clear();
  msg_id_.clear();
  content_index_ = 0;
  entity_id_ = 0;
  // Clears the text along with the ids, so that the notice of the old answer does not stay on an
  // unbound item.
  tips_->SetValue(std::string());
}

void ChatASecurityTipsViewModelImpl::InitTips() {
  // Indexes of 0 are valid, so only the two ids can tell that a binding is incomplete.
  if (c_id_.empty() || msg_id_.empty()) {
    SECURITY_TIPS_LOG(1) << "NOTREACHED() hit."
                         << "bind error";
    return;
  }
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    SECURITY_TIPS_LOG(1) << "NOTREACHED() hit."
                         << "model is null";
    return;
  }
  ChatBizModelStub::GetMessageEntityArgs args;
  args.conversation_id = c_id_;
  args.msg_id = msg_id_;
  args.content_idx = content_index_;
  args.entity_idx = entity_id_;
  std::unique_ptr<ChatBizModelStub::GetMessageEntityResult> result =
      chat->GetMessageEntity(std::move(args));
  // A missing entity and one of another kind end alike: quietly, with tips_ left as it is.
  if (!result || result->entity.type != kSecurityEntityType)
    return;
  tips_->SetValue(result->entity.security_entity.content);
}

}  // namespace tv::Chat
