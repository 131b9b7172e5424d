// The conversation business service (business service 34): asks a question
// in a conversation, repeats or continues the last answer and stops the
// answer that streams. A question becomes a finished human message; its
// answer an "ai" message whose one content streams from the server. From
// then on the stream, the content and the listeners carry the answer.
//
// Completions are called on kevda's main looper, at most once each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"
#include "kevda/services/conversation/conversation_options.h"

namespace kevda {

class ConversationBizService : public BizService {
 public:
  using Completion =
      std::function<void(bool success, const CommonChatServiceResult& result)>;
  using BoolCompletion = std::function<void(bool success)>;
  using LoadCompletion = std::function<void(const LoadConversationResult&)>;

  ConversationBizService();
  ConversationBizService(const ConversationBizService&);
  ConversationBizService& operator=(const ConversationBizService&);
  ~ConversationBizService() override;

  // Completes before it returns: whether the answer was started.
  virtual void GenerateMessage(const std::string& conversation_id,
                               const ConversationChatOptions& options,
                               Completion completion) = 0;
  // Replaces the last answer (under the same local id) by its continuation.
  virtual bool ContinueGenerate(const std::string& conversation_id,
                                const ConversationContinueOptions& options) = 0;
  virtual void RegenerateMessage(const std::string& conversation_id,
                                 const ConversationChatOptions& options,
                                 Completion completion) = 0;
  // Stops the streaming answer at once, then asks the server to stop it.
  virtual void StopGenerateMessage(const std::string& conversation_id,
                                   Completion completion) = 0;
  virtual void DeleteConversation(const std::string& conversation_id,
                                  Completion completion) = 0;
  virtual void DeleteMessage(const std::string& conversation_id,
                             const std::vector<std::string>& local_ids,
                             Completion completion) = 0;
  virtual void SetMessageSuitable(const MessageSuitableOptions& options,
                                  Completion completion) = 0;
  virtual void DeleteAllDBMessage(const std::string& conversation_id,
                                  BoolCompletion completion) = 0;
  virtual void Clear(const std::string& conversation_id) = 0;
  virtual void AsyncFileParse(const std::string& model_id,
                              const std::string& url,
                              const std::string& purpose,
                              BoolCompletion completion) = 0;
  virtual void LoadLatestPageMessage(const std::string& conversation_id,
                                     Completion completion) = 0;
  virtual void ClearConversationCache(const std::string& conversation_id,
                                      Completion completion) = 0;
  virtual void ClearConversationMessageCache(const std::string& conversation_id,
                                             Completion completion) = 0;
  virtual void LoadMessage(const std::string& conversation_id,
                           LoadOptions options,
                           Completion completion) = 0;
  virtual void LoadConversation(const std::string& conversation_id,
                                const LoadOptions& options,
                                LoadCompletion completion) = 0;
};

}  // namespace kevda
