/*
 * Turns events from the chat input model into requests to the recommend model, and publishes the
 * answers as one observable list. OnCreate subscribes to text, focus, search and attachment
 * changes; a change that allows the strip goes through ShowRecommendIfNeeded, which picks hot
 * words or suggestions by whether the box holds text. Answers arrive later, when the box may have
 * changed, so the result handlers check its state again before publishing. Hiding is itself a
 * publication: HideRecommend sets an empty list on the same observable. The remaining handlers
 * serve clicks, the temporary-chat flag and closing the keyboard.
 */
#include "quenmark/models/chat/chat_input_recommend_view_model_impl.h"

#include <optional>
#include <string>
#include <utility>

#include "kevda/util/report_util.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/recommend/recommend_type_models.h"
#include "quenmark/models/chat/chat_input_recommend_highlight.h"
#include "quenmark/models/chat/chat_view_model_log.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

// Fixes the log tag, so a use gives only the level. Here 1 marks a missing model or unexpected
// input, 3 a failed request, 4 a skipped report, 6 the ordinary flow, and 7 the typed text in
// debug builds.
#define RECOMMEND_VM_LOG(level) \
  CHAT_VM_LOG("chat_input_recommend_view_model_impl", level)

namespace tv::Chat {
namespace {

using Recommend::RecommendBizModelProxy;
using Recommend::RecommendBizModelStub;

// The first three values go into the published list's type. HandleClickInputRecommend compares a
// click's recommend_type with the first two, so their numbers must agree with what the click
// sends.
constexpr int64_t kHotWords = 0;
constexpr int64_t kSuggestions = 1;
// Used only with empty lists; a list that carries items has type 0 or 1.
constexpr int64_t kNothing = 2;
constexpr uint32_t kFocused = 1;
// Search state is tested against this one value, so every other state counts as net search being
// on.
constexpr uint32_t kNetSearchOff = 0;
constexpr int32_t kHotWordCount = 4;

// Creates a proxy at each use instead of keeping one. The result can be empty, and callers test it
// before asking anything.
std::optional<ChatInputBizModelProxy> Input() {
  return ChatInputBizModelProxy::Create();
}

}  // namespace

// Without an input model no subscription is made, and nothing here tries again later; only the
// Handle... commands would still act.
void ChatInputRecommendViewModelImpl::OnCreate() {
  ChatInputRecommendViewModelStub::OnCreate();
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1)
        << "ChatInputRecommendViewModelImpl::OnCreate model is null";
    return;
  }
  kevda::AsyncScope& scope = view_model_scope();
  // The subscriptions end with view_model_scope(), before this is freed.
  input->SubscribeInputTextChangedEvent(
      scope, [this](const ChatInputBizModelStub::InputTextChangedEvent& e) {
        // An event without text keeps the earlier time, so clearing the box doesn't restart the
        // latency measurement. The refresh below runs in both cases: it is what switches the strip
        // from suggestions back to hot words once the box is emptied.
        if (e.has_text)
          input_change_time_ms_ =
              static_cast<uint64_t>(util::time::GetTimestampMsec());
        ShowRecommendIfNeeded();
      });
  // Gaining focus still goes through the full check, since the other conditions may forbid the
  // strip. Losing it needs no check and hides at once.
  input->SubscribeInputFocusChangedEvent(
      scope, [this](const ChatInputBizModelStub::InputFocusChangedEvent& e) {
        if (e.new_state == kFocused)
          ShowRecommendIfNeeded();
        else
          HideRecommend(kNothing);
      });
  input->SubscribeInputSearchStateChangedEvent(
      scope,
      [this](const ChatInputBizModelStub::InputSearchStateChangedEvent& e) {
        if (e.search_state != kNetSearchOff)
          ShowRecommendIfNeeded();
        else
          HideRecommend(kNothing);
      });
  // The branches are the reverse of the two subscriptions above: a true value hides.
  input->SubscribeHasAttachmentChangedEvent(
      scope, [this](const ChatInputBizModelStub::HasAttachmentChangedEvent& e) {
        if (e.value)
          HideRecommend(kNothing);
        else
          ShowRecommendIfNeeded();
      });
}

