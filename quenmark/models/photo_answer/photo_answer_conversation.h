// The native side of one question of the photo question-answering page: it
// turns the question's parameters into kPhotoAnswer's chat options and asks
// that model to start, load or re-answer the question's conversation. The
// question list owns one per question and uses it on kevda's main looper;
// it has no states of its own and the page cannot address it.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/photo_answer/photo_answer_records.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"

namespace tv::PhotoAnswer {

class PhotoAnswerConversation {
 public:
  explicit PhotoAnswerConversation(Question question);
  PhotoAnswerConversation(const PhotoAnswerConversation&) = delete;
  PhotoAnswerConversation& operator=(const PhotoAnswerConversation&) = delete;
  // Asks the models to drop the conversation's cache and selection; a load
  // still pending is cancelled.
  ~PhotoAnswerConversation();

  void Preload();
  void OnSelected();
  // Keeps the new picture; an active conversation is answered again for it.
  void ReSelectQuestion(const MultiMedia& media);
  void ResumeWhenNetworkConnected();

  const std::string& conversation_id() const {
    return question_.conversation_id;
  }
  // Set once a load request went out; never cleared.
  bool active() const { return active_; }

  // kPhotoAnswer's options for `params`, without the event headers and the
  // report parameters.
  static ChatOptions BuildChatOptions(const ChatParams& params);
  // The parameters in one log line (prompt and main conversation left out).
  static std::string ParamsToString(const ChatParams& params);

 private:
  using LoadJob =
      kevda::AsyncJob<PhotoAnswerBizModelStub::InitialOrLoadPhotoAnswerResult,
                      kevda::GenericError>;

  void InitializeConversation();

  Question question_;
  std::unique_ptr<kevda::AsyncScope> scope_;
  bool active_ = false;
  // The last load request. A second one while it is pending would be
  // refused by the conversation service and would replace the first one's
  // upload, so that the question were never asked.
  std::weak_ptr<LoadJob> load_job_;
};

}  // namespace tv::PhotoAnswer
