#include "kevda/services/account/account_list_cgi_managers.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/json_integer.h"
#include "kevda/util/scope_singleton_cell.h"

#define ACCS_LOG(level) KLOG(level) << "[ACCS] "

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr char kAccountListPath[] = "api/v5/accountLogic/login/accountList";
constexpr char kManagerUrlPath[] = "api/v5/accountLogic/vanid/getManagerUrl";
constexpr char kList[] = "Account List Cgi Service GetAccountList ";
constexpr char kUrl[] = "Account List Cgi Service GetManagerUrl ";

template <typename T>
void Release(base::ScopeSingletonContext* cell) {
  delete TakeScopeSingleton<std::shared_ptr<T>>(*cell);
}

template <typename T>
T* Instance(base::ScopeSingletonContext& cell) {
  ScopeCellLock lock(cell);
  if (cell.instance == nullptr) {
    cell.instance = new std::shared_ptr<T>(std::make_shared<T>());
    base::RegisterScopeSingleton(&cell, &Release<T>);
  }
  return static_cast<std::shared_ptr<T>*>(cell.instance)->get();
}

base::ScopeSingletonContext g_list_cell;
base::ScopeSingletonContext g_url_cell;

// The member when present and a string; otherwise a warning `line`.
void ReadString(const JsonValue& json,
                const char* key,
                std::string& field,
                const std::string& line) {
  if (json.Contain(key) && json[key].IsString())
    field = json[key].AsString();
  else {
    ACCS_LOG(4) << line;
  }
}

void ReadInt32(const JsonValue& json,
               const char* key,
               int32_t& field,
               const std::string& line) {
  // A number beyond int32 is refused like text, not wrapped.
  if (!json.Contain(key) || !TryGetJsonInteger(json[key], field)) {
    ACCS_LOG(4) << line;
  }
}

void ReadActiveInfo(const JsonValue& json,
                    const std::string& prefix,
                    CGIActiveInfo& info) {
  ReadString(json, "url", info.url, prefix + " url is not a string");
  ReadString(json, "stateToken", info.state_token,
             prefix + " stateToken is not a string");
  ReadString(json, "env", info.env, prefix + " env is not a string");
}

void Send(cgi::HttpRequestScope& scope,
          const char* path,
          const char* name,
          cgi::HttpRequestScope::Callback on_reply) {
  const std::string body = JsonValue().ToStyledString();
  const std::string url = MakeCgiCommonUrlPath(path);
  // The flag is only written down: the API client keeps the login token to
  // HTTPS whatever the address says.
  const bool https_only = url.size() >= 5 && url.compare(0, 5, "https") == 0;
  ACCS_LOG(6) << "Account List Service " << name << " url: " << url
              << ", https_only :" << (https_only ? "1" : "0")
              << ", req_body: " << body;
  scope.SendRequest(MakeCgiHttpRequest(url, body, cgi::Method::kGet).Build(),
                    std::move(on_reply), nullptr);
}

}  // namespace

bool CommonParseResponse(const cgi::HttpResponse& reply,
                         AccountListBaseCgiResult* result) {
  result->status_code = reply.status_code;
  if (reply.status_code != 200) {
    ACCS_LOG(3) << "Account List Cgi Service request failed, status code: "
                << reply.status_code;
    result->msg = "http error";
    return false;
  }
  result->biz_code = static_cast<int32_t>(reply.code);
  result->msg = reply.message;
  ACCS_LOG(6) << "Account List Cgi Service common parse response, biz_code : "
              << result->biz_code << ", msg : " << result->msg;
  result->success = reply.code == 0 || reply.code == 200;
  return result->success;
}

