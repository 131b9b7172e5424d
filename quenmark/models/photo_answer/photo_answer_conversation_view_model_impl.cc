/*
 * Drives the state that the page shows for one conversation pane: an error toast, two feedback
 * windows, the last touch and the recording flag. HandleActive stores the conversation id and
 * subscribes to three models within async_scope_; their events then arrive in the On... methods,
 * which write the observable values. Deactivating or destroying the pane resets the scope and so
 * stops the events. The Close and Show helpers copy a value, change it and set it back as a whole,
 * which is how a change reaches the page.
 */
#include "quenmark/models/photo_answer/photo_answer_conversation_view_model_impl.h"

#include <optional>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"

// The empty branch with its own else keeps the macro usable inside an unbraced if, whose else
// would otherwise bind to the macro's. Streamed operands are evaluated only when the level passes:
// at log level 4, a level 1 or 4 line is written and a level 6 line costs one comparison.
#define CONV_VM_LOG(level)                                   \
  if (::base::log::GetLogLevel() < (level)) {                \
  } else                                                     \
    __logwriter((level),                                     \
                "quenmark/models/photo_answer/"              \
                "photo_answer_conversation_view_model_impl", \
                __LINE__, __func__, ::base::log::PrintLog, 1024)

namespace tv::PhotoAnswer {
namespace {

// Compared with the state of a modify event. A successful event with another value, such as 0,
// opens neither window.
constexpr int64_t kLike = 1;
constexpr int64_t kDislike = -1;
// Tells the page which notice a toast is: a failed like or dislike, or a sensitive share.
constexpr int64_t kToastSuitableFailed = 1;
constexpr int64_t kToastSensitiveShare = 2;

// Serves both feedback windows, which share these field names. It takes the current value by copy
// and returns it changed, so fields not set here keep their content and nothing is published until
// the caller sets the result.
template <typename Window>
Window OpenedFor(Window window, const Chat::SuitableMessage& message) {
  window.visible = true;
  window.conversation_id = message.conversation_id;
  window.server_index = message.aux_index;
  // The message's index is narrowed to 32 bits for the window; aux_index is what becomes the
  // server index above.
  window.content_index = static_cast<int32_t>(message.index);
  window.trace_id = message.ref_id;
  return window;
}

}  // namespace

PhotoAnswerConversationViewModelImpl::PhotoAnswerConversationViewModelImpl() =
    default;

PhotoAnswerConversationViewModelImpl::~PhotoAnswerConversationViewModelImpl() {
  // Also for a pane that was never active: the selection model then forgets
  // the empty conversation's selection.
  if (std::optional<Chat::ChatMsgItemContentBizModelProxy> content =
          Chat::ChatMsgItemContentBizModelProxy::Create()) {
    Chat::ChatMsgItemContentBizModelStub::ClearSelectedContentIndexArgs args;
    args.conversation_id = conversation_id_;
    content->ClearSelectedContentIndex(std::move(args));
  }
  // Ends the subscriptions while the members their callbacks write to still exist.
  async_scope_.reset();
}

// May be called again without a deactivation in between, for instance to move the pane to another
// conversation: the new scope replaces the old one and the subscriptions are made afresh.
void PhotoAnswerConversationViewModelImpl::HandleActive(ActiveArgs&& args) {
  if (async_scope_) {
    CONV_VM_LOG(4) << static_cast<const void*>(this)
                   << " async_scope_ is not null,will cancel all request, "
                      "conversation_id_: "
                   << conversation_id_;
  }
  // The old scope goes after the new one is in place, ending its
  // subscriptions, so no event is handled twice.
  std::unique_ptr<kevda::AsyncScope> previous =
      std::exchange(async_scope_, std::make_unique<kevda::AsyncScope>());
  previous.reset();
  // Set after the old subscriptions have ended and before the new ones begin, because
  // OnModifyStateReponseEvent compares incoming events with this id.
  conversation_id_ = std::move(args.conversation_id);
  CONV_VM_LOG(6) << static_cast<const void*>(this)
                 << " conversation_id: " << conversation_id_;
  is_active_ = true;

  // The callbacks hold this view model plainly: async_scope_, which owns the
  // subscriptions, ends before it does.
  kevda::AsyncScope& scope = *async_scope_;
  // Each model is looked up on its own; if one is absent, the pane merely goes without that
  // model's events.
  if (std::optional<Chat::ChatSuitableBizModelProxy> suitable =
          Chat::ChatSuitableBizModelProxy::Create()) {
    suitable->SubscribeModifyStateReponseEvent(
        scope,
        [this](
            const Chat::ChatSuitableBizModelStub::ModifyStateReponseEvent& e) {
          OnModifyStateReponseEvent(e);
        });
  }
  if (std::optional<Chat::ChatSelectedBizModelProxy> selected =
          Chat::ChatSelectedBizModelProxy::Create()) {
    selected->SubscribeToggleedSensitiveShareEvent(
        scope,
        [this](
            const Chat::ChatSelectedBizModelStub::ToggleedSensitiveShareEvent&
                e) { OnToggleedSensitiveShareEvent(e); });
  }
  if (std::optional<PhotoAnswerBizModelProxy> photo =
          PhotoAnswerBizModelProxy::Create()) {
    photo->SubscribeDetailViewTouchEvent(
        scope, [this](const PhotoAnswerBizModelStub::DetailViewTouchEvent& e) {
          OnDetailViewTouchEvent(e);
        });
    photo->SubscribeVoiceStateChangedEvent(
        scope,
        [this](const PhotoAnswerBizModelStub::VoiceStateChangedEvent& e) {
          OnVoiceStateChangedEvent(e);
        });
  }
}

// A second call is logged and ignored. conversation_id_ outlives the deactivation, so the
// destructor can still clear that conversation's selection, and the values shown on the page are
// left as they were.
void PhotoAnswerConversationViewModelImpl::HandleDeactive(DeactiveArgs&&) {
  if (!is_active_) {
    CONV_VM_LOG(1) << static_cast<const void*>(this)
                   << " conversation_id: " << conversation_id_
                   << " is not active";
    return;
  }
  CONV_VM_LOG(6) << static_cast<const void*>(this) << conversation_id_;
  async_scope_.reset();
  is_active_ = false;
}

// Refused for an inactive pane, which would otherwise name its old conversation, or an empty id,
// as the current one.
void PhotoAnswerConversationViewModelImpl::HandleBindInput(BindInputArgs&&) {
  if (!is_active_) {
    CONV_VM_LOG(1) << static_cast<const void*>(this)
                   << " conversation_id: " << conversation_id_
                   << " is not active";
    return;
  }
  if (std::optional<PhotoAnswerBizModelProxy> photo =
          PhotoAnswerBizModelProxy::Create()) {
    PhotoAnswerBizModelStub::SetCurrentChatConversationIdArgs args;
    args.conversation_id = conversation_id_;
    photo->SetCurrentChatConversationId(std::move(args));
  }
}

void PhotoAnswerConversationViewModelImpl::HandleErrToastClose(
    ErrToastCloseArgs&&) {
  CONV_VM_LOG(6) << static_cast<const void*>(this)
                 << "conversation_id: " << conversation_id_;
  CloseErrToast();
}

void PhotoAnswerConversationViewModelImpl::HandleLikeFeedbackWndClose(
    LikeFeedbackWndCloseArgs&&) {
  CONV_VM_LOG(6) << static_cast<const void*>(this)
                 << "conversation_id: " << conversation_id_;
  CloseLikeFeedbackWnd();
}

void PhotoAnswerConversationViewModelImpl::HandleDislikeFeedbackWndClose(
    DislikeFeedbackWndCloseArgs&&) {
  CONV_VM_LOG(6) << static_cast<const void*>(this)
                 << "conversation_id: " << conversation_id_;
  CloseDislikeFeedbackWnd();
}

// Only visible changes. The type, error code and message stay in the value, so the page still has
// the toast's content while it is closing. The two window helpers below work the same way.
void PhotoAnswerConversationViewModelImpl::CloseErrToast() {
  ErrToast toast = err_toast_->GetValue();
  toast.visible = false;
  err_toast_->SetValue(std::move(toast));
}

void PhotoAnswerConversationViewModelImpl::CloseLikeFeedbackWnd() {
  LikeFeedbackWnd window = like_feedback_wnd_->GetValue();
  window.visible = false;
  like_feedback_wnd_->SetValue(std::move(window));
}

void PhotoAnswerConversationViewModelImpl::CloseDislikeFeedbackWnd() {
  DislikeFeedbackWnd window = dislike_feedback_wnd_->GetValue();
  window.visible = false;
  dislike_feedback_wnd_->SetValue(std::move(window));
}

// Showing over a visible toast takes two updates: first the old content with visible false, then
// the new content with visible true. Over a hidden toast it takes one. The caller's visible flag
// does not matter, as it is set here.
void PhotoAnswerConversationViewModelImpl::ShowErrToast(
    const std::string& msg_id,
    ErrToast toast) {
  CONV_VM_LOG(6) << static_cast<const void*>(this) << "msg_id: " << msg_id
                 << " toast_type: " << static_cast<int64_t>(toast.type)
                 << ", error_code: " << toast.error_code;
  // The page sees the old toast go before the new one comes.
  if (err_toast_->GetValue().visible)
    CloseErrToast();
  toast.visible = true;
  err_toast_->SetValue(std::move(toast));
}

void PhotoAnswerConversationViewModelImpl::ShowLikeFeedbackWnd(
    const Chat::SuitableMessage& message) {
  CONV_VM_LOG(6) << static_cast<const void*>(this)
                 << "msg_id: " << message.msg_id;
  if (like_feedback_wnd_->GetValue().visible)
    CloseLikeFeedbackWnd();
  // Read again after the possible close, so OpenedFor starts from the hidden value and turns
  // visible back on with the new message's fields.
  like_feedback_wnd_->SetValue(
      OpenedFor(like_feedback_wnd_->GetValue(), message));
}

void PhotoAnswerConversationViewModelImpl::ShowDislikeFeedbackWnd(
    const Chat::SuitableMessage& message) {
  CONV_VM_LOG(6) << static_cast<const void*>(this)
                 << "msg_id: " << message.msg_id;
  if (dislike_feedback_wnd_->GetValue().visible)
    CloseDislikeFeedbackWnd();
  // Same order as for the like window; close and reopen are separate updates even when the message
  // is the same.
  dislike_feedback_wnd_->SetValue(
      OpenedFor(dislike_feedback_wnd_->GetValue(), message));
}

// Picks the reaction to a finished like or dislike: a failure shows the toast and opens no window,
// a success opens the window that matches the state.
void PhotoAnswerConversationViewModelImpl::OnModifyStateReponseEvent(
    const Chat::ChatSuitableBizModelStub::ModifyStateReponseEvent& event) {
  // The event can concern another conversation than this pane's, and without this test its window
  // or toast would open here too.
  if (event.message.conversation_id != conversation_id_)
    return;
  if (!event.response.success) {
    ErrToast toast;
    toast.type = kToastSuitableFailed;
    toast.visible = false;
    // The code and text are passed on from the response unchanged; the type is what marks the
    // toast as a failed like or dislike.
    toast.error_code = event.response.error_code;
    toast.error_message = event.response.message;
    ShowErrToast(event.message.msg_id, std::move(toast));
    return;
  }
  if (event.state == kLike)
    ShowLikeFeedbackWnd(event.message);
  else if (event.state == kDislike)
    ShowDislikeFeedbackWnd(event.message);
}

void PhotoAnswerConversationViewModelImpl::OnToggleedSensitiveShareEvent(
    const Chat::ChatSelectedBizModelStub::ToggleedSensitiveShareEvent& event) {
  // No conversation filter: every active pane shows the notice.
  ErrToast toast;
  // A notice rather than a failure, so the error code is 0 and the message stays at its default.
  // ShowErrToast turns it visible, replacing a toast that is still open.
  toast.type = kToastSensitiveShare;
  toast.visible = false;
  toast.error_code = 0;
  ShowErrToast(event.message.msg_id, std::move(toast));
}

// Copies the three coordinates as they come, without conversion and without a conversation check.
// Each event replaces the previous touch.
void PhotoAnswerConversationViewModelImpl::OnDetailViewTouchEvent(
    const PhotoAnswerBizModelStub::DetailViewTouchEvent& event) {
  DetailViewTouch touch;
  touch.x = event.x;
  touch.y = event.y;
  touch.content_top_y = event.content_top_y;
  detail_view_touch_->SetValue(std::move(touch));
}

// Mirrors the event's flag. Nothing resets it on deactivation, so the value holds until the next
// event received while the pane is active.
void PhotoAnswerConversationViewModelImpl::OnVoiceStateChangedEvent(
    const PhotoAnswerBizModelStub::VoiceStateChangedEvent& event) {
  is_recording_->SetValue(event.is_recording);
}

}  // namespace tv::PhotoAnswer
