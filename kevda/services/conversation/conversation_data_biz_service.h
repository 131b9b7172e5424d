// The conversation data service (business service 31): the storage side of
// conversations. It loads pages of a conversation's messages from the local
// chat database and the server, deletes messages and conversations, and
// carries likes, stop requests and extension information to the server.
//
// Every operation that takes a callback must be given one; a callback that
// is called is called exactly once, on kevda's main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/conversation/conversation_options.h"

namespace kevda {

// One page request.
struct LoadConversationOptions {
  // Only the server is asked, not the local database.
  bool skip_local_cache = false;
  // 0: the newest page; otherwise the newest messages below this server
  // index.
  int64_t offset = 0;
  int64_t limit = 0;
  std::string conversation_id;
  std::string agent_id;
  // "desc" is the only value accepted without an error line.
  std::string order;
  // Copied from the caller's options; not read by the service.
  int32_t load_type = 0;
};

// What the caller of a page load is told.
struct LoadConversationResult {
  // 1: the server answered with success; 2: the server request failed;
  // 5: a load of this conversation is already running.
  int32_t code = 0;
  std::string message;
  // The newest answer of the page is unfinished and is to be continued.
  bool need_continue = false;
  ConversationContinueOptions continue_options;
};

class ConversationDataBizService : public BizService {
 public:
  using LoadCallback = std::function<void(const LoadConversationResult&)>;
  using BoolCallback = std::function<void(bool)>;
  using ExtInfoCallback =
      std::function<void(bool success, const std::string& ext_info)>;

  ConversationDataBizService();
  ConversationDataBizService(const ConversationDataBizService&);
  ConversationDataBizService& operator=(const ConversationDataBizService&);
  ~ConversationDataBizService() override;

  virtual void LoadConversation(const std::string& conversation_id,
                                const LoadConversationOptions& options,
                                LoadCallback callback) = 0;
  virtual void DeleteChatMessages(const std::string& conversation_id,
                                  const std::vector<std::string>& local_ids,
                                  BoolCallback callback) = 0;
  virtual void DeleteAllChatMessages(const std::string& conversation_id,
                                     BoolCallback callback) = 0;
  // Asks the server to stop the answer that is streaming.
  virtual void StopChatMessages(const std::string& conversation_id,
                                BoolCallback callback) = 0;
  virtual void DeleteConversation(
      const std::string& agent_id,
      const std::vector<std::string>& conversation_ids,
      BoolCallback callback) = 0;
  virtual void SetMessagesSuitable(const std::string& conversation_id,
                                   const std::string& server_id,
                                   int64_t server_index,
                                   int64_t content_index,
                                   int64_t suitable,
                                   BoolCallback callback) = 0;
  virtual void RemoveQueryingConversationState(
      const std::string& conversation_id) = 0;
  virtual void FetchConversationExtInfo(const std::string& conversation_id,
                                        ExtInfoCallback callback) = 0;
};

// Registers the conversation services of this folder (ids 28, 31, 33, 34).
void RegisterConversationServices();

}  // namespace kevda
