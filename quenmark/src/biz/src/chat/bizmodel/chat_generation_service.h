// The operations of the conversation business service (business service 34)
// that kChat forwards its asynchronous methods to, behind one door: kChat
// reaches the service only through QueryChatGenerationService(). Until that
// service is built and registered in kevda the door answers null, and
// kChat's asynchronous methods then behave as with the service absent (the
// call stays unanswered until its caller gives up).
//
// Completions are called on kevda's main looper, at most once each.
#pragma once

#include <string>
#include <vector>

#include "kevda/services/biz/conversation/conversation_biz_service.h"
#include "kevda/services/biz/conversation/conversation_options.h"

namespace tv::Chat {

class ChatGenerationService {
 public:
  using Completion = kevda::ConversationBizService::Completion;

  virtual ~ChatGenerationService() = default;

  virtual void GenerateMessage(const std::string& conversation_id,
                               const kevda::ConversationChatOptions& options,
                               Completion completion) = 0;
  virtual void RegenerateMessage(const std::string& conversation_id,
                                 const kevda::ConversationChatOptions& options,
                                 Completion completion) = 0;
  virtual void StopGenerateMessage(const std::string& conversation_id,
                                   Completion completion) = 0;
  virtual void DeleteConversation(const std::string& conversation_id,
                                  Completion completion) = 0;
  virtual void DeleteMessage(const std::string& conversation_id,
                             const std::vector<std::string>& local_ids,
                             Completion completion) = 0;
  virtual void SetMessageSuitable(const kevda::MessageSuitableOptions& options,
                                  Completion completion) = 0;
  virtual void LoadLatestPageMessage(const std::string& conversation_id,
                                     Completion completion) = 0;
  virtual void LoadMessage(const std::string& conversation_id,
                           kevda::LoadOptions options,
                           Completion completion) = 0;
};

// Not owned; null while the service is not running.
ChatGenerationService* QueryChatGenerationService();

// Tests only: QueryChatGenerationService answers `service` (not owned) until
// called again with null. Set and cleared on kevda's main looper.
void SetChatGenerationServiceForTest(ChatGenerationService* service);

}  // namespace tv::Chat
