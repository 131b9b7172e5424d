#include "quenmark/models/audio/asr_msg_handle_view_model_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/audio/audio_records.h"
#include "quenmark/models/audio/asr_biz_model_calls.h"

namespace tv::Audio {

ASRMsgHandleViewModelImpl::ASRMsgHandleViewModelImpl() = default;

ASRMsgHandleViewModelImpl::~ASRMsgHandleViewModelImpl() = default;

void ASRMsgHandleViewModelImpl::OnCreate() {
  AsrMsgHandleViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  KLOG(6) << "[asr msg vm] on create, this = "
          << static_cast<const void*>(this);
}

void ASRMsgHandleViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[asr msg vm] on dispose, this = "
          << static_cast<const void*>(this);
  AsrMsgHandleViewModelStub::OnDispose();
}

void ASRMsgHandleViewModelImpl::HandleSetConversation(
    SetConversationArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSetConversation");
  KLOG(6) << "[asr msg vm] conversation, " << args.conversaion_id
          << ", this = " << static_cast<const void*>(this);
  kevda::BaseModel* asr = asr_calls::Model();
  if (!asr) {
    KLOG(4) << "[asr msg vm] no speech-input model, conversation not looked up";
    return;
  }
  base::variant::Variant call(base::variant::kVariantTypeMap);
  call.Set("conversation_id", base::variant::Variant(args.conversaion_id));
  base::variant::Variant result(base::variant::kVariantTypeMap);
  UnProcessedASRMsgInfo info;
  info.has_unprocessed_msg =
      asr->Call(asr_calls::kMethodUnprocessedItem, &call, &result);
  if (info.has_unprocessed_msg)
    info.session_id = result.GetString("session_id");
  info.conversaion_id = std::move(args.conversaion_id);
  // A record state tells its observers on every write, an unchanged
  // answer too.
  unprocessed_asr_msg_info_->SetValue(std::move(info));
}

bool ASRMsgHandleViewModelImpl::GetUnProcessedASRItem(
    kevda::BaseModel& asr,
    const std::string& conversation_id,
    base::variant::Variant* result) {
  base::variant::Variant call(base::variant::kVariantTypeMap);
  call.Set("conversation_id", base::variant::Variant(conversation_id));
  const bool found = asr.Call(asr_calls::kMethodUnprocessedItem, &call, result);
  KLOG(6) << "has unprocess " << asr_calls::Flag(found) << ", "
          << conversation_id;
  return found;
}

bool ASRMsgHandleViewModelImpl::IsSessionInProgress(
    kevda::BaseModel& asr,
    const std::string& session_id) {
  return !asr_calls::GetSessionState(asr, session_id).processed;
}

void ASRMsgHandleViewModelImpl::HandleCancelOrDelete(
    CancelOrDeleteArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleCancelOrDelete");
  kevda::BaseModel* asr = asr_calls::Model();
  if (!asr) {
    KLOG(4) << "[asr msg vm] no speech-input model, cancel dropped, "
            << args.conversation_id << ", " << args.session_id;
    return;
  }
  base::variant::Variant item(base::variant::kVariantTypeMap);
  if (!GetUnProcessedASRItem(*asr, args.conversation_id, &item)) {
    KLOG(6) << "no unprocess, " << args.conversation_id << ", "
            << args.session_id << ", " << asr_calls::Flag(args.should_cache);
    return;
  }
  const std::string unprocessed = item.GetString("session_id");
  if (unprocessed != args.session_id) {
    KLOG(1) << "session_id not equal: " << unprocessed << ", "
            << args.session_id;
    return;
  }
  const bool in_progress = IsSessionInProgress(*asr, args.session_id);
  KLOG(6) << "cancel but cache: " << args.session_id << ", should_cache "
          << asr_calls::Flag(args.should_cache);
  base::variant::Variant call(base::variant::kVariantTypeMap);
  call.Set("session_id", base::variant::Variant(args.session_id));
  call.Set("should_cache", base::variant::Variant(args.should_cache));
  base::variant::Variant ignored;
  asr->Call(asr_calls::kMethodCancelOrDelete, &call, &ignored);
  if (!args.should_cache && in_progress) {
    KLOG(6) << "toast send interrupted";
    // Through 0, so that the page sees the same toast twice in a row too.
    toast_key_->SetValue(ASRToastKey{kToastNone});
    toast_key_->SetValue(ASRToastKey{kToastSendInterrupted});
  }
}

}  // namespace tv::Audio
