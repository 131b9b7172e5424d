#include "kevda/services/account/account_list_service_impl.h"

#include <cassert>
#include <set>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/localization/localization_service.h"

#define ACCS_LOG(level) KLOG(level) << "[ACCS] "

namespace kevda {

void RegisterAccountListServices() {
  RegisterService<AccountListService, AccountListBizServiceImpl>();
}

namespace {

using base::json::JsonValue;
using base::variant::Variant;

constexpr uint32_t kKickedOutTeamPush = 5;
constexpr uint32_t kAccountListPush = 6;
constexpr uint32_t kUserInfoPush = 7;
constexpr char kFallbackLanguage[] = "zh-CN";

// Lives on kevda's main looper.
const base::threading::LooperChecker kAccountListServiceLooper(
    "AccountListService");

Variant ActiveInfoToVariant(const CGIActiveInfo& info) {
  Variant map(base::variant::kVariantTypeMap);
  map["url"] = info.url;
  map["state_token"] = info.state_token;
  map["env"] = info.env;
  return map;
}

}  // namespace

std::string AccountListResult::ToString() const {
  return "err code:" + std::to_string(code) + ", msg:" + message + ", data:" +
         kevda::VariantToStringWithout(&data, {"sub_token", "state_token"},
                                       false);
}

Variant AccountListDataToVariant(const CGIAccountListResult& result) {
  Variant data(base::variant::kVariantTypeMap);
  Variant accounts(base::variant::kVariantTypeArray);
  for (const CGIAccountInfo& account : result.accounts) {
    Variant map(base::variant::kVariantTypeMap);
    map["user_id"] = account.user_id;
    map["team_name"] = account.team_name;
    map["team_logo"] = account.team_logo;
    map["team_id"] = account.team_id;
    map["nickname"] = account.nickname;
    map["avatar"] = account.avatar;
    map["user_type"] = account.user_type;
    map["status"] = account.status;
    map["reason"] = account.reason;
    map["sub_token"] = account.sub_token;
    map["is_current_user"] = account.is_current_user;
    map["active_info"] = ActiveInfoToVariant(account.active_info);
    accounts.Add(std::move(map));
  }
  data["accounts"] = std::move(accounts);
  data["create_team_info"] = ActiveInfoToVariant(result.create_team_info);
  data["create_person_account_status"] = result.create_person_account_status;
  data["create_team_status"] = result.create_team_status;
  data["expire_at"] = result.expire_at;
  data["user_role"] = result.user_role;
  data["show_entrance"] = result.show_entrance;
  data["show_manager_url_entrance"] = result.show_manager_url_entrance;
  data["show_inviter_url_entrance"] = result.show_inviter_url_entrance;
  return data;
}

Variant TeamManagerUrlDataToVariant(const CGITeamManagerUrlResult& result) {
  Variant data(base::variant::kVariantTypeMap);
  data["manager_team_url"] = result.manager_team_url;
  data["invite_url"] = result.invite_url;
  data["expire_at"] = result.expire_at;
  return data;
}

AccountListBizServiceImpl::AccountListBizServiceImpl() {
  ACCS_LOG(6) << "AccountListBizServiceImpl::AccountListBizServiceImpl";
}

AccountListBizServiceImpl::~AccountListBizServiceImpl() {
  ACCS_LOG(6) << "AccountListBizServiceImpl::~AccountListBizServiceImpl";
}

void AccountListBizServiceImpl::OnInit() {
  ACCS_LOG(6) << "AccountListBizServiceImpl::OnInit";
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService()) {
    for (uint32_t type : {kKickedOutTeamPush, kAccountListPush, kUserInfoPush})
      push->Subscribe(type, this);
  }
}

void AccountListBizServiceImpl::OnUnInit() {
  ACCS_LOG(6) << "AccountListBizServiceImpl::OnUnInit";
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService()) {
    for (uint32_t type : {kKickedOutTeamPush, kAccountListPush, kUserInfoPush})
      push->Unsubscribe(type, this);
  }
}

void AccountListBizServiceImpl::FetchAccountList(AccountListCallback callback) {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "FetchAccountList");
  std::weak_ptr<AccountListBizServiceImpl> weak = weak_from_this();
  AccountListCGIManager::GetInstance()->GetAccountList(
      CGIAccountListRequest(),
      [weak, callback = std::move(callback)](
          bool success, const AccountListBaseCgiResult* base) {
        if (!weak.lock() || !base)
          return;
        AccountListResult result;
        result.code = base->biz_code;
        result.message = base->msg;
        if (success) {
          result.data = AccountListDataToVariant(
              *static_cast<const CGIAccountListResult*>(base));
        }
        if (callback)
          callback(success, result);
      });
}