// Entry point for every event that may show the strip. The order matters: the first-focus gate,
// then the shared conditions, then the choice by text. The first two hide the strip when they
// fail, so a list shown earlier doesn't stay up.
void ChatInputRecommendViewModelImpl::ShowRecommendIfNeeded() {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1)
        << "ChatInputRecommendViewModelImpl::ShowRecommendIfNeeded model is "
           "null";
    return;
  }
  // A missing answer counts as "not yet focused". Until the first focus has happened, each pass
  // hides the strip and also sets the input model's auto-show-keyboard flag to false.
  auto occurred = input->HasFirstFocusOccurred({});
  if (!occurred || !occurred->occurred) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "CommonRecommendStateChecker: "
                           "has_first_focus_occurred";
    HideRecommend(kNothing);
    ChatInputBizModelStub::SetIsFirstAtuoShowKeyboradArgs args;
    args.value = false;
    input->SetIsFirstAtuoShowKeyborad(std::move(args));
    return;
  }
  if (!CommonRecommendStateChecker()) {
    HideRecommend(kNothing);
    return;
  }
  if (IsCurrentInputHasText()) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "ShowRecommendIfNeeded ShowSearchRecommendIfNeeded";
    ShowSearchRecommendIfNeeded();
  } else {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "ShowRecommendIfNeeded ShowHotRecommendIfNeeded";
    ShowHotRecommendIfNeeded();
  }
}

// Asked before a request and again when its answer arrives. It only reports; the caller decides
// whether to hide or to leave the list as it is.
bool ChatInputRecommendViewModelImpl::CommonRecommendStateChecker() {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "CommonRecommendStateChecker model is null";
    return false;
  }
  // For focus and search state a missing answer refuses the strip, as both must be known to be on.
  auto focus = input->GetInputFocusSate({});
  if (!focus || focus->new_state != kFocused) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "CommonRecommendStateChecker: focused is null";
    return false;
  }
  auto search = input->GetInputSearchState({});
  if (!search || search->search_state == kNetSearchOff) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "CommonRecommendStateChecker: is not net search";
    return false;
  }
  // For attachment and project session the default is the opposite: a missing answer passes, and
  // only a definite true refuses.
  auto attachment = input->HasAttachment({});
  if (attachment && attachment->value) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "CommonRecommendStateChecker: has attachment";
    return false;
  }
  auto project = input->IsProjectSession({});
  if (project && project->value) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "CommonRecommendStateChecker: is project_session";
    return false;
  }
  return true;
}

// The input model is only tested for presence here; the refresh itself goes to the recommend
// model.
void ChatInputRecommendViewModelImpl::ShowHotRecommendIfNeeded() {
  if (!Input()) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "ShowHotRecommendIfNeeded model is null";
    return;
  }
  RefreshHotRecommendArgs args;
  args.count = kHotWordCount;
  HandleRefreshHotRecommend(std::move(args));
}

