// "kAccount": the signed-in user's account list and the team-management
// address for the pages, each cached and asked of the server again only
// after an interval derived from the record's own "expire_at"; refreshed by
// itself on sign-in and on the account-list push, forgotten on sign-out.
// Events: 1 a refreshed account list, 2 removed from a team, 3 the user's
// information changed.
//
// Page calls, the account-list service's notifications and its completions
// all come on kevda's main looper, where its requests are also sent from.
// One lock guards the fields (the tests' clock reads them from elsewhere),
// held only while reading or writing them. The numbers and the reading of
// the arguments are the generated dispatch's (table
// idl/models/biz_model_methods/kAccount.json).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kevda/services/account/account_list_service.h"
#include "quenmark/generated/biz_models/account_biz_model_base.h"
#include "util/time/time_util.h"

namespace tv {

inline constexpr int64_t DEFAULT_REQUEST_ACCOUNT_LIST_FREQUENCY_LIMIT_SEC = 600;
inline constexpr int64_t kDefaultTeamManagerUrlFrequencyLimitSec = 90;

class AccountBizModel : public biz_dispatch::AccountBase,
                        public kevda::AccountListBizListener {
 public:
  void Init() override;
  void UnInit() override;

  // kevda::AccountListBizListener
  void OnLoginSucceeded() override;
  void OnLogout() override;
  void OnAccountListInfoUpdate() override;
  void OnKickedOutTeam(const kevda::Variant content) override;
  void OnUserInfoChanged() override;

 protected:
  bool OnGetCacheAccountListInfo(Variant* result) override;
  bool OnGetAccountListInfo(Service* service,
                            GetAccountListInfoArgs args,
                            biz_dispatch::AsyncReply reply,
                            Token token) override;
  bool OnGetTeamManagerUrl(Service* service,
                           biz_dispatch::AsyncReply reply,
                           Token token) override;

 private:
  // Gives the clock and reads the limits (the model's tests).
  friend class AccountBizModelTestPeer;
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
  // The clock in seconds.
  std::function<int64_t()> clock_ = &util::time::GetTimestamp;
};

}  // namespace tv
