// The photo-answer conversation service (business service 29): prepares the
// conversation of one photographed question before the photo-answer type
// model asks it. Either clears the conversation's messages (the question is
// asked again) or makes the conversation exist in memory, loads its history,
// continues an answer the server left unfinished, and tells the caller
// whether it must send the first question itself.
//
// Main looper only. The callback is called exactly once, before
// ActiveConversation returns or later from the conversation service's
// completion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct CommonPhotoAnswerResult {
  CommonPhotoAnswerResult();
  explicit CommonPhotoAnswerResult(int32_t code);
  CommonPhotoAnswerResult(int32_t code, std::string message);
  CommonPhotoAnswerResult(const CommonPhotoAnswerResult&);
  CommonPhotoAnswerResult(CommonPhotoAnswerResult&&) noexcept;
  CommonPhotoAnswerResult& operator=(const CommonPhotoAnswerResult&);
  CommonPhotoAnswerResult& operator=(CommonPhotoAnswerResult&&) noexcept;
  ~CommonPhotoAnswerResult();

  int32_t code = 0;
  std::string message;
};

struct ActiveConversationResult {
  ActiveConversationResult(int32_t code,
                           std::string message,
                           bool need_generate);
  ActiveConversationResult(const ActiveConversationResult&);
  ActiveConversationResult(ActiveConversationResult&&) noexcept;
  ActiveConversationResult& operator=(const ActiveConversationResult&);
  ActiveConversationResult& operator=(ActiveConversationResult&&) noexcept;
  ~ActiveConversationResult();

  int32_t code = 0;
  std::string message;
  // The conversation holds no answer: the caller sends the first question
  // (only when the success flag is true as well).
  bool need_generate = false;
};

class PhotoAnswerConversationService : public BizService {
 public:
  using ActiveCallback =
      std::function<void(bool success, const ActiveConversationResult&)>;

  ~PhotoAnswerConversationService() override = default;

  virtual void ActiveConversation(const std::string& conversation_id,
                                  bool clear_messages,
                                  ActiveCallback callback) = 0;
};

// Puts the photo-answer conversation service into the registry's factory
// table.
void RegisterPhotoAnswerConversationServices();

}  // namespace kevda
