// The conversation business service's generation road: a question becomes a
// finished human message, and its answer an "ai" message whose one content
// streams the chat request's answer. The maintenance operations (deleting,
// loading, cache clearing, likes, file parsing) are not part of this library
// yet: until they are, each answers failure at once.
//
// Main looper only, like the conversations it changes: the chat and photo
// answer models and the photo-answer service call it there, and the data
// service and the streams answer there; the entry points check it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/chat/streaming_message_content.h"
#include "kevda/services/conversation/conversation_biz_service.h"

namespace kevda {

// The identity a new answer message takes; empty strings and -1 mean "not
// given".
struct ChatMessageIdentity {
  std::string local_id;
  std::string server_id;
  int64_t server_index = -1;
  std::string pair_id;
  std::string server_pair_id;
  int64_t server_pair_index = -1;
};

class ConversationBizServiceImpl
    : public ConversationBizService,
      public std::enable_shared_from_this<ConversationBizServiceImpl> {
 public:
  ConversationBizServiceImpl();
  ~ConversationBizServiceImpl() override;

  ConversationBizServiceImpl(const ConversationBizServiceImpl&) = delete;
  ConversationBizServiceImpl& operator=(const ConversationBizServiceImpl&) =
      delete;

  void OnInit() override;
  void OnUnInit() override;
  void GenerateMessage(const std::string& conversation_id,
                       const ConversationChatOptions& options,
                       Completion completion) override;
  bool ContinueGenerate(const std::string& conversation_id,
                        const ConversationContinueOptions& options) override;
  void RegenerateMessage(const std::string& conversation_id,
                         const ConversationChatOptions& options,
                         Completion completion) override;
  void StopGenerateMessage(const std::string& conversation_id,
                           Completion completion) override;
  void DeleteConversation(const std::string& conversation_id,
                          Completion completion) override;
  void DeleteMessage(const std::string& conversation_id,
                     const std::vector<std::string>& local_ids,
                     Completion completion) override;
  void SetMessageSuitable(const MessageSuitableOptions& options,
                          Completion completion) override;
  void DeleteAllDBMessage(const std::string& conversation_id,
                          BoolCompletion completion) override;
  void Clear(const std::string& conversation_id) override;
  void AsyncFileParse(const std::string& model_id,
                      const std::string& url,
                      const std::string& purpose,
                      BoolCompletion completion) override;
  void LoadLatestPageMessage(const std::string& conversation_id,
                             Completion completion) override;
  void ClearConversationCache(const std::string& conversation_id,
                              Completion completion) override;
  void ClearConversationMessageCache(const std::string& conversation_id,
                                     Completion completion) override;
  void LoadMessage(const std::string& conversation_id,
                   LoadOptions options,
                   Completion completion) override;
  void LoadConversation(const std::string& conversation_id,
                        const LoadOptions& options,
                        LoadCompletion completion) override;

 private:
  void CommonGenerateMessage(bool repeat,
                             const std::string& conversation_id,
                             const ConversationChatOptions& options,
                             Completion completion);
  bool AppendQuestionMessage(const std::string& conversation_id,
                             const ConversationChatOptions& options);
  std::string GetLastQuestionId(const std::string& conversation_id);
  // `on_end_without_answer` and `on_open`, when set, are given to the
  // answer's streaming content.
  bool GenerateStreamMessage(
      const std::string& conversation_id,
      const std::string& url,
      ConversationStreamOptions stream_options,
      const ChatMessageIdentity& identity,
      StreamingMessageContentImpl::EndWithoutAnswerHandler
          on_end_without_answer = nullptr,
      StreamingMessageContentImpl::OpenHandler on_open = nullptr);
  void CancelLastMessageStreaming(const std::string& conversation_id);
  const base::threading::LooperChecker checker_{"ConversationBizService"};
};

}  // namespace kevda
