/*
 * Sends the three kinds of recommendation request and turns each reply into a typed result. A Get
 * method builds the URL and body, withdraws an earlier request of its own kind through a
 * cancellation token, and sends through the caller's scope. The reply handler checks the status
 * and business code, has the matching reader fill the lists if both are good, and then calls back
 * in either case. The tokens link the Get methods with the Cancel methods, and they live in the
 * one manager that GetInstance hands out.
 */
#include "kevda/services/recommend/recommend_cgi_manager.h"

#include <optional>
#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/cgi/request_state.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr char kHotWordPath[] = "api/inputguide/hotRecommend";
constexpr char kPromptHintPath[] = "api/user/agent/conversation/hintV2";
constexpr char kPromptSugPath[] = "api/user/agent/conversation/promptSug";
// A request that is made, queued or on the wire has not completed: the API
// client's states before cancelled and completed.
bool NotCompleted(int32_t state) {
  return state == kCGIRequestCreated || state == kCGIRequestQueued ||
         state == kCGIRequestExecuting;
}

base::ScopeSingletonContext g_cell;

// Deletes the heap-allocated shared_ptr taken out of the cell, not the manager directly: the
// manager goes with its last owner.
void ReleaseManager(void* cell) {
  delete TakeScopeSingleton<std::shared_ptr<RecommendCGIManager>>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

std::shared_ptr<RecommendCGIManager>* MakeManager() {
  return new std::shared_ptr<RecommendCGIManager>(
      std::make_shared<RecommendCGIManager>());
}

// A member that is present as a string; anything else leaves the field
// empty.
std::string StringMember(const JsonValue& item, const char* key) {
  const JsonValue& value = item[key];
  return value.IsString() ? value.AsString() : std::string();
}

// Joins the common check with the reader for one result type. On failure the reader is skipped but
// the callback still runs, with the codes set and the lists empty. The result is a local of the
// handler, so the callback has to copy what it wants to keep.
template <typename Result>
cgi::HttpRequestScope::Callback ReplyHandler(
    void (*read)(const JsonValue&, Result&),
    RecommendCGIManager::Callback callback) {
  return [read,
          callback = std::move(callback)](const cgi::HttpResponse& response) {
    Result result;
    if (ParseRecommendCommon(response, result))
      read(response.data, result);
    callback(&result);
  };
}

// Takes the member by reference to replace it. The earlier request shares the old token and is
// cancelled through it; the new request needs a fresh one, as a cancelled token would withdraw it
// too.
void WithdrawAndRenew(std::shared_ptr<base::CancellationToken>& token) {
  if (token)
    token->Cancel();
  token = base::CancellationToken::Create();
}

}  // namespace

// Success needs HTTP 200 and a business code of 0 or 200. HTTP 200 with code 5 fails but keeps the
// 5 and the server's message. With another HTTP status the body is not looked at: biz_code keeps
// its initial value and the message is a fixed text.
bool ParseRecommendCommon(const cgi::HttpResponse& response,
                          RecommendCommonCgiResult& result) {
  result.status_code = response.status_code;
  if (response.status_code == 200) {
    result.biz_code = static_cast<int32_t>(response.code);
    result.message = response.message;
    result.success = result.biz_code == 0 || result.biz_code == 200;
  } else {
    result.success = false;
    result.message = "http error";
  }
  KLOG(6) << "Recommend Cgi common parse response, trace_id: "
          << response.trace_id << ", status_code: " << response.status_code
          << ", biz_code: " << result.biz_code << ", msg: " << result.message;
  return result.success;
}

