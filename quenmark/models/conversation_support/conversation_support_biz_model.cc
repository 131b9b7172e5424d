#include "quenmark/models/conversation_support/conversation_support_biz_model.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"

namespace tv {

namespace {

constexpr char kTag[] = "[CONVERSATION_SUPPORT]";

}  // namespace

bool ConversationSupportBizModel::OnCall(int, const Variant*, Variant*) {
  return true;
}

// The answer reaches the page whether or not the model is still there.
bool ConversationSupportBizModel::OnCreateConversation(
    Service* service,
    CreateConversationArgs args,
    AsyncReply reply,
    Token /*token*/) {
  if (!reply.pending()) {
    KLOG(1) << kTag << " callback is null";
    return false;
  }
  KLOG(6) << kTag << " agent_id: " << args.agent_id;
  service->CreateConversation(
      args.agent_id,
      [reply = std::move(reply).Share()](const kevda::ResponseCommonInfo& info,
                                         const std::string& id) {
        KLOG(6) << kTag << " CreateConversation request sucess: "
                << (info.success ? "1" : "0")
                << ", status_code: " << info.status_code
                << ", biz_code:" << info.biz_code << ", msg: " << info.msg
                << ", conversation_id = " << id;
        Variant answer(base::variant::kVariantTypeMap);
        answer.Set("success", info.success);
        answer.Set("conversation_id", id);
        answer.Set("status_code", info.status_code);
        answer.Set("biz_code", info.biz_code);
        answer.Set("msg", info.msg);
        reply.Answer(std::move(answer));
      });
  return true;
}

bool ConversationSupportBizModel::OnQueryConversationCount(
    Service* service,
    QueryConversationCountArgs args,
    AsyncReply reply,
    Token /*token*/) {
  service->QueryConversationCount(
      args.conversation_id,
      [reply = std::move(reply).Share()](bool success, int32_t count,
                                         int32_t unselectable) {
        Variant answer(base::variant::kVariantTypeMap);
        answer.Set("suc", success);
        answer.Set("conversation_count", count);
        answer.Set("unselectable_count", unselectable);
        reply.Answer(std::move(answer));
      });
  return true;
}

}  // namespace tv
