// View model 51: the correction result under one photo message. Action 0
// names the message and fetches its evaluation (asking for one to be made
// when the server has none yet); action 1 asks for one directly. `subTitle`
// shows the value text of the named message's evaluation, from the fetch
// or from a later pushed update.
#pragma once

#include <string>

#include "quenmark/generated/photo_correct/photo_correct_view_models.h"

namespace tv::PhotoCorrect {

class PhotoCorrectViewModelImpl : public PhotoCorrectViewModelStub {
 public:
  PhotoCorrectViewModelImpl();
  ~PhotoCorrectViewModelImpl() override;

 protected:
  void OnCreate() override;
  void HandleGetEvaluationInfo(GetEvaluationInfoArgs&& args) override;
  void HandleRequestCreateEvaluation(
      RequestCreateEvaluationArgs&& args) override;

 private:
  // Shows `info` when it is the evaluation of the named message.
  void TryUpdateSubTitleWithInfo(const EvaluationInfo& info);

  std::string conversation_id_;
  std::string message_id_;
  // The one automatic repeat of a creation is spent for the life of the
  // view model, whatever message it was for.
  bool has_retry_ = false;
};

}  // namespace tv::PhotoCorrect