// Data that is no array leaves the list empty but does not undo the success set before, so the
// caller tells this case by the empty list.
void ReadHotWords(const JsonValue& data, RecommendHotWordsCgiResult& result) {
  if (!data.IsArray()) {
    KLOG(4) << "Recommend GetHotWordsList get data not array";
  } else {
    for (size_t i = 0; i < data.Size(); ++i) {
      const JsonValue& item = data[i];
      if (!item.IsObject())
        continue;
      RecommendHotWord word;
      word.id = item["id"].AsString();
      word.text = item["text"].AsString();
      // A word needs both its id and its text. One bad entry is skipped and the rest are still
      // read.
      if (word.id.empty() || word.text.empty()) {
        KLOG(1) << "Recommend GetHotWordsList data is empty, hot_word.id  : "
                << word.id << ", hot_word.text : " << word.text;
        continue;
      }
      result.hot_words.push_back(std::move(word));
    }
  }
  KLOG(6) << "Recommend GetHotWordsList count : " << result.hot_words.size();
}

void ReadPromptHints(const JsonValue& data,
                     RecommendPromptHintsCgiResult& result) {
  if (data.IsObject()) {
    // Type and title are taken even when the hints are missing or no array.
    result.type = data["type"].AsString();
    result.title = data["title"].AsString();
    const JsonValue& hints = data["hints"];
    if (!hints.IsArray()) {
      KLOG(4) << "Recommend GetPromptHintList get data not array";
    } else {
      for (size_t i = 0; i < hints.Size(); ++i) {
        const JsonValue& item = hints[i];
        if (!item.IsObject())
          continue;
        RecommendPromptHint hint;
        hint.prompt = item["prompt"].AsString();
        hint.prompt_trace_id = item["promptTraceId"].AsString();
        hint.hint_type = item["hintType"].AsString();
        hint.params_attach_prompt = StringMember(item, "paramsAttachPrompt");
        hint.jump_data = StringMember(item, "jumpData");
        // Hints are kept with empty fields, unlike hot words and suggestions; an element just has
        // to be an object.
        result.prompt_hints.push_back(std::move(hint));
      }
    }
  }
  KLOG(6) << "Recommend GetPromptHintList count : "
          << result.prompt_hints.size();
}

void ReadPromptSugs(const JsonValue& data,
                    RecommendPromptSugsCgiResult& result) {
  if (data.IsObject()) {
    const std::string session_id = data["sessionId"].AsString();
    const JsonValue& sugs = data["sug"];
    if (!sugs.IsArray()) {
      KLOG(4) << "Recommend GetPromptSugList get data not array";
    } else {
      for (size_t i = 0; i < sugs.Size(); ++i) {
        const JsonValue& item = sugs[i];
        if (!item.IsObject())
          continue;
        RecommendPromptSug sug;
        sug.sug_id = item["sugId"].AsString();
        sug.sug = item["sug"].AsString();
        sug.display = item["display"].AsString();
        if (sug.sug_id.empty() || sug.sug.empty() || sug.display.empty()) {
          // The suggested texts answer the user's typing: debug logs only.
          KLOG(1) << "Recommend GetPromptSugList data is empty, "
                     "prompt_sug.sug_id  : "
                  << sug.sug_id;
          KLOG(7) << "Recommend GetPromptSugList data is empty, "
                     "prompt_sug.sug_id  : "
                  << sug.sug_id << ", prompt_sug.sug : " << sug.sug
                  << ", prompt_sug.display : " << sug.display;
          continue;
        }
        result.prompt_sugs.push_back(std::move(sug));
        // Set together with a kept suggestion, so a reply whose suggestions are all dropped gives
        // an empty session id even if it named one. Session s9 with a single suggestion lacking
        // its display text yields no suggestion and no session.
        result.session_id = session_id;
      }
    }
  }
  KLOG(6) << "Recommend GetPromptSugList count : " << result.prompt_sugs.size();
}

// The returned pointer does not own the manager; the shared_ptr in the cell does, so the pointer
// is good until the cell is released.
RecommendCGIManager* RecommendCGIManager::GetInstance() {
  return ScopeSingletonOf<std::shared_ptr<RecommendCGIManager>>(
             g_cell, &ReleaseManager, &MakeManager)
      ->get();
}

RecommendCGIManager::RecommendCGIManager() {
  KLOG(6) << "constructor";
}

RecommendCGIManager::~RecommendCGIManager() {
  KLOG(6) << "destructor";
}