void ReadAccountListData(const JsonValue& data, CGIAccountListResult& result) {
  const std::string list = kList;
  if (data.Contain("accounts") && data["accounts"].IsArray()) {
    const JsonValue& accounts = data["accounts"];
    for (size_t i = 0; i < accounts.Size(); ++i) {
      const JsonValue& item = accounts[i];
      if (!item.IsObject())
        continue;
      // Unchecked members read as the JSON layer's empty, 0 or false.
      CGIAccountInfo account;
      account.user_id = item["userId"].AsString();
      account.team_name = item["teamName"].AsString();
      account.team_logo = item["teamLogo"].AsString();
      account.team_id = item["teamId"].AsString();
      account.nickname = item["nickname"].AsString();
      account.avatar = item["avatar"].AsString();
      account.user_type = item["userType"].AsString();
      account.status = item["status"].AsInteger();
      account.reason = item["reason"].AsString();
      account.is_current_user = item["isCurrentUser"].AsBoolean();
      account.sub_token = item["subToken"].AsString();
      if (item.Contain("activeInfo") && item["activeInfo"].IsObject())
        ReadActiveInfo(item["activeInfo"], list + "activeInfo",
                       account.active_info);
      result.accounts.push_back(std::move(account));
    }
  } else {
    ACCS_LOG(4) << list << "get data empty";
  }
  ACCS_LOG(6) << list << "count : " << result.accounts.size();
  ReadInt32(data, "createPersonAccountStatus",
            result.create_person_account_status,
            list + "createPersonAccountStatus is not a integer");
  ReadInt32(data, "createTeamStatus", result.create_team_status,
            list + "createTeamStatus is not a integer");
  if (data.Contain("createTeamInfo") && data["createTeamInfo"].IsObject()) {
    ReadActiveInfo(data["createTeamInfo"], list + "createTeamInfo",
                   result.create_team_info);
  } else {
    ACCS_LOG(4) << list << "createTeamInfo is not a object";
  }
  const struct {
    const char* key;
    int32_t* field;
  } integers[] = {
      {"expireAt", &result.expire_at},
      {"userRole", &result.user_role},
      {"showEntrance", &result.show_entrance},
      {"showManagerUrlEntrance", &result.show_manager_url_entrance},
      {"showInviterUrlEntrance", &result.show_inviter_url_entrance},
  };
  for (const auto& i : integers)
    ReadInt32(data, i.key, *i.field, list + i.key + " is not a integer");
}

void ReadTeamManagerUrlData(const JsonValue& data,
                            CGITeamManagerUrlResult& result) {
  const std::string url = kUrl;
  ReadString(data, "managerTeamUrl", result.manager_team_url,
             url + "managerTeamUrl is not a string");
  ReadString(data, "inviteUrl", result.invite_url,
             url + "inviteUrl is not a string");
  ReadInt32(data, "expireAt", result.expire_at,
            url + "expireAt is not a integer");
}

AccountListCGIManager* AccountListCGIManager::GetInstance() {
  return Instance<AccountListCGIManager>(g_list_cell);
}

AccountListCGIManager::AccountListCGIManager()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  ACCS_LOG(6) << "AccountListCGIManager::AccountListCGIManager()";
}

AccountListCGIManager::~AccountListCGIManager() {
  ACCS_LOG(6) << "AccountListCGIManager::~AccountListCGIManager()";
}

void AccountListCGIManager::GetAccountList(const CGIAccountListRequest,
                                           AccountCgiCallback callback) {
  Send(*request_scope_, kAccountListPath, "GetAccountList",
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         CGIAccountListResult result;
         if (CommonParseResponse(reply, &result))
           ReadAccountListData(reply.data, result);
         if (callback)
           callback(result.success, &result);
       });
}

TeamManagerUrlCGIManager* TeamManagerUrlCGIManager::GetInstance() {
  return Instance<TeamManagerUrlCGIManager>(g_url_cell);
}

TeamManagerUrlCGIManager::TeamManagerUrlCGIManager()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  ACCS_LOG(6) << "TeamManagerUrlCGIManager::TeamManagerUrlCGIManager()";
}

TeamManagerUrlCGIManager::~TeamManagerUrlCGIManager() {
  ACCS_LOG(6) << "TeamManagerUrlCGIManager::~TeamManagerUrlCGIManager()";
}

void TeamManagerUrlCGIManager::GetManagerUrl(const CGITeamManagerUrlRequest,
                                             AccountCgiCallback callback) {
  Send(*request_scope_, kManagerUrlPath, "GetManagerUrl",
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         CGITeamManagerUrlResult result;
         if (CommonParseResponse(reply, &result))
           ReadTeamManagerUrlData(reply.data, result);
         if (callback)
           callback(result.success, &result);
       });
}

}  // namespace kevda
