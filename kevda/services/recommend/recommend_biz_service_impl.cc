#include "kevda/services/recommend/recommend_biz_service_impl.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/recommend/recommend_cgi_manager.h"
#include "util/time/time_util.h"

namespace kevda {

void RegisterRecommendServices() {
  RegisterService<RecommendBizService, RecommendBizServiceImpl>();
}

namespace {

constexpr char kNetworkErrorKey[] = "recommend_network_error";
constexpr int64_t kDefaultHotWordQueryDuration = 300;
constexpr int64_t kDefaultPromptSugQueryDuration = 200;
constexpr int64_t kDefaultPromptSugTimeoutDuration = 300;
constexpr int64_t kDefaultPromptHintQueryDuration = 200;

// Lives on kevda's main looper.
const base::threading::LooperChecker kRecommendBizServiceLooper(
    "RecommendBizService");

int64_t NowSeconds() {
  return util::time::GetServerTimestamp(1);
}

int64_t NowMsec() {
  return util::time::GetServerTimestampMsec(1);
}

// Time differences are taken as unsigned: a clock set back reads as far
// apart rather than as a negative gap.
bool AtLeastApart(int64_t now, int64_t then, int64_t duration) {
  return static_cast<uint64_t>(now - then) >= static_cast<uint64_t>(duration);
}

void FillRecommendResult(const RecommendCommonCgiResult& reply,
                         RecommendHotWordsResult& result,
                         const std::string& error_key) {
  if (reply.status_code == 200) {
    result.code = reply.biz_code;
    result.message = reply.message;
  } else {
    result.code = -1;
    result.message = GetRecommendErrorMessage(error_key);
  }
}

}  // namespace

std::string GetRecommendErrorMessage(const std::string& key) {
  static const std::unordered_map<std::string, std::string> messages = {
      {kNetworkErrorKey, "网络异常，操作失败"},
  };
  auto it = messages.find(key);
  return it == messages.end() ? std::string() : it->second;
}

std::vector<RecommendHotWord> RotateHotWords(
    const std::vector<RecommendHotWord>& words,
    int count,
    int32_t& index) {
  std::vector<RecommendHotWord> out;
  if (words.empty() || count <= 0)
    return out;
  const int32_t n = static_cast<int32_t>(words.size());
  const int32_t k = std::min<int32_t>(count, n);
  for (int32_t i = 0; i < k; ++i)
    out.push_back(words[static_cast<size_t>((index + i) % n)]);
  index = (index + k) % n;
  return out;
}

RecommendBizServiceImpl::RecommendBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "construct";
}

RecommendBizServiceImpl::~RecommendBizServiceImpl() {
  KLOG(6) << "destruct";
  ClearRecommentPromptSugs();
  prompt_sug_timer_.reset();
  request_scope_.reset();
}

void RecommendBizServiceImpl::OnInit() {
  KLOG(6) << "init";
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kHotWordQueryDurationKey, this);
    config->AddConfigChangeListener(kPromptSugQueryDurationKey, this);
    config->AddConfigChangeListener(kPromptSugTimeoutDurationKey, this);
    UpdateQueryHotWordInterval();
    UpdateQueryPromptInterval();
    UpdateQueryHintInterval();
  }
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
}

void RecommendBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->RemoveConfigChangeListener(kHotWordQueryDurationKey, this);
    config->RemoveConfigChangeListener(kPromptSugQueryDurationKey, this);
    config->RemoveConfigChangeListener(kPromptSugTimeoutDurationKey, this);
  }
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
}

void RecommendBizServiceImpl::FetchRecommendHotWords(
    int count,
    HotWordsCallback callback) {
  CHECK_ON_LOOPER(kRecommendBizServiceLooper, "FetchRecommendHotWords");
  if (is_querying_hot_words_) {
    KLOG(6) << "is querying hot words";
    RecommendHotWordsResult result;
    result.code = -3;
    callback(false, result);
    return;
  }
  const int64_t now = NowSeconds();
  if (hot_words_.empty() ||
      AtLeastApart(now, hot_word_query_time_, hot_word_query_duration_)) {
    is_querying_hot_words_ = true;
    std::weak_ptr<RecommendBizServiceImpl> weak = weak_from_this();
    RecommendCGIManager::GetInstance()->GetHotWordList(
        *request_scope_, RecommendHotWordsRequest{},
        [weak, count, callback = std::move(callback)](
            const RecommendCommonCgiResult* base_reply) {
          CHECK_ON_LOOPER(kRecommendBizServiceLooper, "hot word reply");
          std::shared_ptr<RecommendBizServiceImpl> self = weak.lock();
          if (!self)
            return;
          const auto& reply =
              static_cast<const RecommendHotWordsCgiResult&>(*base_reply);
          self->is_querying_hot_words_ = false;
          RecommendHotWordsResult result;
          FillRecommendResult(reply, result, kNetworkErrorKey);
          if (!reply.success) {
            callback(false, result);
            return;
          }
          if (reply.hot_words.empty()) {
            result.code = -2;
            result.message.clear();
            callback(false, result);
            return;
          }
          self->hot_words_ = reply.hot_words;
          self->hot_word_query_time_ = NowSeconds();
          self->hot_word_index_ = 0;
          result.code = 0;
          result.message.clear();
          result.hot_words =
              RotateHotWords(self->hot_words_, count, self->hot_word_index_);
          callback(true, result);
        });
    return;
  }
  KLOG(6) << "fetch hot words from cache";
  RecommendHotWordsResult result;
  result.hot_words = RotateHotWords(hot_words_, count, hot_word_index_);
  callback(true, result);
}

