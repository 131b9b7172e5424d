#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/history_conversation/history_conversation_biz_service.h"

namespace kevda {

// How long a clear may stay unanswered before the service answers its caller
// with a time-out failure and takes new ones again; a reply that comes later
// is dropped.
inline constexpr uint64_t kHistoryClearBusyLimitMs = 60000;
// The failure a clear that reached the limit is answered with.
inline constexpr int32_t kHistoryClearTimedOutCode = -2;
inline constexpr char kHistoryClearTimedOutMessage[] = "clear timed out";
// Bodies from this many bytes on go gzip-compressed unless
// "hc_compress_threshold_size" says otherwise (0 or less: never).
inline constexpr int64_t kHistoryClearDefaultCompressThreshold = 10240;

// The body to send for `content`: gzip when `threshold` allows it and the
// compressor succeeds.
void GenerateHistoryClearBody(const std::string& content,
                              int64_t threshold,
                              std::string& body,
                              bool& compressed);

// The clear's reply: a success for status 200 with the code 0 or 200.
history_conversation::CommonResponse ReadHistoryClearReply(
    const cgi::HttpResponse& reply);

class HistoryConversationClearRequest
    : public std::enable_shared_from_this<HistoryConversationClearRequest> {
 public:
  void Request(const history_conversation::DeleteReq& req,
               cgi::HttpRequestScope& scope,
               HistoryConversationBizService::ClearCallback callback);

 private:
  void GenerateRequestBody(const std::string& content,
                           std::string& body,
                           bool& compressed);
};

// Main looper only: the history model calls it there, and the account's
// sign-in and sign-out, the clear's reply and its busy timer arrive there;
// the entry points check it.
class HistoryConversationBizServiceImpl
    : public HistoryConversationBizService,
      public std::enable_shared_from_this<HistoryConversationBizServiceImpl>,
      public AccountListener {
 public:
  HistoryConversationBizServiceImpl();
  ~HistoryConversationBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void ClearConversation(history_conversation::OperationType type,
                         int64_t clear_timestamp,
                         const std::string& project_id,
                         std::vector<std::string> conversation_ids,
                         ClearCallback callback) override;
  void AddHistoryConversationBizListener(
      HistoryConversationBizListener* listener) override;
  void RemoveHistoryConversationBizListener(
      HistoryConversationBizListener* listener) override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

 private:
  void EndBusy();

  std::shared_ptr<HistoryConversationClearRequest> clear_request_;
  // The caller of the clear in flight, answered by its reply or the limit.
  ClearCallback clear_callback_;
  std::set<HistoryConversationBizListener*> listeners_;
  std::shared_ptr<cgi::HttpRequestScope> http_request_scope_;
  std::shared_ptr<base::threading::Timer> busy_timer_;
  uint64_t busy_limit_ms_ = kHistoryClearBusyLimitMs;
  const base::threading::LooperChecker checker_{
      "HistoryConversationBizService"};
};

void RegisterHistoryConversationServices();

}  // namespace kevda