// Reached from ShowHotRecommendIfNeeded with a count of 4, and as a command handler with the count
// its sender chose. The box's state isn't tested before the request, only when the result comes
// in.
void ChatInputRecommendViewModelImpl::HandleRefreshHotRecommend(
    RefreshHotRecommendArgs&& args) {
  std::optional<RecommendBizModelProxy> recommend =
      RecommendBizModelProxy::Create();
  if (!recommend) {
    RECOMMEND_VM_LOG(1) << "NOTREACHED() hit."
                        << "model is null";
    return;
  }
  // Done once per view model: later refreshes do not cancel a fetch that is still running. It must
  // come before GetRecommendHotWords below, or it would withdraw the new request.
  if (first_hot_refresh_) {
    recommend->CancelGetRecommendHotWords({});
    first_hot_refresh_ = false;
  }
  RecommendBizModelStub::GetRecommendHotWordsArgs request;
  request.count = args.count;
  auto job =
      recommend->GetRecommendHotWords(view_model_scope(), std::move(request));
  if (!job)
    return;
  // The job belongs to view_model_scope(): it never answers a freed view
  // model.
  job->OnResult(
      [this](const RecommendBizModelStub::GetRecommendHotWordsResult& result) {
        if (!result.success) {
          RECOMMEND_VM_LOG(3) << "ChatInputRecommendViewModelImpl::"
                                 "HandleRefreshHotRecommend network result "
                                 "failed";
          // With text in the box the strip may be showing suggestions, which a failed hot-word
          // fetch must not clear.
          if (!IsCurrentInputHasText())
            HideRecommend(kNothing);
          return;
        }
        // Clears the strip before the new words are published. An empty result depends on this,
        // because HandleHotRecommendRequestResult returns on an empty list without publishing
        // anything.
        if (!IsCurrentInputHasText())
          HideRecommend(kSuggestions);
        InputRecommendItems items;
        for (const Recommend::HotWord& word : result.hot_words) {
          InputRecommendItem item;
          item.id = word.id;
          item.text = word.text;
          items.input_recommend_items.push_back(std::move(item));
        }
        HandleHotRecommendRequestResult(std::move(items));
      });
}

// Publishes only a non-empty list while the shared conditions still hold; otherwise the observable
// keeps its current value. The type is set here, as the caller leaves it unset.
void ChatInputRecommendViewModelImpl::HandleHotRecommendRequestResult(
    InputRecommendItems items) {
  if (!CommonRecommendStateChecker()) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "HandleHotRecommendRequestResult state checker "
                           "error";
    return;
  }
  if (items.input_recommend_items.empty()) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "HandleHotRecommendRequestResult list is null";
    return;
  }
  RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                         "HandleHotRecommendRequestResult: hot recommend count"
                      << items.input_recommend_items.size();
  items.type = kHotWords;
  input_recommend_list_->SetValue(std::move(items));
}

// Suggestions can be switched off in the input model, and a missing answer counts as off. The
// strip is then cleared while there is text, so hot words from the empty box don't remain beside
// typed text.
void ChatInputRecommendViewModelImpl::ShowSearchRecommendIfNeeded() {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "ShowSearchRecommendIfNeeded model is null";
    return;
  }
  auto enabled = input->GetEnablePromptSug({});
  if (enabled && enabled->value) {
    auto text = input->GetInputText({});
    RefreshSearchRecommend(text ? text->text : std::string());
    return;
  }
  RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                         "ShowSearchRecommendIfNeede enable_prompt_sug is "
                         "close";
  if (IsCurrentInputHasText())
    HideRecommend(kHotWords);
}

// Sends one request per call and cancels none, so answers to older texts can still arrive.
// HandleSearchRecommendRequestResult sorts those out by comparing the highlight with the current
// text.
void ChatInputRecommendViewModelImpl::RefreshSearchRecommend(
    const std::string& text) {
  std::optional<RecommendBizModelProxy> recommend =
      RecommendBizModelProxy::Create();
  if (!recommend) {
    RECOMMEND_VM_LOG(1) << "NOTREACHED() hit."
                        << "model is null";
    return;
  }
  RecommendBizModelStub::GetRecommendPromptSugsArgs request;
  request.prompt = text;
  auto job =
      recommend->GetRecommendPromptSugs(view_model_scope(), std::move(request));
  if (!job)
    return;
  job->OnResult(
      [this](
          const RecommendBizModelStub::GetRecommendPromptSugsResult& result) {
        if (!result.success) {
          RECOMMEND_VM_LOG(3) << "ChatInputRecommendViewModelImpl::"
                                 "RefreshSearchRecommend network result failed";
          HideRecommend(IsCurrentInputHasText() ? kNothing : kSuggestions);
          return;
        }
        InputRecommendItems items;
        items.type = kSuggestions;
        for (const Recommend::PromptSug& sug : result.prompt_sugs) {
          InputRecommendItem item;
          item.id = sug.sug_id;
          item.text = sug.sug;
          item.display_style = sug.display;
          items.input_recommend_items.push_back(std::move(item));
        }
        // Reported before the result is examined, so a successful answer counts even if it is
        // empty or is then dropped as outdated.
        ReportSugLatency();
        HandleSearchRecommendRequestResult(std::move(items));
      });
}