bool RecommendBizServiceImpl::CancelFetchRecommendHotWords() {
  CHECK_ON_LOOPER(kRecommendBizServiceLooper, "CancelFetchRecommendHotWords");
  KLOG(6) << "cancel fetch hot words request";
  RecommendCGIManager::GetInstance()->CancelHotWordListRequest();
  is_querying_hot_words_ = false;
  return true;
}

void RecommendBizServiceImpl::FetchRecommendPromptSugs(
    const std::string& prompt,
    PromptSugsCallback callback) {
  CHECK_ON_LOOPER(kRecommendBizServiceLooper, "FetchRecommendPromptSugs");
  const int64_t now = NowMsec();
  if (!AtLeastApart(now, prompt_sug_query_time_, prompt_sug_query_duration_)) {
    // The typed text stays out of release logs.
    KLOG(6) << "is querying prompt sugs, start timer";
    KLOG(7) << "is querying prompt sugs, start timer for " << prompt;
    std::weak_ptr<RecommendBizServiceImpl> weak = weak_from_this();
    // Replacing the timer ends the one before: its text is never sent and
    // its callback never runs.
    prompt_sug_timer_ = base::threading::CreateTimer(
        base::threading::LooperThread::MainLooper(),
        [weak, prompt, callback = std::move(callback)] {
          CHECK_ON_LOOPER(kRecommendBizServiceLooper, "prompt sug timer");
          if (std::shared_ptr<RecommendBizServiceImpl> self = weak.lock())
            self->ExecuteFetchRecommendPromptSugs(prompt, callback);
        },
        FROM_HERE);
    prompt_sug_timer_->Start(static_cast<uint64_t>(prompt_sug_query_duration_),
                             false);
    return;
  }
  if (prompt_sug_timer_)
    prompt_sug_timer_->Stop();
  ClearTimeoutPromptSugs();
  auto cached = prompt_sugs_cache_.find(prompt);
  if (cached != prompt_sugs_cache_.end()) {
    KLOG(6) << "fetch prompt sugs from cache";
    const RecommendPromptSugsResult result = cached->second;
    callback(true, result);
    return;
  }
  ExecuteFetchRecommendPromptSugs(prompt, std::move(callback));
}

void RecommendBizServiceImpl::ExecuteFetchRecommendPromptSugs(
    const std::string& prompt,
    PromptSugsCallback callback) {
  prompt_sug_query_time_ = NowMsec();
  RecommendPromptSugsRequest request;
  request.prompt = prompt;
  request.session_id = session_id_;
  std::weak_ptr<RecommendBizServiceImpl> weak = weak_from_this();
  RecommendCGIManager::GetInstance()->GetPromptSugList(
      *request_scope_, request,
      [prompt, weak, callback = std::move(callback)](
          const RecommendCommonCgiResult* base_reply) {
        CHECK_ON_LOOPER(kRecommendBizServiceLooper, "prompt sug reply");
        std::shared_ptr<RecommendBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        const auto& reply =
            static_cast<const RecommendPromptSugsCgiResult&>(*base_reply);
        RecommendPromptSugsResult result;
        result.prompt = prompt;
        result.timestamp = NowSeconds();
        if (!reply.success) {
          result.code = -1;
          result.session_id = self->session_id_;
          callback(false, result);
          return;
        }
        if (reply.prompt_sugs.empty()) {
          result.code = -2;
          result.session_id = self->session_id_;
          self->prompt_sugs_cache_[prompt] = result;
          callback(false, result);
          return;
        }
        self->session_id_ = reply.session_id;
        KLOG(6) << "fetch prompt sugs from cgi, session id: "
                << self->session_id_;
        result.session_id = self->session_id_;
        result.prompt_sugs = reply.prompt_sugs;
        result.code = 0;
        self->prompt_sugs_cache_[prompt] = result;
        callback(true, result);
      });
}

void RecommendBizServiceImpl::ClearTimeoutPromptSugs() {
  const int64_t now = NowSeconds();
  for (auto it = prompt_sugs_cache_.begin(); it != prompt_sugs_cache_.end();) {
    if (static_cast<uint64_t>(now - it->second.timestamp) >
        static_cast<uint64_t>(prompt_sug_timeout_duration_)) {
      KLOG(6) << "remove prompt sugs";
      KLOG(7) << "remove prompt sugs, key: " << it->first;
      it = prompt_sugs_cache_.erase(it);
    } else {
      ++it;
    }
  }
}

