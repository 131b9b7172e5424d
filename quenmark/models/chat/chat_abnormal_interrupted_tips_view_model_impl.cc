/*
 * Runs the reload behind the tip for an interrupted answer. Bind puts the tip at rest and opens a
 * scope; a click switches it to the loading form and starts a job in that scope. Result, error and
 * a job that could not start all end in EndReload, which brings the tip back to rest. Unbind, a
 * new Bind and destruction drop the scope and with it the running job.
 */
#include "quenmark/models/chat/chat_abnormal_interrupted_tips_view_model_impl.h"

#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define INTERRUPTED_TIPS_LOG(level) \
  CHAT_VM_LOG("chat_abnormal_interrupted_tips_view_model_impl", level)

namespace tv::Chat {
namespace {

InterruptedTips TipsOf(InterruptedTipsType type) {
  InterruptedTips tips;
  tips.type = static_cast<int64_t>(type);
  return tips;
}

ChatToast ToastOf(ToastType type) {
  ChatToast toast;
  toast.type = static_cast<int64_t>(type);
  return toast;
}

}  // namespace

ChatAbnormalInterruptedTipsViewModelImpl::
    ChatAbnormalInterruptedTipsViewModelImpl() = default;

ChatAbnormalInterruptedTipsViewModelImpl::
    ~ChatAbnormalInterruptedTipsViewModelImpl() {
  // Cancels a running reload first, while the members its continuations use are still alive.
  scope_.reset();
}

void ChatAbnormalInterruptedTipsViewModelImpl::HandleBind(BindArgs&& args) {
  c_id_ = std::move(args.c_id);
  msg_id_ = std::move(args.msg_id);
  // Ends a reload started for the previous answer before the new scope exists, so its result
  // cannot change the tip that is set to rest below.
  scope_.reset();
  scope_ = std::make_unique<kevda::AsyncScope>();
  tips_->SetValue(TipsOf(InterruptedTipsType::kIdle));
}

void ChatAbnormalInterruptedTipsViewModelImpl::HandleUnbind(UnbindArgs&&) {
  c_id_.clear();
  msg_id_.clear();
  scope_.reset();
}

void ChatAbnormalInterruptedTipsViewModelImpl::HandleClick(ClickArgs&&) {
  const int64_t current = tips_->GetValue().type;
  INTERRUPTED_TIPS_LOG(6) << "[Interrupted Tips] click tips: " << current;
  // The tip's own value serves as the busy mark, so a second click during a reload starts no
  // second job. A null scope means that nothing is bound.
  if (current == static_cast<int64_t>(InterruptedTipsType::kReloading) ||
      !scope_)
    return;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    INTERRUPTED_TIPS_LOG(1) << "NOTREACHED() hit."
                            << "model is null";
    return;
  }
  // Set before the job is requested, so that the failure path below, which returns the tip to
  // rest, has the last word.
  tips_->SetValue(TipsOf(InterruptedTipsType::kReloading));
  ChatBizModelStub::LoadLatestPageMessageArgs args;
  args.conversation_id = c_id_;
  auto job = chat->LoadLatestPageMessage(*scope_, std::move(args));
  // Without a job no continuation would ever run, so the reload is ended here as a failure.
  if (!job) {
    EndReload(false);
    return;
  }
  // The job lives in scope_, which this view model owns: a cancelled job
  // (Unbind, Bind, destruction) runs neither continuation.
  job->OnResult([this](const ChatBizModelStub::LoadLatestPageMessageResult& r) {
       OnReloadResult(r);
     })
      ->OnError([this](const kevda::GenericError& error) {
        // Left alone, a failed reload would hold the loading form and turn
        // every later click away until the next Bind.
        INTERRUPTED_TIPS_LOG(1)
            << "[Interrupted Tips] reload failed, code: " << error.code
            << ", msg: " << error.message;
        EndReload(false);
      });
}

void ChatAbnormalInterruptedTipsViewModelImpl::OnReloadResult(
    const ChatBizModelStub::LoadLatestPageMessageResult& result) {
  INTERRUPTED_TIPS_LOG(6) << "[Interrupted Tips] result: "
                          << (result.success ? "1" : "0")
                          << ", msg: " << result.message;
  // A reload can come back as a result and still have failed; such a result gets the same toast as
  // an error.
  EndReload(result.success);
}

void ChatAbnormalInterruptedTipsViewModelImpl::EndReload(bool success) {
  tips_->SetValue(TipsOf(InterruptedTipsType::kIdle));
  if (success)
    return;
  toast_->SetValue(ToastOf(ToastType::kReloadFailed));
  // Returns the property to kNone at once, so the next failure changes its value again and does
  // not repeat the last one.
  toast_->SetValue(ToastOf(ToastType::kNone));
}

}  // namespace tv::Chat