void AccountListBizServiceImpl::FetchTeamManagerUrl(
    TeamManagerUrlCallback callback) {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "FetchTeamManagerUrl");
  std::weak_ptr<AccountListBizServiceImpl> weak = weak_from_this();
  TeamManagerUrlCGIManager::GetInstance()->GetManagerUrl(
      CGITeamManagerUrlRequest(),
      [weak, callback = std::move(callback)](
          bool success, const AccountListBaseCgiResult* base) {
        if (!weak.lock() || !base)
          return;
        TeamManagerUrlResult result;
        result.code = base->biz_code;
        result.message = base->msg;
        if (success) {
          result.data = TeamManagerUrlDataToVariant(
              *static_cast<const CGITeamManagerUrlResult*>(base));
        }
        if (callback)
          callback(success, result);
      });
}

void AccountListBizServiceImpl::AddAccountListBizListener(
    AccountListBizListener* listener) {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "AddAccountListBizListener");
  if (!listener || !listeners_.insert(listener).second)
    return;
  AccountService* account = QueryAccountService();
  if (account && account->GetAccountInfo())
    listener->OnLoginSucceeded();
}

void AccountListBizServiceImpl::RemoveAccountListBizListener(
    AccountListBizListener* listener) {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "RemoveAccountListBizListener");
  listeners_.erase(listener);
}

template <typename F>
void AccountListBizServiceImpl::NotifyListeners(F notify) {
  // A listener may remove itself or another (a type model released inside
  // its call): walk a copy and skip the ones removed meanwhile.
  const std::vector<AccountListBizListener*> snapshot(listeners_.begin(),
                                                      listeners_.end());
  for (AccountListBizListener* listener : snapshot) {
    if (listeners_.count(listener))
      notify(*listener);
  }
}

void AccountListBizServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "OnLoginSucceeded");
  NotifyListeners([](AccountListBizListener& l) { l.OnLoginSucceeded(); });
}

void AccountListBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "OnLogout");
  NotifyListeners([](AccountListBizListener& l) { l.OnLogout(); });
}

void AccountListBizServiceImpl::OnPushResult(uint32_t type,
                                             const std::string& content) {
  CHECK_ON_LOOPER(kAccountListServiceLooper, "OnPushResult");
  ACCS_LOG(6) << "recv push,type:" << type << ",data:" << content;
  HandlePushResult(type, content);
}

void AccountListBizServiceImpl::HandlePushResult(uint32_t type,
                                                 const std::string& content) {
  JsonValue push;
  if (push.ParseFromJson(content, content.size()) != 0) {
    ACCS_LOG(1) << "json parse failed!,data:" << content;
    return;
  }
  ACCS_LOG(6) << "HandlePushResult push_content = " << content;
  if (type == kAccountListPush) {
    NotifyListeners(
        [](AccountListBizListener& l) { l.OnAccountListInfoUpdate(); });
    return;
  }
  if (type == kUserInfoPush) {
    NotifyListeners([](AccountListBizListener& l) { l.OnUserInfoChanged(); });
    return;
  }
  if (type != kKickedOutTeamPush)
    return;
  std::string tag = utils::GetCurrentLanguageTag();
  ACCS_LOG(6) << "current language tag = " << tag;
  if (!push.Contain("dialogs"))
    return;
  const JsonValue& dialogs = push["dialogs"];
  if (!dialogs.Contain(tag)) {
    ACCS_LOG(1)
        << "push_content dialog not include language_tag, language_tag = "
        << tag;
    tag = kFallbackLanguage;
  }
  if (!dialogs.Contain(tag))
    return;
  const JsonValue& dialog = dialogs[tag];
  Variant params(base::variant::kVariantTypeMap);
  params["title"] = dialog["title"].AsString();
  params["content"] = dialog["content"].AsString();
  params["buttons_title"] = dialog["buttonsTitle"].AsString();
  if (dialog.Contain("reason") && dialog["reason"].IsString())
    params["reason"] = dialog["reason"].AsString();
  NotifyListeners(
      [&params](AccountListBizListener& l) { l.OnKickedOutTeam(params); });
}

}  // namespace kevda
