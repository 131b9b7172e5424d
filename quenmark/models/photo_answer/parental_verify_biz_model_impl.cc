/*
 * Keeps one flag for the answer mask and passes each change on. A set call that changes the flag
 * stores it, fires an event to the pages and then tells the parental verify service; a get call
 * reads the flag without telling anyone.
 */
#include "quenmark/models/photo_answer/parental_verify_biz_model_impl.h"

#include <memory>

#include "kevda/services/parental_verify/parental_verify_service.h"
#include "quenmark/models/photo_answer/photo_answer_log.h"

#define PARENTAL_VERIFY_LOG(level) \
  PHOTO_ANSWER_LOG("parental_verify_biz_model_impl", level)

namespace tv::PhotoAnswer {

ParentalVerifyBizModelImpl::ParentalVerifyBizModelImpl() = default;
ParentalVerifyBizModelImpl::~ParentalVerifyBizModelImpl() = default;

void ParentalVerifyBizModelImpl::OnInitialize() {
  PARENTAL_VERIFY_LOG(6) << "init";
  ParentalVerifyBizModelStub::OnInitialize();
}

void ParentalVerifyBizModelImpl::OnUnInitialize() {
  PARENTAL_VERIFY_LOG(6) << "unInit";
  ParentalVerifyBizModelStub::OnUnInitialize();
}

ParentalVerifyBizModelStub::SetAnswerMaskStateResult
ParentalVerifyBizModelImpl::OnInvokeCallSetAnswerMaskState(
    SetAnswerMaskStateArgs&& args) {
  // Repeating the current state fires nothing: on a new model a first set to false is silent, and
  // a set to true notifies once.
  if (args.show_answer_mask != show_answer_mask_) {
    // Stored before the notification, which takes the value from the member and not from an
    // argument.
    show_answer_mask_ = args.show_answer_mask;
    NotifyAnswerMaskStateChanged();
  }
  return {};
}

ParentalVerifyBizModelStub::GetAnswerMaskStateResult
ParentalVerifyBizModelImpl::OnInvokeCallGetAnswerMaskState(
    GetAnswerMaskStateArgs&&) {
  GetAnswerMaskStateResult result;
  result.show_answer_mask = show_answer_mask_;
  return result;
}

void ParentalVerifyBizModelImpl::NotifyAnswerMaskStateChanged() {
  PARENTAL_VERIFY_LOG(6) << "show mask state change: " << show_answer_mask_;
  auto event = std::make_unique<AnswerMaskStateChangedEvent>();
  event->show_answer_mask = show_answer_mask_;
  FireEvent(kEventAnswerMaskStateChangedEvent, std::move(event));
  // The pages hear first; then the services that show answers follow.
  if (kevda::ParentalVerifyService* verify =
          kevda::ParentalVerifyServiceInstance())
    verify->SetAnswerMaskState(show_answer_mask_);
}

}  // namespace tv::PhotoAnswer