// The duration runs from the last text event that carried text, not from the sending of the
// request. With that event at 1200 ms and the answer at 1350 ms, 150 is reported.
void ChatInputRecommendViewModelImpl::ReportSugLatency() {
  uint64_t now = static_cast<uint64_t>(util::time::GetTimestampMsec());
  uint64_t duration = now - input_change_time_ms_;
  // kCall adds the current agent, conversation and trace ids to the report.
  std::optional<Call::CallBizModelProxy> call =
      Call::CallBizModelProxy::Create();
  if (!call) {
    RECOMMEND_VM_LOG(4) << "ChatInputRecommendViewModelImpl::"
                           "ReportSugLatency call model is null, skip report "
                           "duration "
                        << duration;
    return;
  }
  Call::CallBizModelStub::ReportCallEventArgs args;
  args.splicing_code =
      "OnAgentChat#AllAgentPage#main_mod#perf_input_to_sug_response_duration";
  args.properties["MV501"] = std::to_string(duration);
  call->ReportCallEvent(std::move(args));
}

// Decides whether an answer still fits the box. An empty list hides the strip, while an answer
// that arrives after the text is gone or has changed is dropped and leaves the current list in
// place.
void ChatInputRecommendViewModelImpl::HandleSearchRecommendRequestResult(
    InputRecommendItems items) {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "NOTREACHED() hit."
                        << "model is null";
    return;
  }
  if (!CommonRecommendStateChecker()) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "HandleSearchRecommendRequestResult state checker "
                           "error";
    return;
  }
  auto has_text = input->HasInputText({});
  bool text_present = has_text && has_text->has_text;
  if (items.input_recommend_items.empty()) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "HandleSearchRecommendRequestResult list is null";
    HideRecommend(text_present ? kNothing : kSuggestions);
    return;
  }
  if (!text_present) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "HandleSearchRecommendRequestResult text is null";
    return;
  }
  // The answer is tied to its prompt through the marked part of the first item; the other items
  // aren't compared. If "ca" was sent and the box now holds "cat", a first item of
  // "<span>ca</span>t" gives "ca", the lengths differ and the list is dropped. "CA" against "ca"
  // passes, since case is ignored. An item without a span gives an empty highlight, which can
  // match only an empty text.
  std::string highlight = HighlightStrFromDisplayStyle(
      items.input_recommend_items.front().display_style);
  auto text = input->GetInputText({});
  if (!text || !EqualsIgnoringCase(highlight, text->text)) {
    RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                           "HandleSearchRecommendRequestResult text mismatch";
    return;
  }
  items.type = kSuggestions;
  RECOMMEND_VM_LOG(6)
      << "ChatInputRecommendViewModelImpl::HandleSearchRecommendRequestResult: "
         "search recommend count"
      << items.input_recommend_items.size();
  input_recommend_list_->SetValue(std::move(items));
}

std::string ChatInputRecommendViewModelImpl::HighlightStrFromDisplayStyle(
    const std::string& display_style) {
  std::optional<std::string> highlight =
      HighlightFromDisplayStyle(display_style);
  if (!highlight) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "HighlightStrFromDisplayStyle display style parse "
                           "error!";
    return {};
  }
  // The highlight is the user's typed text: its length only, the text
  // itself at debug level in debug builds.
  RECOMMEND_VM_LOG(6) << "ChatInputRecommendViewModelImpl::"
                         "HighlightStrFromDisplayStyle highlightedText length: "
                      << highlight->size();
