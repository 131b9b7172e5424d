// The one object that talks to the server about input recommendations: the
// three endpoints, their bodies, the success rule of their replies and the
// readers of their data. One cancellation token per kind of request, so that
// a new request of a kind withdraws the one before it. Requests go through
// the scope the caller hands in. Used on kevda's main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/recommend/recommend_biz_service.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

struct RecommendHotWordsRequest {};

struct RecommendPromptHintsRequest {
  std::string conversation_id;
  std::string msg_id;
  int32_t speech_index = 0;
};

struct RecommendPromptSugsRequest {
  std::string prompt;
  std::string session_id;
};

struct RecommendCommonCgiResult {
  bool success = true;
  int32_t status_code = 200;
  // The body code; 0 unless the HTTP status was 200.
  int32_t biz_code = 0;
  std::string message;
};

struct RecommendHotWordsCgiResult : RecommendCommonCgiResult {
  std::vector<RecommendHotWord> hot_words;
};

struct RecommendPromptHintsCgiResult : RecommendCommonCgiResult {
  std::string type;
  std::string title;
  std::vector<RecommendPromptHint> prompt_hints;
};

struct RecommendPromptSugsCgiResult : RecommendCommonCgiResult {
  std::vector<RecommendPromptSug> prompt_sugs;
  // The server's session id; empty unless a suggestion was kept.
  std::string session_id;
};

// Readers of a successful reply's data member, also used by the fuzz target.
void ReadHotWords(const base::json::JsonValue& data,
                  RecommendHotWordsCgiResult& result);
void ReadPromptHints(const base::json::JsonValue& data,
                     RecommendPromptHintsCgiResult& result);
void ReadPromptSugs(const base::json::JsonValue& data,
                    RecommendPromptSugsCgiResult& result);
// The four common fields; true when the reply counts as a success.
bool ParseRecommendCommon(const cgi::HttpResponse& response,
                          RecommendCommonCgiResult& result);

class RecommendCGIManager
    : public std::enable_shared_from_this<RecommendCGIManager> {
 public:
  // The record behind the pointer is the one of the request's kind.
  using Callback = std::function<void(const RecommendCommonCgiResult*)>;

  // Made on first use; released with the base library's scope singletons.
  static RecommendCGIManager* GetInstance();

  RecommendCGIManager();
  virtual ~RecommendCGIManager();
  RecommendCGIManager(const RecommendCGIManager&) = delete;
  RecommendCGIManager& operator=(const RecommendCGIManager&) = delete;

  // Each reply function runs once on the main looper unless its request was
  // withdrawn (a newer one of its kind, a cancel, or the scope's end).
  void GetHotWordList(cgi::HttpRequestScope& scope,
                      const RecommendHotWordsRequest& request,
                      Callback callback);
  void GetPromptHintList(cgi::HttpRequestScope& scope,
                         const RecommendPromptHintsRequest& request,
                         Callback callback);
  // Withdraws the previous suggestion request only while it still runs.
  void GetPromptSugList(cgi::HttpRequestScope& scope,
                        const RecommendPromptSugsRequest& request,
                        Callback callback);
  void CancelHotWordListRequest();
  void CancelPromptHintListRequest();

 private:
  std::shared_ptr<base::CancellationToken> hot_word_token_;
  std::shared_ptr<base::CancellationToken> prompt_sug_token_;
  std::shared_ptr<base::CancellationToken> prompt_hint_token_;
  uint64_t last_prompt_sug_request_id_ = 0;
};

}  // namespace kevda
