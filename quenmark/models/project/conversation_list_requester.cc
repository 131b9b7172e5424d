#include "quenmark/models/project/conversation_list_requester.h"

#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/project/project_biz_service.h"

namespace tv {

namespace {

using base::variant::Variant;
using Params = kevda::ProjectBizService::GetConversationListParams;
using Result = ConversationListRequester::FetchConversationResult;

// The page after a conversation starts one past its reply time; a cursor
// already at the top of the range stays there instead of wrapping to the
// start of the list.
uint64_t OnePast(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

}  // namespace

void ConversationListRequester::GetLastAndNextPageWithPosition(
    const Variant* args,
    Callback callback) {
  kevda::ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  static const Variant kNoArgs;
  const Variant& map = args ? *args : kNoArgs;
  const std::string project_id = map.GetString("project_id");
  const uint64_t top_time = map.GetUint64("top_time");
  const uint64_t last_replied_at = map.GetUint64("last_replied_at");
  KLOG(6) << "get conversation list with position, project id:" << project_id
          << ", reply time:" << last_replied_at << ", top time:" << top_time;
  Params params;
  params.agent_id = map.GetString("agent_id");
  params.limit = map.GetInt32("page_size", 20);
  params.project_id = project_id;
  params.top_time = top_time;
  params.direction = true;
  params.last_replied_at = OnePast(last_replied_at);

  auto result = std::make_shared<Result>();
  auto reply = [weak = weak_from_this(), callback, result](bool next) {
    return [weak, callback, result, next](
               bool success,
               const kevda::project::GetConversationListResult& answer) {
      if (!weak.lock())
        return;
      (next ? result->next_ready : result->last_ready) = true;
      if (success) {
        result->data.Set(next ? "next" : "last", answer.data);
      } else {
        result->failed = true;
        result->code = answer.code;
        result->message = answer.message;
      }
      HandleConversationWithPositionFinish(callback, result);
    };
  };
  service->GetConversationList(params, reply(true));
  params.direction = false;
  params.last_replied_at = last_replied_at;
  service->GetConversationList(params, reply(false));
}

void ConversationListRequester::HandleConversationWithPositionFinish(
    const Callback& callback,
    const std::shared_ptr<FetchConversationResult>& result) {
  KLOG(6) << "handle conversation with position finish";
  if (!result->last_ready || !result->next_ready) {
    KLOG(6) << "data not ready, skip";
    return;
  }
  if (!callback)
    return;
  // A failed reply may carry code 0; its page is absent all the same, so the
  // failure is what the caller hears, never a join of a missing page.
  if (result->failed || result->code != 0) {
    callback(false, result->code != 0 ? result->code : -1, result->message,
             Variant());
    return;
  }
  Variant joined = result->data.Get("last");
  const Variant& next_list = result->data.Get("next").Get("list");
  Variant& list = joined["list"];
  if (!list.IsArray())
    list = Variant(base::variant::kVariantTypeArray);
  if (next_list.IsArray()) {
    for (const Variant& record : next_list.AsArray())
      list.Add(record);
  }
  callback(true, 0, result->message, std::move(joined));
}

}  // namespace tv