#ifndef NDEBUG
  RECOMMEND_VM_LOG(7) << "ChatInputRecommendViewModelImpl::"
                         "HighlightStrFromDisplayStyle highlightedText: "
                      << *highlight;
#endif
  // The move is needed to avoid a copy: the string lives inside the optional, so returning it
  // wouldn't move by itself.
  return std::move(*highlight);
}

// The list is emptied first, so the strip disappears even when the input model is missing; only
// the notice to that model is then skipped. The type stays on the empty list for its observers.
void ChatInputRecommendViewModelImpl::HideRecommend(int64_t type) {
  InputRecommendItems hidden;
  hidden.type = type;
  input_recommend_list_->SetValue(std::move(hidden));
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1)
        << "ChatInputRecommendViewModelImpl::HideHotRecommend model is null";
    return;
  }
  ChatInputBizModelStub::HotRecommendDisplayChangedArgs args;
  args.display = false;
  input->HotRecommendDisplayChanged(std::move(args));
}

// A missing model or answer reads as an empty box, which sends callers down their no-text branch.
bool ChatInputRecommendViewModelImpl::IsCurrentInputHasText() {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "NOTREACHED() hit."
                        << "model is null";
    return false;
  }
  auto result = input->HasInputText({});
  return result && result->has_text;
}

void ChatInputRecommendViewModelImpl::HandleClickInputRecommend(
    ClickInputRecommendArgs&& args) {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "HandleClickHotRecommend model is null";
    return;
  }
  ChatInputBizModelStub::RecommendClickedArgs notice;
  notice.recommend_id = args.recommend_id;
  notice.recommend_text = args.recommend_text;
  // The incoming index counts from 0 and is passed on counting from 1, here and in the report: the
  // first item, index 0, becomes 1.
  notice.index = args.index + 1;
  notice.recommend_type = static_cast<int32_t>(args.recommend_type);

  kevda::utils::ReportParams params;
  // Stays empty for an unknown type, which is the sign further down to skip the report. The input
  // model is still told of the click.
  std::string splicing_code;
  if (args.recommend_type == kHotWords) {
    splicing_code = "OnClick#ZelunAgentPage#hot_search#prompt";
  } else if (args.recommend_type == kSuggestions) {
    splicing_code = "OnClick#ZelunAgentPage#sug#prompt";
    // Read before RecommendClicked is called at the end, so the report holds the text as it was
    // when the click was handled. Only suggestion clicks carry it.
    auto text = input->GetInputText({});
    params["MV70"] = util::crypto::Encode64(text ? text->text : std::string());
  } else {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "HandleClickHotRecommend recommend_type: "
                        << args.recommend_type << " error!";
  }
  if (!splicing_code.empty()) {
    params["MV58"] = args.recommend_id;
    params["MV59"] = util::crypto::Encode64(args.recommend_text);
    params["MV60"] = std::to_string(args.index + 1);
    kevda::utils::ReportBusinessEventWithSplicingCode(splicing_code,
                                                      std::move(params));
  }
  input->RecommendClicked(std::move(notice));
}

// Updates the flag on request only; no subscription here keeps it current. A missing answer
// publishes false, while a missing model leaves the last value.
void ChatInputRecommendViewModelImpl::HandleShowTemporaryChatIfNeed(
    ShowTemporaryChatIfNeedArgs&&) {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "HandleShowTemporaryChatIfNeed model is null";
    return;
  }
  auto temporary = input->IsTemporarySession({});
  is_temporary_chat_->SetValue(temporary && temporary->value);
}

void ChatInputRecommendViewModelImpl::HandleClosekKyboard(ClosekKyboardArgs&&) {
  std::optional<ChatInputBizModelProxy> input = Input();
  if (!input) {
    RECOMMEND_VM_LOG(1) << "ChatInputRecommendViewModelImpl::"
                           "HandleClosekKyboard model is null";
    return;
  }
  input->CloseChatInputKeyboard({});
}

}  // namespace tv::Chat
