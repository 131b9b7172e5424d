// The implementation of the recommendation service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kevda/cgi/http_request.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/recommend/recommend_biz_service.h"

namespace base::threading {
// A forward declaration is enough here: the header holds the timer in a shared_ptr, which takes
// its deleter where the timer is made.
class Timer;
}  // namespace base::threading

namespace kevda {

inline constexpr char kHotWordQueryDurationKey[] =
    "input.cgi.recommend_hot_word_query_duration";
inline constexpr char kPromptSugQueryDurationKey[] =
    "input.cgi.recommend_prompt_sug_query_duration";
inline constexpr char kPromptSugTimeoutDurationKey[] =
    "input.cgi.recommend_prompt_sug_timeout_duration";
// A change notice for this key alone is not followed; a new value is picked up when a followed
// key, such as the hot word one, changes.
inline constexpr char kPromptHintQueryDurationKey[] =
    "input.cgi.recommend_prompt_hint_query_duration";

// The message of `key` ("recommend_network_error"); empty for another key.
std::string GetRecommendErrorMessage(const std::string& key);

// The next `count` cached words from `index` on, in a circle; moves `index`
// on by the number handed out.
std::vector<RecommendHotWord> RotateHotWords(
    const std::vector<RecommendHotWord>& words,
    int count,
    int32_t& index);

class RecommendBizServiceImpl
    : public std::enable_shared_from_this<RecommendBizServiceImpl>,
      public RecommendBizService,
      public AccountListener,
      public OnConfigChangeListener {
 public:
  RecommendBizServiceImpl();
  ~RecommendBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void FetchRecommendHotWords(int count, HotWordsCallback callback) override;
  bool CancelFetchRecommendHotWords() override;
  void FetchRecommendPromptSugs(const std::string& prompt,
                                PromptSugsCallback callback) override;
  bool ClearRecommentPromptSugs() override;
  void FetchRecommendPromptHints(const std::string& conversation_id,
                                 const std::string& msg_id,
                                 int speech_index,
                                 PromptHintsCallback callback) override;
  bool ClearRecommentPromptHints() override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  void OnConfigChanged(const std::string& key) override;

 private:
  void ExecuteFetchRecommendPromptSugs(const std::string& prompt,
                                       PromptSugsCallback callback);
  void ClearTimeoutPromptSugs();
  void ResetHotWordInfo();
  void UpdateQueryHotWordInterval();
  void UpdateQueryPromptInterval();
  void UpdateQueryHintInterval();

  bool is_querying_hot_words_ = false;
  // Sent with the next suggestion request. A reply with suggestions replaces it, an empty or
  // failed one leaves it; sign-out and clearing empty it.
  std::string session_id_;
  // Holds back a suggestion call made inside the interval. A later call re-arms it, so the last
  // text is the one sent.
  std::shared_ptr<base::threading::Timer> prompt_sug_timer_;
  int64_t hot_word_query_time_ = 0;
  int64_t prompt_hint_query_time_ = 0;
  int64_t hot_word_query_duration_ = 300;
  int64_t prompt_sug_query_time_ = 0;
  int64_t prompt_sug_query_duration_ = 200;
  // In seconds, unlike the suggestion interval above, which is in milliseconds: at 300, an entry
  // 301 s old is dropped at the next call.
  int64_t prompt_sug_timeout_duration_ = 300;
  int64_t prompt_hint_query_duration_ = 200;
  // With five words and the next word being w3, a call for three gets w3 w4 w0 and the one after
  // starts at w1.
  int32_t hot_word_index_ = 0;
  std::vector<RecommendHotWord> hot_words_;
  // Keyed by prompt. An empty reply is stored as well; a failed one is not, so the same prompt is
  // asked again.
  std::map<std::string, RecommendPromptSugsResult> prompt_sugs_cache_;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
