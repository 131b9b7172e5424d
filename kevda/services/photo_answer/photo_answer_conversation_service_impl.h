#pragma once

#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/photo_answer/photo_answer_conversation_service.h"

namespace kevda {

// Keeps no data: the conversations live in the conversation manager and the
// conversation service does the loading, continuing and clearing.
//
// Main looper only, like those conversations: the photo answer and chat
// models call it there; ActiveConversation checks it.
class PhotoAnswerConversationServiceImpl
    : public PhotoAnswerConversationService,
      public std::enable_shared_from_this<PhotoAnswerConversationServiceImpl> {
 public:
  PhotoAnswerConversationServiceImpl();
  ~PhotoAnswerConversationServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void ActiveConversation(const std::string& conversation_id,
                          bool clear_messages,
                          ActiveCallback callback) override;

 private:
  const base::threading::LooperChecker checker_{
      "PhotoAnswerConversationService"};
};

}  // namespace kevda
