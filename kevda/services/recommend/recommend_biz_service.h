// The recommendation service (business service 46) of the chat input box:
// hot words in rotation from a cache, prompt suggestions for the text typed
// so far (debounced, cached per text, tied by the server's session id) and
// prompt hints for an answer message (throttled). Used on kevda's main
// looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct RecommendHotWord {
  std::string id;    // "id"
  std::string text;  // "text"
};

struct RecommendPromptHint {
  std::string prompt;                // "prompt"
  std::string prompt_trace_id;       // "promptTraceId"
  std::string hint_type;             // "hintType"
  std::string params_attach_prompt;  // "paramsAttachPrompt"; may be empty
  std::string jump_data;             // "jumpData"; may be empty
};

struct RecommendPromptSug {
  std::string sug_id;   // "sugId"
  std::string sug;      // "sug"
  std::string display;  // "display"
};

// `code`: 0 success; -1 the request failed; -2 the server's list was empty;
// -3 refused at once (a hot-word request is running, or a prompt-hint
// request came too soon); for hot words also the server's body code.
// Success is the callback's own flag, not `code`.
struct RecommendHotWordsResult {
  int32_t code = 0;
  std::string message;
  std::vector<RecommendHotWord> hot_words;
};

struct RecommendPromptHintsResult {
  int32_t code = 0;
  std::string message;
  std::string type;
  std::string title;
  std::vector<RecommendPromptHint> prompt_hints;
};

struct RecommendPromptSugsResult {
  int32_t code = 0;
  std::string message;
  // The server's suggestion session as the service holds it once this
  // answer was handled (kept on a failure; the next request carries it).
  std::string session_id;
  // The typed text these suggestions answer.
  std::string prompt;
  std::vector<RecommendPromptSug> prompt_sugs;
  // Server time in seconds when the reply was handled.
  int64_t timestamp = 0;
};

struct CommonRecommendResult {
  int32_t code = 0;
  std::string message;
};

class RecommendBizService : public BizService {
 public:
  using HotWordsCallback =
      std::function<void(bool success, const RecommendHotWordsResult&)>;
  using PromptSugsCallback =
      std::function<void(bool success, const RecommendPromptSugsResult&)>;
  using PromptHintsCallback =
      std::function<void(bool success, const RecommendPromptHintsResult&)>;

  RecommendBizService() = default;
  RecommendBizService(const RecommendBizService&) = default;
  RecommendBizService& operator=(const RecommendBizService&) = default;
  ~RecommendBizService() override = default;

  // Callbacks must not be empty and run at most once: inside the call when
  // the answer is known at once (a refusal, a cached answer), else later on
  // the main looper.
  virtual void FetchRecommendHotWords(int count, HotWordsCallback callback) = 0;
  // Withdraws a running hot-word request; its callback never runs.
  virtual bool CancelFetchRecommendHotWords() = 0;
  virtual void FetchRecommendPromptSugs(const std::string& prompt,
                                        PromptSugsCallback callback) = 0;
  // Empties the suggestion cache and the session id, stops the debounce.
  virtual bool ClearRecommentPromptSugs() = 0;
  virtual void FetchRecommendPromptHints(const std::string& conversation_id,
                                         const std::string& msg_id,
                                         int speech_index,
                                         PromptHintsCallback callback) = 0;
  // Withdraws a running hint request and lifts the throttle.
  virtual bool ClearRecommentPromptHints() = 0;
};

// Puts the recommendation service into the registry's factory table.
void RegisterRecommendServices();

}  // namespace kevda
