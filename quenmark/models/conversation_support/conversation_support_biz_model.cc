#include "quenmark/models/conversation_support/conversation_support_biz_model.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/conversation/conversation_support_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using Methods = biz_methods::ConversationSupport;

using kevda::Variant;

constexpr char kTag[] = "[CONVERSATION_SUPPORT]";
constexpr char kServiceMissing[] = "conversation support service not found";

Variant CreateAnswer(bool success,
                     const std::string& id,
                     int32_t status_code,
                     int32_t biz_code,
                     const std::string& msg) {
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("success", success);
  answer.Set("conversation_id", id);
  answer.Set("status_code", status_code);
  answer.Set("biz_code", biz_code);
  answer.Set("msg", msg);
  return answer;
}

Variant CountFailure() {
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", false);
  return answer;
}

}  // namespace

bool ConversationSupportBizModel::OnCall(int, const Variant*, Variant*) {
  return true;
}

bool ConversationSupportBizModel::OnAsyncCall(
    int method,
    const Variant* args,
    ResultCallback callback,
    std::shared_ptr<base::CancellationToken>) {
  switch (method) {
    case Methods::Async::kQueryConversationCount:
      return InvokeAsyncCallQueryConversationCount(args, std::move(callback));
    case Methods::Async::kCreateConversation:
      return InvokeAsyncCallCreateConversation(args, std::move(callback));
    default:
      return false;
  }
}

bool ConversationSupportBizModel::InvokeAsyncCallCreateConversation(
    const Variant* args,
    ResultCallback callback) {
  if (!callback) {
    KLOG(1) << kTag << " callback is null";
    return false;
  }
  if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(args, "agent_id")) {
    KLOG(1) << kTag << " "
            << " invalid params: " << ArgsText(args);
    callback(CreateAnswer(false, "", 0, 0, ""));
    return false;
  }
  const std::string agent_id = args->GetString("agent_id", "");
  KLOG(6) << kTag << " agent_id: " << agent_id;
  auto* service = kevda::QueryConversationSupportBizService();
  if (!service) {
    // A page waiting for its new conversation hears at once that none comes.
    callback(CreateAnswer(false, "", 0, -1, kServiceMissing));
    return true;
  }
  service->CreateConversation(
      agent_id,
      [callback = std::move(callback)](const kevda::ResponseCommonInfo& info,
                                       const std::string& id) {
        KLOG(6) << kTag << " CreateConversation request sucess: "
                << (info.success ? "1" : "0")
                << ", status_code: " << info.status_code
                << ", biz_code:" << info.biz_code << ", msg: " << info.msg
                << ", conversation_id = " << id;
        callback(CreateAnswer(info.success, id, info.status_code, info.biz_code,
                              info.msg));
      });
  return true;
}

bool ConversationSupportBizModel::InvokeAsyncCallQueryConversationCount(
    const Variant* args,
    ResultCallback callback) {
  if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(args,
                                                          "conversation_id")) {
    KLOG(1) << kTag << " "
            << " invalid params: " << ArgsText(args);
    Reply(callback, CountFailure());
    return false;
  }
  const std::string id = args->GetString("conversation_id", "");
  auto* service = kevda::QueryConversationSupportBizService();
  if (!service) {
    Reply(callback, CountFailure());
    return true;
  }
  service->QueryConversationCount(
      id, [callback = std::move(callback)](bool success, int32_t count,
                                           int32_t unselectable) {
        Variant answer(base::variant::kVariantTypeMap);
        answer.Set("suc", success);
        answer.Set("conversation_count", count);
        answer.Set("unselectable_count", unselectable);
        Reply(callback, std::move(answer));
      });
  return true;
}

}  // namespace tv