bool RecommendBizServiceImpl::ClearRecommentPromptSugs() {
  KLOG(6) << "clear prompt sugs";
  prompt_sugs_cache_.clear();
  session_id_.clear();
  if (prompt_sug_timer_)
    prompt_sug_timer_->Stop();
  return true;
}

void RecommendBizServiceImpl::FetchRecommendPromptHints(
    const std::string& conversation_id,
    const std::string& msg_id,
    int speech_index,
    PromptHintsCallback callback) {
  CHECK_ON_LOOPER(kRecommendBizServiceLooper, "FetchRecommendPromptHints");
  const int64_t now = NowMsec();
  if (!AtLeastApart(now, prompt_hint_query_time_,
                    prompt_hint_query_duration_)) {
    KLOG(6) << "repeat request in short time";
    RecommendPromptHintsResult result;
    result.code = -3;
    callback(false, result);
    return;
  }
  RecommendPromptHintsRequest request;
  request.conversation_id = conversation_id;
  request.msg_id = msg_id;
  request.speech_index = speech_index;
  std::weak_ptr<RecommendBizServiceImpl> weak = weak_from_this();
  RecommendCGIManager::GetInstance()->GetPromptHintList(
      *request_scope_, request,
      [weak, callback = std::move(callback)](
          const RecommendCommonCgiResult* base_reply) {
        CHECK_ON_LOOPER(kRecommendBizServiceLooper, "prompt hint reply");
        std::shared_ptr<RecommendBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        const auto& reply =
            static_cast<const RecommendPromptHintsCgiResult&>(*base_reply);
        RecommendPromptHintsResult result;
        if (!reply.success) {
          result.code = -1;
          callback(false, result);
          return;
        }
        if (reply.prompt_hints.empty()) {
          result.code = -2;
          callback(false, result);
          return;
        }
        self->prompt_hint_query_time_ = NowMsec();
        KLOG(6) << "fetch prompt hints from cgi";
        result.type = reply.type;
        result.title = reply.title;
        result.prompt_hints = reply.prompt_hints;
        callback(true, result);
      });
}

bool RecommendBizServiceImpl::ClearRecommentPromptHints() {
  KLOG(6) << "clear prompt hints request";
  RecommendCGIManager::GetInstance()->CancelPromptHintListRequest();
  prompt_hint_query_time_ = 0;
  return true;
}

void RecommendBizServiceImpl::ResetHotWordInfo() {
  KLOG(6) << "reset hot word info";
  hot_words_.clear();
  hot_word_index_ = 0;
  hot_word_query_time_ = 0;
}

void RecommendBizServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  KLOG(6) << "user login";
}

void RecommendBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kRecommendBizServiceLooper, "OnLogout");
  KLOG(6) << "user logout";
  ResetHotWordInfo();
  // The next account must not be offered suggestions built from this one's
  // typing, under this one's session, nor inherit its hint throttle.
  ClearRecommentPromptSugs();
  ClearRecommentPromptHints();
}

void RecommendBizServiceImpl::OnConfigChanged(const std::string& /*key*/) {
  CHECK_ON_LOOPER(kRecommendBizServiceLooper, "OnConfigChanged");
  UpdateQueryHotWordInterval();
  UpdateQueryPromptInterval();
  UpdateQueryHintInterval();
}

void RecommendBizServiceImpl::UpdateQueryHotWordInterval() {
  hot_word_query_duration_ = kDefaultHotWordQueryDuration;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    hot_word_query_duration_ = config->GetInt64(kHotWordQueryDurationKey,
                                                kDefaultHotWordQueryDuration);
  }
}

void RecommendBizServiceImpl::UpdateQueryPromptInterval() {
  prompt_sug_query_duration_ = kDefaultPromptSugQueryDuration;
  prompt_sug_timeout_duration_ = kDefaultPromptSugTimeoutDuration;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    prompt_sug_query_duration_ = config->GetInt64(
        kPromptSugQueryDurationKey, kDefaultPromptSugQueryDuration);
    prompt_sug_timeout_duration_ = config->GetInt64(
        kPromptSugTimeoutDurationKey, kDefaultPromptSugTimeoutDuration);
    KLOG(6) << "query prompt sugs interval: " << prompt_sug_query_duration_
            << ", timeout interval: " << prompt_sug_timeout_duration_;
  }
}

void RecommendBizServiceImpl::UpdateQueryHintInterval() {
  prompt_hint_query_duration_ = kDefaultPromptHintQueryDuration;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    prompt_hint_query_duration_ = config->GetInt64(
        kPromptHintQueryDurationKey, kDefaultPromptHintQueryDuration);
    KLOG(6) << "query prompt hints interval: " << prompt_hint_query_duration_;
  }
}

}  // namespace kevda
