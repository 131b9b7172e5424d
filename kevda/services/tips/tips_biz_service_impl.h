#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/server_push/server_push_service.h"
#include "kevda/services/tips/tips_biz_service.h"
#include "kevda/services/tips/tips_request.h"

namespace kevda {

// The tips service: which tips the server shows, closing them, and the
// server's push that some changed.
//
// Main looper only: the tips model calls it there, and the server push, the
// account and the request replies answer there; the entry points check it.
class TipsBizServiceImpl
    : public TipsBizService,
      public server_push::RawDataPushDelegate,
      public AccountListener,
      public std::enable_shared_from_this<TipsBizServiceImpl> {
 public:
  static constexpr uint32_t kPushType = 4;

  TipsBizServiceImpl();

  void OnInit() override;
  void OnUnInit() override;

  void GetTipsInfo(const std::vector<std::string>& tips_types) override;
  void GetTipsInfo(const std::string& tips_type) override;
  void CloseTips(const std::string& tips_type) override;
  void AddTipsBizListener(TipsBizListener* listener) override;
  void RemoveTipsBizListener(TipsBizListener* listener) override;

  void OnPushResult(uint32_t type, const std::string& content) override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

 private:
  void HandlePushResult(const std::string& content);
  void HandleTipsInfoResponse(const CGITipsInfoResult& result,
                              const std::vector<std::string>& tips_types);
  void HandleTipsResetResponse(int32_t status,
                               const CGITipsResetResult& result,
                               const std::string& tips_type);
  template <typename Fn>
  void ForEachListener(Fn&& fn);

  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  std::set<TipsBizListener*> listeners_;
  const base::threading::LooperChecker checker_{"TipsBizService"};
};

}  // namespace kevda
