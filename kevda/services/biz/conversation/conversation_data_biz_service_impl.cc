/*
 * Answers the calls to load, delete, stop, rate and fetch extra information without carrying them
 * out: each one logs the request and reports failure through its callback. The callback runs on
 * the caller's stack, before the method returns, and neither it nor the arguments are kept. The
 * one piece of state handled here is query_tasks_, which loses single entries through
 * RemoveQueryingConversationState and the rest at destruction.
 */
#include "kevda/services/biz/conversation/conversation_data_biz_service_impl.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

ConversationDataBizService::ConversationDataBizService() = default;
ConversationDataBizService::ConversationDataBizService(
    const ConversationDataBizService&) = default;
ConversationDataBizService& ConversationDataBizService::operator=(
    const ConversationDataBizService&) = default;
ConversationDataBizService::~ConversationDataBizService() = default;

ConversationDataBizServiceImpl::ConversationDataBizServiceImpl() {
  KLOG(6) << "construct";
}

ConversationDataBizServiceImpl::~ConversationDataBizServiceImpl() {
  KLOG(6) << "destruct";
  // Runs while every member is still alive; the members' own destruction starts only after this
  // body.
  query_tasks_.clear();
}

void ConversationDataBizServiceImpl::OnInit() {}

void ConversationDataBizServiceImpl::OnUnInit() {}

void ConversationDataBizServiceImpl::LoadConversation(
    const std::string& conversation_id,
    const LoadConversationOptions& options,
    LoadCallback callback) {
  (void)options;
  KLOG(3) << "LoadConversation not available, conversation_id: "
          << conversation_id;
  // An empty callback is accepted: the request is then logged and nothing else happens.
  if (!callback)
    return;
  // Only the code is set, so the other fields reach the caller as default construction leaves
  // them.
  LoadConversationResult result;
  result.code = 2;
  callback(result);
}

void ConversationDataBizServiceImpl::DeleteChatMessages(
    const std::string& conversation_id,
    const std::vector<std::string>& local_ids,
    BoolCallback callback) {
  (void)local_ids;
  KLOG(3) << "DeleteChatMessages not available, conversation_id: "
          << conversation_id;
  if (callback)
    callback(false);
}

void ConversationDataBizServiceImpl::DeleteAllChatMessages(
    const std::string& conversation_id,
    BoolCallback callback) {
  KLOG(3) << "DeleteAllChatMessages not available, conversation_id: "
          << conversation_id;
  if (callback)
    callback(false);
}

void ConversationDataBizServiceImpl::StopChatMessages(
    const std::string& conversation_id,
    BoolCallback callback) {
  KLOG(3) << "StopChatMessages not available, conversation_id: "
          << conversation_id;
  if (callback)
    callback(false);
}

void ConversationDataBizServiceImpl::DeleteConversation(
    const std::string& agent_id,
    const std::vector<std::string>& conversation_ids,
    BoolCallback callback) {
  (void)agent_id;
  KLOG(3) << "DeleteConversation not available, count: "
          << conversation_ids.size();
  // One answer covers the whole list, whatever its length: three ids give a single false, and so
  // does an empty list.
  if (callback)
    callback(false);
}

void ConversationDataBizServiceImpl::SetMessagesSuitable(
    const std::string& conversation_id,
    const std::string& server_id,
    int64_t server_index,
    int64_t content_index,
    int64_t suitable,
    BoolCallback callback) {
  (void)server_id, (void)server_index, (void)content_index, (void)suitable;
  KLOG(3) << "SetMessagesSuitable not available, conversation_id: "
          << conversation_id;
  if (callback)
    callback(false);
}

void ConversationDataBizServiceImpl::RemoveQueryingConversationState(
    const std::string& conversation_id) {
  // An id without an entry is left alone, so repeating the call does no harm.
  query_tasks_.erase(conversation_id);
}

void ConversationDataBizServiceImpl::FetchConversationExtInfo(
    const std::string& conversation_id,
    ExtInfoCallback callback) {
  KLOG(3) << "FetchConversationExtInfo not available, conversation_id: "
          << conversation_id;
  // The string is empty on this failure, so a caller has to look at the flag before using it.
  if (callback)
    callback(false, std::string());
}

}  // namespace kevda
