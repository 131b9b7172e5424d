// The account-list service (business service 37): the account list of the
// signed-in user and the team-management addresses as Variant maps, and the
// account pushes (removed from a team, list changed, user information
// changed), sign-ins and sign-outs relayed to its listeners.
//
// Used on kevda's main looper. Listeners are not owned; a listener removes
// itself before it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class AccountListBizListener {
 public:
  AccountListBizListener() = default;
  AccountListBizListener(const AccountListBizListener&) = default;
  AccountListBizListener& operator=(const AccountListBizListener&) = default;

  virtual void OnLoginSucceeded() = 0;
  virtual void OnLogout() = 0;
  virtual void OnAccountListInfoUpdate() = 0;
  // {"title", "content", "buttons_title"[, "reason"]}, valid during the call.
  virtual void OnKickedOutTeam(
      const base::variant::Variant kicked_out_content_params) = 0;
  virtual void OnUserInfoChanged() = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~AccountListBizListener() = default;
};

struct AccountListResult {
  AccountListResult() = default;
  AccountListResult(const AccountListResult&) = default;
  AccountListResult(AccountListResult&&) = default;
  AccountListResult& operator=(const AccountListResult&) = default;
  AccountListResult& operator=(AccountListResult&&) = default;
  virtual ~AccountListResult() = default;
  // For log lines: the run-time tokens ("sub_token", "state_token") masked.
  virtual std::string ToString() const;

  int32_t code = 0;
  std::string message;
  base::variant::Variant data;
};

struct TeamManagerUrlResult : AccountListResult {};

class AccountListService : public BizService {
 public:
  using AccountListCallback =
      std::function<void(bool success, const AccountListResult result)>;
  using TeamManagerUrlCallback =
      std::function<void(bool success, const TeamManagerUrlResult result)>;

  AccountListService() = default;
  AccountListService(const AccountListService&) = default;
  AccountListService& operator=(const AccountListService&) = default;
  ~AccountListService() override = default;

  virtual void FetchAccountList(AccountListCallback callback) = 0;
  virtual void FetchTeamManagerUrl(TeamManagerUrlCallback callback) = 0;
  // A listener that registers while a user is signed in hears of that
  // sign-in at once.
  virtual void AddAccountListBizListener(AccountListBizListener* listener) = 0;
  virtual void RemoveAccountListBizListener(
      AccountListBizListener* listener) = 0;
};

// Puts the account-list service into the registry's factory table.
void RegisterAccountListServices();

}  // namespace kevda
