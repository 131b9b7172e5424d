// The implementation of the account-list service.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "kevda/services/account/account_list_cgi_managers.h"
#include "kevda/services/account/account_list_service.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

base::variant::Variant AccountListDataToVariant(
    const CGIAccountListResult& result);
base::variant::Variant TeamManagerUrlDataToVariant(
    const CGITeamManagerUrlResult& result);

class AccountListBizServiceImpl
    : public std::enable_shared_from_this<AccountListBizServiceImpl>,
      public AccountListService,
      public server_push::RawDataPushDelegate,
      public AccountListener {
 public:
  AccountListBizServiceImpl();
  ~AccountListBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void FetchAccountList(AccountListCallback callback) override;
  void FetchTeamManagerUrl(TeamManagerUrlCallback callback) override;
  void AddAccountListBizListener(AccountListBizListener* listener) override;
  void RemoveAccountListBizListener(AccountListBizListener* listener) override;

  void OnPushResult(uint32_t type, const std::string& content) override;
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

 private:
  void HandlePushResult(uint32_t type, const std::string& content);
  // Calls `notify` on every listener registered now and still registered
  // when its turn comes.
  template <typename F>
  void NotifyListeners(F notify);

  std::set<AccountListBizListener*> listeners_;
};

}  // namespace kevda
