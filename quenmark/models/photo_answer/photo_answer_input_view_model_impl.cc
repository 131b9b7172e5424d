/*
 * Turns the actions of the photo page's input bar into chat requests and tells the page which
 * input state to show and whether an answer is streaming. OnCreate subscribes to two events;
 * kPhotoAnswer's change of conversation sets conversation_id_, and until that has happened
 * starting and stopping a query are refused. On a change the page is first told which conversation
 * it left, then gets the input state and the streaming flag of the new one. async_scope_ carries
 * the subscriptions and the chat requests and ends with OnDispose. Models are looked up at each
 * use, and a step whose model is absent is skipped.
 */
#include "quenmark/models/photo_answer/photo_answer_input_view_model_impl.h"

#include <optional>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"

// A message is written when its level is not above the current log level, so 1 shows up sooner
// than 6. The caller's << chain becomes the else branch: its operands are evaluated only when the
// line is written, and an else after the macro can't attach to the inner if.
#define INPUT_VM_LOG(level)                           \
  if (::base::log::GetLogLevel() < (level)) {         \
  } else                                              \
    __logwriter((level),                              \
                "quenmark/models/photo_answer/"       \
                "photo_answer_input_view_model_impl", \
                __LINE__, __func__, ::base::log::PrintLog, 1024)

