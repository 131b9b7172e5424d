/*
 * Keeps one conversation per question and publishes the question count, the selected index and the
 * multi-select state as observable values. Page actions arrive through the Handle methods, which
 * change the list and then those values; switches and report data are passed on to other models.
 * Select events refresh the edit state for the conversation the page shows now. Network reports
 * come in on another thread, hop to the main looper and start a delayed resume of whichever
 * question is selected when the timer fires.
 */
#include "quenmark/models/photo_answer/photo_answer_list_view_model_impl.h"

#include <optional>
#include <utility>

#include "base/threading/looper.h"
#include "quenmark/models/photo_answer/photo_answer_view_model_log.h"
#include "quenmark/platform/desktop/main_looper_call.h"

#define LIST_LOG(level) \
  PHOTO_ANSWER_VM_LOG("photo_answer_list_view_model_impl", level)

namespace tv::PhotoAnswer {
namespace {

using Chat::ChatSelectedBizModelProxy;
using Chat::ChatSelectedBizModelStub;

// The chat conversation the answer page shows now; empty without
// kPhotoAnswer.
std::string CurrentChatConversationId() {
  std::optional<PhotoAnswerBizModelProxy> model =
      PhotoAnswerBizModelProxy::Create();
  if (!model)
    return std::string();
  std::unique_ptr<PhotoAnswerBizModelStub::GetCurrentChatConversationIdResult>
      result = model->GetCurrentChatConversationId(
          PhotoAnswerBizModelStub::GetCurrentChatConversationIdArgs());
  return result ? result->conversation_id : std::string();
}

// Yields 0 when the model gives no result, so callers can store the value without a check of their
// own.
uint32_t SelectedCount(const ChatSelectedBizModelProxy& selected,
                       const std::string& conversation_id) {
  ChatSelectedBizModelStub::GetSelectedMessagesCountArgs args;
  args.conversation_id = conversation_id;
  std::unique_ptr<ChatSelectedBizModelStub::GetSelectedMessagesCountResult>
      result = selected.GetSelectedMessagesCount(std::move(args));
  return result ? static_cast<uint32_t>(result->count) : 0;
}

}  // namespace

PhotoAnswerListViewModelImpl::PhotoAnswerListViewModelImpl()
    : alive_(std::make_shared<bool>(true)) {
  LIST_LOG(6) << "PhotoAnswerListViewModelImpl construct";
  util::networkinfo::AddNetworkListener(this);
}

PhotoAnswerListViewModelImpl::~PhotoAnswerListViewModelImpl() {
  LIST_LOG(6) << "PhotoAnswerListViewModelImpl destruct";
  // Once this returns the adapter's thread is out of OnConnectivityChanged
  // and never enters it again.
  util::networkinfo::RemoveNetworkListener(this);
  // Must follow the listener's removal: OnConnectivityChanged reads alive_ on the adapter's
  // thread, and a reset at the same moment would be a data race. From here on, lock() in a task
  // still queued gives null.
  alive_.reset();
  // Dropped before the conversations, so the timer's task cannot index a list that is being torn
  // down.
  resume_timer_.reset();
  DestroyConversations();
}

// The handlers capture a bare this, so they may run only while the view model exists; each
// subscription is therefore made with its scope.
void PhotoAnswerListViewModelImpl::OnCreate() {
  kevda::AsyncScope& scope = view_model_scope();
  if (std::optional<PhotoAnswerBizModelProxy> model =
          PhotoAnswerBizModelProxy::Create()) {
    model->SubscribeCurrentChatConversationChangedEvent(
        scope, [this](const PhotoAnswerBizModelStub::
                          CurrentChatConversationChangedEvent&) {
          UpdateSelectEditData();
        });
  }
  if (std::optional<ChatSelectedBizModelProxy> selected =
          ChatSelectedBizModelProxy::Create()) {
    selected->SubscribeSelectModeChangedEvent(
        scope,
        [this](const ChatSelectedBizModelStub::SelectModeChangedEvent& event) {
          OnSelectModeChangedEvent(event);
        });
    selected->SubscribeSelectedMessagesChangedEvent(
        scope,
        [this](
            const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& e) {
          OnSelectedMessagesChangedEvent(e);
        });
  }
  // Events tell only of later changes, so the present state is read once here, after the
  // subscriptions are in place.
  UpdateSelectEditData();
}

void PhotoAnswerListViewModelImpl::HandleInitReportData(
    InitReportDataArgs&& args) {
  std::optional<PhotoAnswerReportBizModelProxy> report =
      PhotoAnswerReportBizModelProxy::Create();
  if (!report)
    return;
  PhotoAnswerReportBizModelStub::SetReportDataArgs data;
  data.agent_id = std::move(args.agent_id);
  data.chat_model_id = std::move(args.chat_model_id);
  data.source = args.source;
  data.page_id = std::move(args.page_id);
  data.refer_page_id = std::move(args.refer_page_id);
  data.trid = std::move(args.trid);
  report->SetReportData(std::move(data));
}

// Appends to the list rather than replacing it: with three questions held, one more makes the
// count 4. An empty batch changes no state, not even the selection.
void PhotoAnswerListViewModelImpl::HandleInitQuestions(
    InitQuestionsArgs&& args) {
  const std::vector<Question>& questions = args.questions.questions;
  if (questions.empty()) {
    LIST_LOG(3) << "questions is empty";
    return;
  }
  LIST_LOG(6) << "init questions with count:" << questions.size();
  for (const Question& question : questions)
    conversations_.push_back(
        std::make_unique<PhotoAnswerConversation>(question));
  // Published before the index, so an observer that sees index 0 already has a count that covers
  // it.
  question_count_->SetValue(static_cast<int32_t>(conversations_.size()));
  // Zero leaves the selection as it was. Any other value moves it to 0, even when preloaded_ makes
  // the preload a no-op; a negative value selects the first question but loads none. The index is
  // set directly, without OnSelected.
  if (args.preload_count != 0) {
    PreloadConversations(args.preload_count);
    current_selected_index_->SetValue(0);
  }
}

// Runs once per list: preloaded_ stays set until HandleClear, so a later batch is not loaded
// ahead. The loop stops at the shorter of the two sizes, so a count of 5 with 3 questions loads 3.
void PhotoAnswerListViewModelImpl::PreloadConversations(int32_t count) {
  LIST_LOG(6) << "preload conversations with count:" << count;
  if (preloaded_)
    return;
  preloaded_ = true;
  // A negative count from the page preloads nothing rather than everything.
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  for (size_t i = 0; i < conversations_.size() && i < n; ++i)
    conversations_[i]->Preload();
}

void PhotoAnswerListViewModelImpl::HandleSelectQuestion(
    SelectQuestionArgs&& args) {
  const int32_t index = args.index;
  const int32_t current = current_selected_index_->GetValue();
  LIST_LOG(6) << "index:" << index
              << ", question size:" << conversations_.size()
              << ", current selected index:" << current;
  // Checked before the range, so -1 while nothing is selected ends here as a repeat and not as an
  // out-of-range error.
  if (index == current) {
    LIST_LOG(3) << "index is same as current selected index, skip";
    return;
  }
  // With three questions, 0 to 2 pass, while 3 and -1 are refused and the selection stays.
  if (index < 0 || static_cast<size_t>(index) >= conversations_.size()) {
    LIST_LOG(1) << "index out of range\xEF\xBC\x8Cindex:" << index
                << ", question size:" << conversations_.size();
    return;
  }
  PhotoAnswerConversation* conversation = conversations_[index].get();
  if (!conversation) {
    LIST_LOG(1) << "conversation is null index:" << index;
    return;
  }
  // Set before OnSelected, so code that runs from there already reads the new index.
  current_selected_index_->SetValue(index);
  conversation->OnSelected();
}

// A pending resume timer is left running. When it fires it finds index -1 and skips, unless a
// question of the next list has been selected by then.
void PhotoAnswerListViewModelImpl::HandleClear(ClearArgs&&) {
  LIST_LOG(6) << "clear";
  DestroyConversations();
  // The list starts over: the next questions are counted, preloaded and
  // selected afresh.
  question_count_->SetValue(0);
  current_selected_index_->SetValue(-1);
  preloaded_ = false;
}

// Works on any question in range, selected or not, and leaves current_selected_index_ alone.
void PhotoAnswerListViewModelImpl::HandleReSelect(ReSelectArgs&& args) {
  const int32_t index = args.index;
  LIST_LOG(6) << "reselect index:" << index
              << ", question size:" << conversations_.size()
              << ", last index:" << current_selected_index_->GetValue();
  if (index >= 0 && static_cast<size_t>(index) < conversations_.size()) {
    conversations_[index]->ReSelectQuestion(args.media);
    return;
  }
  LIST_LOG(1) << "index out of range index:" << index << ","
              << conversations_.size();
}

void PhotoAnswerListViewModelImpl::HandleSetIsTemporaryMode(
    SetIsTemporaryModeArgs&& args) {
  if (std::optional<Chat::ChatBizModelProxy> chat =
          Chat::ChatBizModelProxy::Create()) {
    Chat::ChatBizModelStub::SetIsTemporaryModeArgs call;
    call.is_temporary_mode = args.is_temporary_mode;
    chat->SetIsTemporaryMode(std::move(call));
  }
}

void PhotoAnswerListViewModelImpl::HandleSetIsEnableSensitiveAtomic(
    SetIsEnableSensitiveAtomicArgs&& args) {
  if (std::optional<Chat::ChatBizModelProxy> chat =
          Chat::ChatBizModelProxy::Create()) {
    Chat::ChatBizModelStub::SetEnableSensitiveAtomicArgs call;
    call.enable_sensitive_atomic = args.enable_sensitive_atomic;
    chat->SetEnableSensitiveAtomic(std::move(call));
  }
}

void PhotoAnswerListViewModelImpl::HandleSetAnswerMaskState(
    SetAnswerMaskStateArgs&& args) {
  LIST_LOG(6) << static_cast<const void*>(this);
  std::optional<ParentalVerifyBizModelProxy> verify =
      ParentalVerifyBizModelProxy::Create();
  if (!verify) {
    LIST_LOG(1) << "NOTREACHED() hit."
                << "model is null";
    return;
  }
  ParentalVerifyBizModelStub::SetAnswerMaskStateArgs call;
  call.show_answer_mask = args.show_answer_mask;
  verify->SetAnswerMaskState(std::move(call));
}

// Rebuilds the whole edit state from the model, for creation and for a change of conversation,
// where no select event need follow. Without a mode result the state becomes not editing, type 0,
// count 0.
void PhotoAnswerListViewModelImpl::UpdateSelectEditData() {
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  const std::string id = CurrentChatConversationId();
  ChatSelectedBizModelStub::GetSelectModeArgs args;
  args.conversation_id = id;
  std::unique_ptr<ChatSelectedBizModelStub::GetSelectModeResult> mode =
      selected->GetSelectMode(std::move(args));
  // Starts from a copy of the published value and sets it back whole, so observers get one update
  // with all the fields together.
  SelectEditData data = select_edit_data_->GetValue();
  data.is_editing = mode && mode->mode.in_select_mode;
  data.edit_type = mode ? mode->mode.select_type : 0;
  // The count is asked for only in select mode; otherwise it is 0.
  data.selected_count = data.is_editing ? SelectedCount(*selected, id) : 0;
  LIST_LOG(6) << "conversation_id: " << id << ", edit_type: " << data.edit_type
              << ", is_editing: " << (data.is_editing ? "1" : "0")
              << ", selected_count: " << data.selected_count;
  select_edit_data_->SetValue(std::move(data));
}

// Takes the mode from the event itself and keeps the published selected_count. Events of
// conversations other than the one shown now are dropped.
void PhotoAnswerListViewModelImpl::OnSelectModeChangedEvent(
    const ChatSelectedBizModelStub::SelectModeChangedEvent& event) {
  if (event.conversation_id != CurrentChatConversationId())
    return;
  SelectEditData data = select_edit_data_->GetValue();
  data.is_editing = event.mode.in_select_mode;
  data.edit_type = event.mode.select_type;
  LIST_LOG(6) << "conversation_id: " << event.conversation_id
              << ", edit_type: " << data.edit_type
              << ", is_editing: " << (data.is_editing ? "1" : "0");
  select_edit_data_->SetValue(std::move(data));
}

void PhotoAnswerListViewModelImpl::OnSelectedMessagesChangedEvent(
    const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& event) {
  if (event.conversation_id != CurrentChatConversationId())
    return;
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  SelectEditData data = select_edit_data_->GetValue();
  // The count is read back from the model for this conversation, and the mode fields stay as
  // published.
  data.selected_count = SelectedCount(*selected, event.conversation_id);
  LIST_LOG(6) << "conversation_id: " << event.conversation_id
              << ", selected_count: " << data.selected_count;
  select_edit_data_->SetValue(std::move(data));
}

void PhotoAnswerListViewModelImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  if (!info) {
    LIST_LOG(1) << "i_network_info is nullptr";
    return;
  }
  // A disconnection starts nothing and does not cancel a timer that is already running.
  if (!info->IsConnected())
    return;
  // The timer and the list belong to kevda's main looper.
  PostToMainLooper(FROM_HERE, [this, alive = std::weak_ptr<bool>(alive_)]() {
    // The weak pointer lets a queued task outlive the view model without keeping the flag alive.
    // The check holds because destruction also happens on the main looper, so it cannot fall
    // between lock() and the call; this is not touched before it.
    if (alive.lock())
      RestartResumeTimer();
  });
}

