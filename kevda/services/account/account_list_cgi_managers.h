// The two account API requests of the account-list service: the account
// list of the signed-in user and the team-management addresses. Both are
// parameterless GETs with the usual envelope; their data members are read
// field by field with type checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"

namespace kevda {

struct CGIAccountListRequest {};
struct CGITeamManagerUrlRequest {};

struct AccountListBaseCgiResult {
  bool success = false;
  int32_t status_code = 200;
  int32_t biz_code = 0;
  std::string msg;
};

struct CGIActiveInfo {
  std::string url;
  std::string state_token;
  std::string env;
};

struct CGIAccountInfo {
  std::string user_id;
  std::string team_name;
  std::string team_logo;
  std::string team_id;
  std::string nickname;
  std::string avatar;
  std::string user_type;
  int64_t status = 0;
  std::string reason;
  CGIActiveInfo active_info;
  std::string sub_token;
  bool is_current_user = false;
};

struct CGIAccountListResult : AccountListBaseCgiResult {
  std::vector<CGIAccountInfo> accounts;
  int32_t create_person_account_status = 0;
  int32_t create_team_status = 0;
  int32_t expire_at = 0;
  int32_t user_role = 0;
  int32_t show_entrance = 1;
  int32_t show_manager_url_entrance = 0;
  int32_t show_inviter_url_entrance = 0;
  CGIActiveInfo create_team_info;
};

struct CGITeamManagerUrlResult : AccountListBaseCgiResult {
  std::string manager_team_url;
  std::string invite_url;
  int32_t expire_at = 0;
};

using AccountCgiCallback =
    std::function<void(bool success, const AccountListBaseCgiResult* result)>;

// Fills the envelope part: a success is HTTP 200 with code 0 or 200.
bool CommonParseResponse(const cgi::HttpResponse& reply,
                         AccountListBaseCgiResult* result);
// The readers of the two data members (also used by the fuzz target).
void ReadAccountListData(const base::json::JsonValue& data,
                         CGIAccountListResult& result);
void ReadTeamManagerUrlData(const base::json::JsonValue& data,
                            CGITeamManagerUrlResult& result);

class AccountListCGIManager
    : public std::enable_shared_from_this<AccountListCGIManager> {
 public:
  static AccountListCGIManager* GetInstance();
  AccountListCGIManager();
  virtual ~AccountListCGIManager();
  // The result points at a CGIAccountListResult.
  void GetAccountList(const CGIAccountListRequest request,
                      AccountCgiCallback callback);

 private:
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

class TeamManagerUrlCGIManager
    : public std::enable_shared_from_this<TeamManagerUrlCGIManager> {
 public:
  static TeamManagerUrlCGIManager* GetInstance();
  TeamManagerUrlCGIManager();
  virtual ~TeamManagerUrlCGIManager();
  // The result points at a CGITeamManagerUrlResult.
  void GetManagerUrl(const CGITeamManagerUrlRequest request,
                     AccountCgiCallback callback);

 private:
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