namespace tv::PhotoAnswer {
namespace {

constexpr int32_t kPhotoAnswerChatScene = 19;
constexpr char kFollowUpSkill[] = "unique-skill-shoot-answer-new";
constexpr char kChatSourcePhotoAnswer[] = "1";
// The one conversation state that counts as streaming; any other value sets is_streaming to false.
constexpr int64_t kConversationGenerating = 2;
// Marks that no mode was chosen. It is replaced before an input state reaches the page.
constexpr int64_t kModeNone = 0;
constexpr int64_t kModeDefault = 1;

// The input-type code the server reads per input mode; "" sends no header.
std::string GetInputTypeByMode(int64_t mode) {
  switch (mode) {
    case 1:
      return "11";
    case 2:
      return "12";
    default:
      return std::string();
  }
}

// Gives the options text of a follow-up question, an object with mainConversationInfo inside. The
// id of the question goes under the key queryMsgId, and empty ids are written as empty strings,
// not left out.
std::string MainConversationOptions(const MainConversationInfo& info) {
  base::json::JsonValue main(base::json::kJsonObject);
  main.SetJsonObject("cid", base::json::JsonValue(info.cid));
  main.SetJsonObject("queryMsgId", base::json::JsonValue(info.question_msg_id));
  main.SetJsonObject("answerMsgId", base::json::JsonValue(info.answer_msg_id));
  base::json::JsonValue options(base::json::kJsonObject);
  options.SetJsonObject("mainConversationInfo", std::move(main));
  return options.ToStyledString();
}

// What the page last set as report data; the defaults when it set none.
ReportData ReportDataOf(PhotoAnswerReportBizModelProxy& report) {
  std::unique_ptr<PhotoAnswerReportBizModelStub::GetReportDataResult> data =
      report.GetReportData({});
  return data ? data->report_data : ReportData();
}

}  // namespace

PhotoAnswerInputViewModelImpl::PhotoAnswerInputViewModelImpl() = default;

PhotoAnswerInputViewModelImpl::~PhotoAnswerInputViewModelImpl() {
  // Ended here explicitly, while the other members still exist, because the callbacks use this
  // object. After OnDispose it is already null and this does nothing.
  async_scope_.reset();
}

void PhotoAnswerInputViewModelImpl::OnCreate() {
  PhotoAnswerInputViewModelStub::OnCreate();
  INPUT_VM_LOG(6) << "[shoot answer input] OnCreate";
  // The new scope is in place before the old one ends, so async_scope_ is valid during that
  // teardown. A repeated OnCreate thereby replaces the subscriptions and doesn't double them.
  std::unique_ptr<kevda::AsyncScope> previous =
      std::exchange(async_scope_, std::make_unique<kevda::AsyncScope>());
  previous.reset();
  // The callbacks hold this view model plainly: async_scope_, which owns the
  // subscriptions, ends at disposal at the latest.
  kevda::AsyncScope& scope = *async_scope_;
  // Without the chat model only the streaming updates are lost; the subscription below is made
  // regardless.
  if (std::optional<Chat::ChatBizModelProxy> chat =
          Chat::ChatBizModelProxy::Create()) {
    chat->SubscribeChatConversationStateChangedEvent(
        scope,
        [this](const Chat::ChatBizModelStub::ChatConversationStateChangedEvent&
                   e) { OnChatConversationStateChangedEvent(e); });
  }
  if (std::optional<PhotoAnswerBizModelProxy> photo =
          PhotoAnswerBizModelProxy::Create()) {
    photo->SubscribeCurrentChatConversationChangedEvent(
        scope,
        [this](
            const PhotoAnswerBizModelStub::CurrentChatConversationChangedEvent&
                e) { OnCurrentChatConversationChangedEvent(e); });
  }
}

void PhotoAnswerInputViewModelImpl::OnDispose() {
  INPUT_VM_LOG(6) << "[shoot answer input] OnDispose";
  // From here on the scope is null, which HandleStartQuery and HandleStopQuery check before they
  // send anything.
  async_scope_.reset();
}

void PhotoAnswerInputViewModelImpl::HandleInitChatOptions(
    InitChatOptionsArgs&& args) {
  // Kept for all later queries, until the page sets another.
  chat_model_id_ = std::move(args.chat_model_id);
}

// An empty result means either that there is no chat model or that no conversation is bound yet;
// only the second case is logged. Callers just return on it.
std::optional<Chat::ChatBizModelProxy>
PhotoAnswerInputViewModelImpl::ChatOfConversation() const {
  std::optional<Chat::ChatBizModelProxy> chat =
      Chat::ChatBizModelProxy::Create();
  if (chat && conversation_id_.empty()) {
    INPUT_VM_LOG(1) << "conversation_id_ is empty";
    return std::nullopt;
  }
  return chat;
}

void PhotoAnswerInputViewModelImpl::HandleStartQuery(StartQueryArgs&& args) {
  std::optional<Chat::ChatBizModelProxy> chat = ChatOfConversation();
  if (!chat)
    return;
  // Has to come before the text is moved into the options below, or the length would no longer be
  // that of the question.
  INPUT_VM_LOG(6) << "[shoot answer input] query text len:" << args.text.size()
                  << " conv_id: " << conversation_id_;
  // The request runs in this scope, so after disposal there is nothing to start it with and the
  // query is dropped.
  if (!async_scope_)
    return;
  Chat::ChatBizModelStub::GenerateMessageArgs generate;
  generate.conversation_id = conversation_id_;
  Chat::ChatOptions& options = generate.options;
  options.chat_scene = kPhotoAnswerChatScene;
  options.prompt = std::move(args.text);
  options.chat_model_id = chat_model_id_;
  options.skill_id = kFollowUpSkill;
  options.options = MainConversationOptions(args.main_conversation_info);
  // Without a report model this adds nothing, and the question is still sent.
  FillReportOptions(options, args.mode);
  // Nothing reads the outcome: the page follows the answer through
  // is_streaming and the chat list.
  chat->GenerateMessage(*async_scope_, std::move(generate));
}

void PhotoAnswerInputViewModelImpl::FillReportOptions(
    Chat::ChatOptions& options,
    int64_t mode) const {
  std::optional<PhotoAnswerReportBizModelProxy> report =
      PhotoAnswerReportBizModelProxy::Create();
  if (!report)
    return;
  // With mode 2 and the page id "PhotoPage", the input type becomes "12", the chat source "1" and
  // reportPageId "PhotoPage". A mode other than 1 and 2 leaves the input type empty.
  const ReportData report_data = ReportDataOf(*report);
  options.external_header.event_input_type = GetInputTypeByMode(mode);
  options.external_header.event_chat_source = kChatSourcePhotoAnswer;
  // Makes the three keys below the only custom parameters, whatever the caller had put in.
  options.custom_params.clear();
  options.custom_params["trId"] = report_data.trid;
  options.custom_params["reportPageId"] = report_data.page_id;
  options.custom_params["refer"] = report_data.refer_page_id;
}

void PhotoAnswerInputViewModelImpl::HandleStopQuery(StopQueryArgs&&) {
  std::optional<Chat::ChatBizModelProxy> chat = ChatOfConversation();
  if (!chat)
    return;
  INPUT_VM_LOG(6) << "[shoot answer input] stop conv_id: " << conversation_id_;
  if (!async_scope_)
    return;
  Chat::ChatBizModelStub::StopGenerateMessageArgs stop;
  // Stops the conversation bound at this moment; an answer still running in one left earlier is
  // not touched.
  stop.conversation_id = conversation_id_;
  chat->StopGenerateMessage(*async_scope_, std::move(stop));
}

void PhotoAnswerInputViewModelImpl::HandleSaveInputState(
    SaveInputStateArgs&& args) {
  // The page names the conversation itself, because conversation_id_ has already moved on when the
  // page saves the one it left. The first change reports an empty id as the one left, and a save
  // under that id ends here.
  if (args.conversation_id.empty()) {
    INPUT_VM_LOG(1) << "conversation_id is empty";
    return;
  }
  INPUT_VM_LOG(6) << "[shoot answer input] save input state conv_id:"
                  << args.conversation_id
                  << " mode:" << static_cast<int64_t>(args.input_state.mode)
                  << "text len:" << args.input_state.text.size();
  // A later save replaces the earlier one for the same conversation. Both arguments are moved
  // from, so the log line above must stay ahead of this.
  input_states_.insert_or_assign(std::move(args.conversation_id),
                                 std::move(args.input_state));
}

void PhotoAnswerInputViewModelImpl::HandleUpdateVoiceState(
    UpdateVoiceStateArgs&& args) {
  if (std::optional<PhotoAnswerBizModelProxy> photo =
          PhotoAnswerBizModelProxy::Create()) {
    // Nothing is kept here: kPhotoAnswer holds the way to the conversation pane, which shows the
    // flag.
    PhotoAnswerBizModelStub::UpdateVoiceStateArgs update;
    update.is_recording = args.is_recording;
    photo->UpdateVoiceState(std::move(update));
  }
}

void PhotoAnswerInputViewModelImpl::HandleClickCameraButton(
    ClickCameraButtonArgs&&) {
  std::optional<PhotoAnswerReportBizModelProxy> report =
      PhotoAnswerReportBizModelProxy::Create();
  if (!report)
    return;
  const ReportData report_data = ReportDataOf(*report);
  PhotoAnswerReportBizModelStub::ReportEventArgs event;
  // With the page id "PhotoPage" this reads "OnPageClick#PhotoPage#main_mod#shootmore". The click
  // is reported even while no conversation is bound; the id is then empty.
  event.splicing_code =
      "OnPageClick#" + report_data.page_id + "#main_mod#shootmore";
  event.conversation_id = conversation_id_;
  report->ReportEvent(std::move(event));
}

void PhotoAnswerInputViewModelImpl::OnCurrentChatConversationChangedEvent(
    const PhotoAnswerBizModelStub::CurrentChatConversationChangedEvent& event) {
  // A copy, since conversation_id_ is overwritten below while the old id is still needed twice.
  const std::string old_id = conversation_id_;
  const std::string& new_id = event.conversation_id;
  INPUT_VM_LOG(6) << "[shoot answer input] new_conv_id:" << new_id
                  << " old_conv_id:" << old_id;
  // An empty id doesn't unbind: the last conversation stays in use for queries and stops. A
  // repeated id must not reset what the user is typing.
  if (new_id.empty() || new_id == old_id)
    return;
  // Set before the states are published, because UpdateStreamState and the state events go by this
  // member.
  conversation_id_ = new_id;
  // The page answers with SaveInputState for the conversation it left.
  save_input_state_conversation_id_->SetValue(old_id);
  UpdateInputState(old_id, new_id);
  UpdateStreamState();
}

// Returns a copy, so the caller may change it without altering what was saved. An unknown
// conversation gives mode 0, which UpdateInputState takes as the sign to fill in a mode.
InputState PhotoAnswerInputViewModelImpl::GetInputState(
    const std::string& conversation_id) const {
  auto found = input_states_.find(conversation_id);
  if (found == input_states_.end()) {
    InputState none;
    none.mode = kModeNone;
    return none;
  }
  return found->second;
}

// Never returns mode 0: an unknown conversation and one saved without a mode both give 1.
int64_t PhotoAnswerInputViewModelImpl::GetInputMode(
    const std::string& conversation_id) const {
  auto found = input_states_.find(conversation_id);
  if (found == input_states_.end() ||
      static_cast<int64_t>(found->second.mode) == kModeNone)
    return kModeDefault;
  return static_cast<int64_t>(found->second.mode);
}

void PhotoAnswerInputViewModelImpl::UpdateInputState(
    const std::string& old_id,
    const std::string& new_id) {
  // If A was saved with mode 2 and B never, going from A to B starts B in mode 2 with empty text.
  // If B had been saved with mode 1, it keeps 1. Text is never carried over.
  InputState state = GetInputState(new_id);
  // A conversation without a chosen mode keeps the mode of the one left.
  if (static_cast<int64_t>(state.mode) == kModeNone)
    state.mode = GetInputMode(old_id);
  INPUT_VM_LOG(6) << "[shoot answer input] update input state conv_id:"
                  << new_id << " mode:" << static_cast<int64_t>(state.mode)
                  << " text len:" << state.text.size();
  init_input_state_->SetValue(std::move(state));
}

// Needed at each change of conversation, since state events of conversations other than the bound
// one are dropped and B may have begun generating before it was bound. Without a chat model the
// flag keeps its last value.
void PhotoAnswerInputViewModelImpl::UpdateStreamState() {
  std::optional<Chat::ChatBizModelProxy> chat =
      Chat::ChatBizModelProxy::Create();
  if (!chat)
    return;
  Chat::ChatBizModelStub::GetConversationInfoArgs args;
  args.conversation_id = conversation_id_;
  std::unique_ptr<Chat::ChatBizModelStub::GetConversationInfoResult> info =
      chat->GetConversationInfo(std::move(args));
  // No information about the conversation counts as not streaming.
  const bool streaming =
      info &&
      static_cast<int64_t>(info->conversation.state) == kConversationGenerating;
  INPUT_VM_LOG(6) << "[shoot answer input] update stream state conv_id:"
                  << conversation_id_
                  << " is_streaming:" << (streaming ? 1 : 0);
  is_streaming_->SetValue(streaming);
}

void PhotoAnswerInputViewModelImpl::OnChatConversationStateChangedEvent(
    const Chat::ChatBizModelStub::ChatConversationStateChangedEvent& event) {
  // Generation can go on in a conversation the user has left; its events must not switch the flag
  // of the one shown.
  if (event.conversation_id != conversation_id_)
    return;
  const int64_t state = static_cast<int64_t>(event.state);
  INPUT_VM_LOG(6) << "[shoot answer input] stream state changed conv_id:"
                  << event.conversation_id << " is_streaming:" << state;
  is_streaming_->SetValue(state == kConversationGenerating);
}

}  // namespace tv::PhotoAnswer