// Must run on the main looper, since the timer is created on the current one.
void PhotoAnswerListViewModelImpl::RestartResumeTimer() {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::CurrentLooper();
  // The timer is owned here and silent once destroyed, so its task never
  // outlives this view model.
  std::shared_ptr<base::threading::Timer> timer = base::threading::CreateTimer(
      main, [this] { ResumeWhenNetworkConnected(); }, FROM_HERE);
  // Replacing the member drops the earlier timer, so a burst of reports ends in one resume:
  // reports at 0 ms and 300 ms give a single one at 800 ms.
  resume_timer_ = timer;
  timer->Start(kResumeDelayMs, false);
}

// The index is read when the timer fires, not when the report came, so a selection made during the
// delay is the one resumed. It is -1 before any selection and after a clear.
void PhotoAnswerListViewModelImpl::ResumeWhenNetworkConnected() {
  const int32_t index = current_selected_index_->GetValue();
  if (index >= 0 && static_cast<size_t>(index) < conversations_.size()) {
    LIST_LOG(6) << "resume when network connected, current selected index:"
                << index << ", question size:" << conversations_.size();
    conversations_[index]->ResumeWhenNetworkConnected();
    return;
  }
  LIST_LOG(3) << "current_selected_index_ is invalid\xEF\xBC\x8C" << index
              << ", skip";
}

// The loop fixes the order, which vector::clear() does not promise. Until clear() runs, the slots
// already reset hold null while the size is unchanged.
void PhotoAnswerListViewModelImpl::DestroyConversations() {
  // In list order, as the page gave them.
  for (std::unique_ptr<PhotoAnswerConversation>& conversation : conversations_)
    conversation.reset();
  conversations_.clear();
}

}  // namespace tv::PhotoAnswer