void RecommendCGIManager::GetHotWordList(
    cgi::HttpRequestScope& scope,
    const RecommendHotWordsRequest& /*request*/,
    Callback callback) {
  const std::string url = MakeCgiCommonUrlPath(kHotWordPath);
  KLOG(6) << "Recommend GetHotWordsList url: " << url;
  // Comes before the send, since the new request has to carry the new token.
  WithdrawAndRenew(hot_word_token_);
  // The request object holds nothing that is sent: the body is empty.
  scope.SendRequest(MakeCgiHttpRequest(url, "").Build(),
                    ReplyHandler<RecommendHotWordsCgiResult>(
                        &ReadHotWords, std::move(callback)),
                    hot_word_token_);
}

void RecommendCGIManager::GetPromptHintList(
    cgi::HttpRequestScope& scope,
    const RecommendPromptHintsRequest& request,
    Callback callback) {
  const std::string url = MakeCgiCommonUrlPath(kPromptHintPath);
  KLOG(6) << "Recommend GetPromptHintList url: " << url;
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("conversationId", request.conversation_id);
  json.SetJsonObject("msgId", request.msg_id);
  json.SetJsonObject("speechIndex", request.speech_index);
  const std::string body = json.ToStyledString();
  KLOG(6) << "Recommend GetPromptHintList req_body: " << body;
  // The later call wins: a hint request still running is cancelled and its callback is not heard.
  WithdrawAndRenew(prompt_hint_token_);
  scope.SendRequest(MakeCgiHttpRequest(url, body).Build(),
                    ReplyHandler<RecommendPromptHintsCgiResult>(
                        &ReadPromptHints, std::move(callback)),
                    prompt_hint_token_);
}

void RecommendCGIManager::GetPromptSugList(
    cgi::HttpRequestScope& scope,
    const RecommendPromptSugsRequest& request,
    Callback callback) {
  const std::string url = MakeCgiCommonUrlPath(kPromptSugPath);
  KLOG(6) << "Recommend GetPromptSugList url: " << url;
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("prompt", request.prompt);
  json.SetJsonObject("session_id", request.session_id);
  const std::string body = json.ToStyledString();
  // The body holds what the user typed.
  KLOG(7) << "Recommend GetPromptSugList req_body: " << body;
  // 0 means that no suggestion request has been sent yet, so there is no state to ask for.
  if (last_prompt_sug_request_id_ != 0) {
    const std::optional<int32_t> state =
        scope.GetRequestState(last_prompt_sug_request_id_);
    // Cancels just a request the scope still knows as created, queued or executing. If the scope
    // has no state for the id, or the request is done, the old token is simply replaced below.
    if (state && NotCompleted(*state) && prompt_sug_token_ &&
        !prompt_sug_token_->IsCancelled()) {
      prompt_sug_token_->Cancel();
      prompt_sug_token_.reset();
    }
  }
  prompt_sug_token_ = base::CancellationToken::Create();
  // The id is kept so that the next call can look up whether this request is still open.
  last_prompt_sug_request_id_ =
      scope.SendRequest(MakeCgiHttpRequest(url, body).Build(),
                        ReplyHandler<RecommendPromptSugsCgiResult>(
                            &ReadPromptSugs, std::move(callback)),
                        prompt_sug_token_);
}

void RecommendCGIManager::CancelHotWordListRequest() {
  KLOG(6) << "Recommend CancelHotWordListRequest";
  if (hot_word_token_) {
    hot_word_token_->Cancel();
    // Dropping the token makes a second cancel do nothing; the next GetHotWordList creates a new
    // one.
    hot_word_token_.reset();
  }
}

// Withdraws the hint request through its own token, so running hot word and suggestion requests go
// on.
void RecommendCGIManager::CancelPromptHintListRequest() {
  KLOG(6) << "Recommend CancelPromptHintListRequest";
  if (prompt_hint_token_) {
    prompt_hint_token_->Cancel();
    prompt_hint_token_.reset();
  }
}

}  // namespace kevda
