// "kAccount": the signed-in user's account list and the team-management
// address for the pages, each cached and asked of the server again only
// after an interval derived from the record's own "expire_at"; refreshed by
// itself on sign-in and on the account-list push, forgotten on sign-out.
// Events: 1 a refreshed account list, 2 removed from a team, 3 the user's
// information changed.
//
// Page calls come on the exported interface's thread, the account-list
// service's notifications and completions on kevda's main looper, where its
// requests are also sent from. One lock guards the fields, held only while
// reading or writing them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/account/account_list_service.h"

namespace tv {

inline constexpr int64_t DEFAULT_REQUEST_ACCOUNT_LIST_FREQUENCY_LIMIT_SEC = 600;
inline constexpr int64_t kDefaultTeamManagerUrlFrequencyLimitSec = 90;

class AccountBizModel : public kevda::BaseModel,
                        public kevda::AccountListBizListener {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

  // kevda::AccountListBizListener
  void OnLoginSucceeded() override;
  void OnLogout() override;
  void OnAccountListInfoUpdate() override;
  void OnKickedOutTeam(const kevda::Variant content) override;
  void OnUserInfoChanged() override;

  // Tests only: the clock in seconds (util::time::GetTimestamp otherwise).
  void SetClockForTest(std::function<int64_t()> clock);
  int64_t account_list_limit_sec_for_test();
  int64_t team_manager_url_limit_sec_for_test();

 protected:
  bool OnAsyncCall(int method,
                   const kevda::Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  bool InvokeAsyncCallGetAccountListInfo(const kevda::Variant* args,
                                         ResultCallback callback);
  bool InvokeAsyncCallGetTeamManagerUrl(const kevda::Variant* args,
                                        ResultCallback callback);
  void Refresh(const char* from);
  // `mu_` held.
  void UpdateRequestAccountListFrequencyLimitSec();
  void UpdateRequestTeamManagerUrlFrequencyLimitSec();
  int64_t Now();

  std::mutex mu_;
  kevda::Variant account_list_info_;
  kevda::Variant team_manager_url_info_;
  int64_t last_request_account_list_time_ = 0;
  int64_t request_account_list_frequency_limit_sec_ =
      DEFAULT_REQUEST_ACCOUNT_LIST_FREQUENCY_LIMIT_SEC;
  int64_t request_team_manager_url_frequency_limit_sec_ =
      kDefaultTeamManagerUrlFrequencyLimitSec;
  int64_t last_request_team_manager_url_time_ = 0;
  std::function<int64_t()> clock_;
};

}  // namespace tv
