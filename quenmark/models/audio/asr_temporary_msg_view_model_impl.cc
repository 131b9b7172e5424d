#include "quenmark/models/audio/asr_temporary_msg_view_model_impl.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/audio/asr_biz_model_calls.h"

namespace tv::Audio {

ASRTemporaryMsgViewModelImpl::ASRTemporaryMsgViewModelImpl() = default;

ASRTemporaryMsgViewModelImpl::~ASRTemporaryMsgViewModelImpl() = default;

void ASRTemporaryMsgViewModelImpl::OnCreate() {
  ASRTemporaryMsgViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  KLOG(6) << "[asr temp msg vm] on create, this = "
          << static_cast<const void*>(this);
  kevda::BaseModel* asr = asr_calls::Model();
  if (!asr)
    return;
  const uint64_t key = asr_calls::SubscriberKey(this);
  // The model calls back with plain pointers: every subscription of this
  // view model ends with its scope, before the view model is freed.
  view_model_scope().MakeSubscription()->SetEndAction(
      [key](kevda::Subscription&) {
        if (kevda::BaseModel* model = asr_calls::Model())
          model->UnsubscribeAll(key);
      });
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  asr->SubscribeWithLocation(
      asr_calls::kEventSessionChanged, key,
      [weak](const kevda::Variant*) {
        if (auto self = weak.lock())
          static_cast<ASRTemporaryMsgViewModelImpl*>(self.get())->UpdateState();
      },
      FROM_HERE);
}

void ASRTemporaryMsgViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[asr temp msg vm] on dispose, this = "
          << static_cast<const void*>(this);
  ASRTemporaryMsgViewModelStub::OnDispose();
}

void ASRTemporaryMsgViewModelImpl::HandleInitContext(InitContextArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleInitContext");
  session_id_ = std::move(args.session_id);
  KLOG(6) << static_cast<const void*>(this)
          << ", init session_id: " << session_id_;
  UpdateState();
}

void ASRTemporaryMsgViewModelImpl::UpdateState() {
  CHECK_ON_LOOPER(checker_, "UpdateState");
  kevda::BaseModel* asr = asr_calls::Model();
  if (!asr)
    return;
  const asr_calls::SessionState session =
      asr_calls::GetSessionState(*asr, session_id_);
  if (!session.processed) {
    state_->SetValue(TemporaryMsgState{kStateLoading});
    KLOG(6) << static_cast<const void*>(this)
            << ", update to loading, session_id: " << session_id_;
  } else if (session.unprocessed) {
    state_->SetValue(TemporaryMsgState{kStateFailed});
    KLOG(6) << static_cast<const void*>(this)
            << ", update to fail, session_id: " << session_id_;
  } else {
    // Recognised and sent: the page replaces the temporary message, which
    // keeps what it shows until then.
    KLOG(6) << static_cast<const void*>(this)
            << ", processed, session_id: " << session_id_;
  }
}

void ASRTemporaryMsgViewModelImpl::HandleRetry(RetryArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleRetry");
  KLOG(6) << static_cast<const void*>(this)
          << ", retry session_id: " << session_id_;
  kevda::BaseModel* asr = asr_calls::Model();
  if (!asr) {
    KLOG(4) << "[asr temp msg vm] no speech-input model, retry dropped";
    return;
  }
  const bool accepted = asr_calls::CallWithSession(
      *asr, asr_calls::kMethodRetry, session_id_, nullptr);
  if (!accepted) {
    // Through 0, so that the page sees a second refusal in a row too.
    toast_key_->SetValue(ASRToastKey{kToastNone});
    toast_key_->SetValue(ASRToastKey{kToastRetryFailed});
  }
  KLOG(6) << "retry: " << session_id_ << ", res: " << asr_calls::Flag(accepted);
}

void ASRTemporaryMsgViewModelImpl::HandleDelete(DeleteArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleDelete");
  KLOG(6) << static_cast<const void*>(this)
          << ", delete session_id: " << session_id_;
  kevda::BaseModel* asr = asr_calls::Model();
  if (!asr) {
    KLOG(4) << "[asr temp msg vm] no speech-input model, delete dropped";
    return;
  }
  asr_calls::CallWithSession(*asr, asr_calls::kMethodDelete, session_id_,
                             nullptr);
}

}  // namespace tv::Audio
