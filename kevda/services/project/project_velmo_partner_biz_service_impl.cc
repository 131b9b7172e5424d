#include "kevda/services/project/project_velmo_partner_biz_service_impl.h"

#include <cassert>
#include <map>
#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/project/velmo_partner_cgi_manager.h"

namespace kevda {

void RegisterProjectVelmoPartnerServices() {
  RegisterService<ProjectVelmoPartnerBizService,
                  project::ProjectVelmoPartnerBizServiceImpl>();
}

namespace project {

namespace {

constexpr char kOperationErrorKey[] = "project_operation_error";

// Lives on kevda's main looper.
const base::threading::LooperChecker kProjectVelmoPartnerBizServiceLooper(
    "ProjectVelmoPartnerBizService");

const std::string& ErrorText(const std::string& key) {
  static const std::map<std::string, std::string> texts = {
      {"project_network_error", "网络异常，操作失败"},
      {"project_operation_error", "操作失败"},
  };
  static const std::string empty;
  auto it = texts.find(key);
  return it == texts.end() ? empty : it->second;
}

void FillResult(const ProjectCommonCgiResult& cgi,
                const char* error_key,
                CommonProjectResult& result) {
  if (cgi.status_code == 200) {
    result.code = cgi.biz_code;
    result.message = cgi.msg;
  } else {
    result.code = -1;
    result.message = ErrorText(error_key);
  }
}

}  // namespace

ProjectVelmoPartnerBizServiceImpl::ProjectVelmoPartnerBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "construct";
}

ProjectVelmoPartnerBizServiceImpl::~ProjectVelmoPartnerBizServiceImpl() {
  KLOG(6) << "destruct";
  // Waits out a connectivity call that runs on the adapter's thread.
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  bind_entry_notify_ = nullptr;
  request_scope_.reset();
}

void ProjectVelmoPartnerBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper, "OnInit");
  KLOG(6) << "init";
  // A restored network asks again while this sign-in has no answer.
  network_listening_ = util::networkinfo::AddNetworkListener(this);
  AccountService* account = QueryAccountService();
  if (!account)
    return;
  account->AddAccountListener(this);
  if (std::optional<AccountInfo> info = account->GetAccountInfo()) {
    KLOG(6) << "current has logged, id:" << info->user_id();
    AsyncCheckVelmoPartnerBindEntry();
  }
}

void ProjectVelmoPartnerBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper, "OnUnInit");
  KLOG(6) << "uninit";
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  network_listening_ = false;
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
}

void ProjectVelmoPartnerBizServiceImpl::RegisterVelmoPartnerEntryNotify(
    std::function<void(bool)> notify) {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper,
                  "RegisterVelmoPartnerEntryNotify");
  KLOG(6) << "register velmo partner entry notify:" << (notify ? 1 : 0);
  bind_entry_notify_ = std::move(notify);
}

bool ProjectVelmoPartnerBizServiceImpl::GetVelmoPartnerBindEntryVisibility() {
  return bind_entry_visible_;
}

void ProjectVelmoPartnerBizServiceImpl::AsyncCheckVelmoPartnerBindEntry() {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper,
                  "AsyncCheckVelmoPartnerBindEntry");
  if (ability_fetched_) {
    KLOG(6) << "has checked, skip";
    return;
  }
  KLOG(6) << "get velmo partner bind ability";
  std::weak_ptr<ProjectVelmoPartnerBizServiceImpl> weak = weak_from_this();
  VelmoPartnerCGIManager::GetInstance()->GetVelmoPartnerAbility(
      *request_scope_, [weak](const ProjectCommonCgiResult* result) {
        std::shared_ptr<ProjectVelmoPartnerBizServiceImpl> self = weak.lock();
        if (!self || !result || !result->success)
          return;
        self->ability_fetched_ = true;
        self->UpdateVelmoPartnerBindEntry(
            static_cast<const VelmoPartnerAbilityCgiResult*>(result)->gray);
      });
}

void ProjectVelmoPartnerBizServiceImpl::UpdateVelmoPartnerBindEntry(
    bool visible) {
  if (visible == bind_entry_visible_)
    return;
  KLOG(6) << "update velmo partner bind entry:" << (visible ? 1 : 0);
  bind_entry_visible_ = visible;
  if (bind_entry_notify_)
    bind_entry_notify_(visible);
}

void ProjectVelmoPartnerBizServiceImpl::BindVelmoPartner(
    BindCallback&& callback) {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper, "BindVelmoPartner");
  KLOG(6) << "bind velmo partner";
  std::weak_ptr<ProjectVelmoPartnerBizServiceImpl> weak = weak_from_this();
  VelmoPartnerCGIManager::GetInstance()->BindVelmoPartner(
      *request_scope_, [weak, callback = std::move(callback)](
                           const ProjectCommonCgiResult* cgi) {
        if (!weak.lock() || !cgi)
          return;
        CommonProjectResult result;
        FillResult(*cgi, kOperationErrorKey, result);
        if (cgi->success) {
          base::variant::Variant data(base::variant::kVariantTypeMap);
          data.Set(
              "nick_name",
              static_cast<const BindVelmoPartnerCgiResult*>(cgi)->nick_name);
          result.data = std::move(data);
        }
        if (callback)
          callback(cgi->success, result);
      });
}

void ProjectVelmoPartnerBizServiceImpl::UnBindVelmoPartner(
    BindCallback&& callback) {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper, "UnBindVelmoPartner");
  KLOG(6) << "unbind velmo partner";
  std::weak_ptr<ProjectVelmoPartnerBizServiceImpl> weak = weak_from_this();
  VelmoPartnerCGIManager::GetInstance()->UnBindVelmoPartner(
      *request_scope_, [weak, callback = std::move(callback)](
                           const ProjectCommonCgiResult* cgi) {
        if (!weak.lock() || !cgi)
          return;
        CommonProjectResult result;
        FillResult(*cgi, kOperationErrorKey, result);
        if (callback)
          callback(cgi->success, result);
      });
}

void ProjectVelmoPartnerBizServiceImpl::OnLoginSucceeded(
    const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper, "OnLoginSucceeded");
  ability_fetched_ = false;
  AsyncCheckVelmoPartnerBindEntry();
}

void ProjectVelmoPartnerBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizServiceLooper, "OnLogout");
  ability_fetched_ = false;
  UpdateVelmoPartnerBindEntry(false);
}

void ProjectVelmoPartnerBizServiceImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  if (!info || !info->IsConnected()) {
    KLOG(6) << "network is not connected, skip";
    return;
  }
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<ProjectVelmoPartnerBizServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak] {
    if (std::shared_ptr<ProjectVelmoPartnerBizServiceImpl> self = weak.lock())
      self->OnNetworkConnected();
  });
}

void ProjectVelmoPartnerBizServiceImpl::OnNetworkConnected() {
  // Without a signed-in user the request would only fail for want of a token.
  AccountService* account = QueryAccountService();
  if (ability_fetched_ || !account || !account->GetAccountInfo())
    return;
  AsyncCheckVelmoPartnerBindEntry();
}

}  // namespace project
}  // namespace kevda
