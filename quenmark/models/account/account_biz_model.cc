#include "quenmark/models/account/account_biz_model.h"

#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "util/time/time_util.h"

#define ACCS_LOG(level) KLOG(level) << "[ACCS] "

namespace tv {

namespace {

using kevda::Variant;

constexpr char kListFrom[] = "get_account_list_info";
constexpr char kUrlFrom[] = "get_team_manager_url";

using biz_dispatch::AsyncReply;

constexpr char kServiceMissing[] = "account list service not found";

Variant MakeAnswer(const char* cb_from,
                   bool success,
                   const Variant& record,
                   int32_t code,
                   const std::string& message) {
  ACCS_LOG(6) << "AccountBizModel MakeAsyncCallback cb_from = " << cb_from
              << ", callback, result:" << (success ? "1" : "0")
              << ", code:" << code << ", msg:" << message;
  Variant answer(base::variant::kVariantTypeMap);
  answer["suc"] = success;
  answer["data"] = record;
  answer["code"] = code;
  answer["msg"] = message;
  return answer;
}

}  // namespace

int64_t AccountBizModel::Now() {
  return clock_();
}

void AccountBizModel::Init() {
  BaseModel::Init();
  if (kevda::AccountListService* service = kevda::QueryAccountListBizService())
    service->AddAccountListBizListener(this);
  ACCS_LOG(6) << "AccountBizModel::Init()";
}

void AccountBizModel::UnInit() {
  BaseModel::UnInit();
  if (kevda::AccountListService* service = kevda::QueryAccountListBizService())
    service->RemoveAccountListBizListener(this);
  ACCS_LOG(6) << "AccountBizModel::UnInit()";
}

bool AccountBizModel::OnGetCacheAccountListInfo(Variant* result) {
  ACCS_LOG(6) << "AccountBizModel::InvokeCallGetCacheAccountListInfo";
  if (result != nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    (*result)["data"] = account_list_info_;
  }
  return true;
}

bool AccountBizModel::OnGetAccountListInfo(Service* service,
                                           GetAccountListInfoArgs args,
                                           AsyncReply reply,
                                           Token /*token*/) {
  // A value other than a boolean (1, "true") does not throttle: the page
  // is answered from the service.
  const bool frequency_limit =
      args.frequency_limit.IsBoolean() && args.frequency_limit.AsBoolean();
  ACCS_LOG(6) << "AccountBizModel::InvokeAsyncCallGetAccountListInfo, params = "
              << "frequency_limit:" << (frequency_limit ? "1" : "0");
  {
    std::unique_lock<std::mutex> lock(mu_);
    const int64_t now = Now();
    if (frequency_limit && now - last_request_account_list_time_ <
                               request_account_list_frequency_limit_sec_) {
      if (!account_list_info_.IsNull()) {
        ACCS_LOG(6) << "AccountBizModel get account list frequently "
                       "requested, no request required, current time = "
                    << now
                    << ", last time = " << last_request_account_list_time_
                    << ", frequency_limit_sec = "
                    << request_account_list_frequency_limit_sec_;
        const Variant cached = account_list_info_;
        lock.unlock();
        reply.Answer(MakeAnswer(kListFrom, true, cached, 0, "success"));
        return true;
      }
      ACCS_LOG(6) << "AccountBizModel get account list, but "
                     "account_list_info_ is empty, need fetch account list";
    }
    if (service == nullptr) {
      lock.unlock();
      ACCS_LOG(4) << kServiceMissing;
      reply.Answer(FailureReply(kServiceMissing));
      return true;
    }
    // Stamped now, so that a throttled call made while this request is on
    // its way does not send another.
    last_request_account_list_time_ = Now();
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // A model gone before the answer lets the reply go: its caller hears the
  // failure.
  service->FetchAccountList(
      [weak, this, reply = std::move(reply).Share()](
          bool success, const kevda::AccountListResult result) {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        {
          std::lock_guard<std::mutex> lock(mu_);
          account_list_info_ = result.data;
          UpdateRequestAccountListFrequencyLimitSec();
        }
        ACCS_LOG(6) << "AccountBizModel get account list response:"
                    << result.ToString();
        reply.Answer(MakeAnswer(kListFrom, success, result.data, result.code,
                                result.message));
      });
  return true;
}

bool AccountBizModel::OnGetTeamManagerUrl(Service* service,
                                          AsyncReply reply,
                                          Token /*token*/) {
  ACCS_LOG(6) << "AccountBizModel::InvokeAsyncCallGetTeamManagerUrl";
  {
    std::unique_lock<std::mutex> lock(mu_);
    const int64_t now = Now();
    if (now - last_request_team_manager_url_time_ <
        request_team_manager_url_frequency_limit_sec_) {
      if (!team_manager_url_info_.IsNull()) {
        ACCS_LOG(6) << "AccountBizModel get team manager url frequently "
                       "requested, no request required, current time = "
                    << now
                    << ", last time = " << last_request_team_manager_url_time_
                    << ", frequency_limit_sec = "
                    << request_team_manager_url_frequency_limit_sec_;
        const Variant cached = team_manager_url_info_;
        lock.unlock();
        reply.Answer(MakeAnswer(kUrlFrom, true, cached, 0, "success"));
        return true;
      }
      ACCS_LOG(6) << "AccountBizModel get team manager url, but "
                     "team_manager_url_info_ is empty, need fetch team "
                     "manager url";
    }
    if (service == nullptr) {
      lock.unlock();
      ACCS_LOG(4) << kServiceMissing;
      reply.Answer(FailureReply(kServiceMissing));
      return true;
    }
    last_request_team_manager_url_time_ = Now();
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->FetchTeamManagerUrl(
      [weak, this, reply = std::move(reply).Share()](
          bool success, const kevda::TeamManagerUrlResult result) {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        {
          std::lock_guard<std::mutex> lock(mu_);
          team_manager_url_info_ = result.data;
          UpdateRequestTeamManagerUrlFrequencyLimitSec();
        }
        ACCS_LOG(6) << "AccountBizModel get team manager url response:"
                    << result.ToString();
        reply.Answer(MakeAnswer(kUrlFrom, success, result.data, result.code,
                                result.message));
      });
  return true;
}

void AccountBizModel::Refresh(const char* from) {
  ACCS_LOG(6) << "AccountBizModel " << from << ", fetch account list";
  kevda::AccountListService* service = kevda::QueryAccountListBizService();
  if (service == nullptr)
    return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_request_account_list_time_ = Now();
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  const std::string name = from;
  service->FetchAccountList(
      [weak, this, name](bool success, const kevda::AccountListResult result) {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        if (success) {
          Variant payload(base::variant::kVariantTypeMap);
          {
            std::lock_guard<std::mutex> lock(mu_);
            account_list_info_ = result.data;
            payload["data"] = account_list_info_;
          }
          payload["suc"] = true;
          payload["code"] = 0;
          payload["msg"] = "";
          FireAccountListChanged(payload);
          std::lock_guard<std::mutex> lock(mu_);
          UpdateRequestAccountListFrequencyLimitSec();
        }
        ACCS_LOG(6) << "AccountBizModel " << name
                    << ", get account list success = " << (success ? "1" : "0")
                    << "response:" << result.ToString();
      });
}

void AccountBizModel::OnLoginSucceeded() {
  Refresh("OnLoginSucceeded");
}

void AccountBizModel::OnAccountListInfoUpdate() {
  Refresh("OnAccountListInfoUpdate");
}

void AccountBizModel::OnLogout() {
  ACCS_LOG(6) << "AccountBizModel OnLogout, need reset info";
  std::lock_guard<std::mutex> lock(mu_);
  account_list_info_ = Variant();
  team_manager_url_info_ = Variant();
  last_request_account_list_time_ = 0;
  last_request_team_manager_url_time_ = 0;
}

void AccountBizModel::OnKickedOutTeam(const Variant content) {
  ACCS_LOG(6)
      << "AccountBizModel::OnKickedOutTeam, kicked_out_content_params = "
      << kevda::VariantToString(&content);
  FireKickedOutTeam(content);
}

void AccountBizModel::OnUserInfoChanged() {
  ACCS_LOG(6) << "AccountBizModel::OnUserInfoChanged";
  // The event carries nothing.
  FireEvent(biz_methods::Account::Event::kUserInfoChanged, nullptr);
}

void AccountBizModel::UpdateRequestAccountListFrequencyLimitSec() {
  if (!account_list_info_.IsMap() || !account_list_info_.Has("expire_at") ||
      !account_list_info_["expire_at"].IsInteger())
    return;
  const int64_t expire = account_list_info_["expire_at"].AsInteger();
  const int64_t now = Now();
  if (expire > now) {
    const int64_t candidate = (expire - now) / 3;
    if (candidate > DEFAULT_REQUEST_ACCOUNT_LIST_FREQUENCY_LIMIT_SEC) {
      ACCS_LOG(4) << "update_limit_sec > "
                     "DEFAULT_REQUEST_ACCOUNT_LIST_FREQUENCY_LIMIT_SEC, not "
                     "allow update";
    } else {
      request_account_list_frequency_limit_sec_ = candidate;
    }
  }
  ACCS_LOG(6) << "AccountBizModel UpdateRequestAccountListFrequencyLimitSec, "
                 "current_fetch_account_list_expire_at = "
              << expire << ", current_time_stamp = " << now
              << ", request_account_list_frequency_limit_sec_ = "
              << request_account_list_frequency_limit_sec_;
}

void AccountBizModel::UpdateRequestTeamManagerUrlFrequencyLimitSec() {
  if (!team_manager_url_info_.IsMap() ||
      !team_manager_url_info_.Has("expire_at") ||
      !team_manager_url_info_["expire_at"].IsInteger())
    return;
  const int64_t expire = team_manager_url_info_["expire_at"].AsInteger();
  const int64_t now = Now();
  if (expire > now)
    request_team_manager_url_frequency_limit_sec_ = (expire - now) / 3;
  ACCS_LOG(6) << "AccountBizModel UpdateRequestTeamManagerUrlFrequencyLimitSec"
                 ", current_fetch_team_manager_url_expire_at = "
              << expire << ", current_time_stamp = " << now
              << ", request_team_manager_url_frequency_limit_sec_ = "
              << request_team_manager_url_frequency_limit_sec_;
}

}  // namespace tv
