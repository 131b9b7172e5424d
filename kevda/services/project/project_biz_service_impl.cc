// The project service's life: its start and end, sign-in and sign-out,
// the settings that switch its caches, and the error texts its answers
// carry. The operations live in project_biz_service_projects.cc,
// _prompts.cc and _conversations.cc. On kevda's main looper.

#include "kevda/services/project/project_biz_service_impl.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/project/database/project_database_manager.h"
#include "kevda/services/project/project_app_cgi_manager.h"
#include "kevda/services/project/project_biz_service_support.h"
#include "kevda/services/project/project_conv_cgi_manager.h"
#include "kevda/services/project/project_folder_cgi_manager.h"
#include "kevda/services/project/project_knowledge_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "util/time/time_util.h"

namespace kevda::project {

using base::variant::Variant;

// The reference stays good for the life of the process, because both the table and the empty
// fallback are function statics. The lookup is exact, with no default text:
// "project_network_error" finds its entry, while a misspelt key silently gives an empty message.
const std::string& GetProjectErrorText(const std::string& key) {
  static const std::unordered_map<std::string, std::string> texts = {
      {"project_network_error", "网络异常，操作失败"},
      {"project_operation_error", "操作失败"},
  };
  static const std::string empty;
  auto it = texts.find(key);
  return it == texts.end() ? empty : it->second;
}

// Only an exact 200 counts as an answer from the server. With status 200, biz_code 7 and msg
// "full", the caller gets 7 and "full", so a business failure keeps the server's wording. With
// status 500 or 204, biz_code and msg are ignored and the caller gets -1 with the local text.
void FillCommonProjectResult(const ProjectCommonCgiResult& answer,
                             CommonProjectResult& result,
                             const std::string& error_key) {
  if (answer.status_code == 200) {
    result.code = answer.biz_code;
    result.message = answer.msg;
  } else {
    result.code = -1;
    result.message = GetProjectErrorText(error_key);
  }
}

// Nothing is registered here: weak_from_this gives an empty pointer until a shared_ptr owns the
// object, so that work waits for OnInit.
ProjectBizServiceImpl::ProjectBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "construct";
}

// Takes no listener back. OnInit hands out the raw `this`, so OnUnInit has to run before the
// object goes.
ProjectBizServiceImpl::~ProjectBizServiceImpl() {
  KLOG(6) << "destruct";
}

void ProjectBizServiceImpl::OnInit() {
  KLOG(6) << "init";
  push_manager_.Init();
  RegisterPushManagerNotify();
  // A service that is absent is skipped. Without the configuration service the databases are not
  // touched here, and the switches keep their defaults.
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(detail::kProjectDbKey, this);
    config->AddConfigChangeListener(detail::kConversationDbKey, this);
    UpdateDatabaseAbility();
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->AddAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->AddLocalizationChangeListener(this);
  // cache_manager_ is a member and keeps this callback, so a strong pointer in it would make the
  // service own itself and never be destroyed. Once the service is gone, lock() gives null and the
  // removal is ignored.
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  cache_manager_.SetProjectRemovedCallback(
      [weak](const std::string& project_id) {
        if (auto self = weak.lock())
          self->DeleteProjectFromDatabase(project_id);
      });
}

void ProjectBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
  // Cleared first, so that whatever the steps below set off ends in HandleNotifyCallback's early
  // return rather than in a receiver that may be going away.
  project_notify_ = nullptr;
  push_manager_.UnInit();
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->RemoveConfigChangeListener(detail::kProjectDbKey, this);
    config->RemoveConfigChangeListener(detail::kConversationDbKey, this);
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->RemoveAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->RemoveLocalizationChangeListener(this);
  // The databases end with the service: a write still queued in a router
  // holds its manager, which holds the router.
  ConversationDatabaseManager::GetInstance()->SetUnsavedListener({});
  ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
}

void ProjectBizServiceImpl::RegisterProjectNotify(
    std::function<void(const CommonProjectNotify&)>&& notify) {
  // Logged before the move, since a moved-from std::function is in an unspecified state and could
  // no longer be tested.
  KLOG(6) << "register project notify " << (notify ? 1 : 0);
  project_notify_ = std::move(notify);
}

void ProjectBizServiceImpl::RegisterConversationRemoveNotify(
    std::function<void(const std::string&, const std::vector<std::string>&)>&&
        notify) {
  conversation_remove_notify_ = std::move(notify);
}

void ProjectBizServiceImpl::RegisterCacheCleanNotify(
    std::function<void()>&& notify) {
  KLOG(6) << "register cache clean notify " << (notify ? 1 : 0);
  cache_clean_notify_ = std::move(notify);
}

void ProjectBizServiceImpl::RegisterUnsavedConversationsNotify(
    std::function<void(const base::variant::Variant&)>&& notify) {
  KLOG(6) << "register unsaved conversations notify " << (notify ? 1 : 0);
  // An empty function must not be wrapped: the lambda below would be a non-empty listener, and its
  // first call would throw std::bad_function_call.
  if (!notify) {
    ConversationDatabaseManager::GetInstance()->SetUnsavedListener({});
    return;
  }
  // The listener owns `notify` and captures no `this`, so it does not depend on the service's
  // lifetime. One conversation "c1" titled "Plan" with disk_full false arrives as a map with
  // disk_full false and conversations holding one map, id "c1" and title "Plan".
  ConversationDatabaseManager::GetInstance()->SetUnsavedListener(
      [notify = std::move(notify)](const UnsavedConversations& unsaved) {
        base::variant::Variant list(base::variant::kVariantTypeArray);
        for (const UnsavedConversations::Conversation& c :
             unsaved.conversations) {
          base::variant::Variant one(base::variant::kVariantTypeMap);
          one.Set("id", base::variant::Variant(c.id));
          one.Set("title", base::variant::Variant(c.title));
          list.Add(std::move(one));
        }
        base::variant::Variant data(base::variant::kVariantTypeMap);
        data.Set("disk_full", base::variant::Variant(unsaved.disk_full));
        data.Set("conversations", std::move(list));
        notify(data);
      });
}

const base::variant::Variant& ProjectBizServiceImpl::GetCachedProjectList() {
  return cache_manager_.GetCachedProjectList();
}

// Takes `data` by value so that it can be moved into the notification. With no receiver registered
// the notification is dropped, not queued for a later one.
void ProjectBizServiceImpl::HandleNotifyCallback(int32_t type, Variant data) {
  if (!project_notify_)
    return;
  KLOG(6) << "broadcast notify:" << type;
  CommonProjectNotify notify;
  notify.type = type;
  notify.data = std::move(data);
  project_notify_(notify);
}

void ProjectBizServiceImpl::OnLoginSucceeded(const AccountInfo&) {
  CHECK_ON_LOOPER(detail::kProjectBizServiceLooper, "OnLoginSucceeded");
  KLOG(6) << "user login";
  // Logout closes the databases but leaves the switches alone, so this pass opens them again for
  // the new account if they are still on.
  UpdateDatabaseAbility();
}

void ProjectBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(detail::kProjectBizServiceLooper, "OnLogout");
  KLOG(6) << "user logout";
  ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
  cache_manager_.ClearApplicationCache();
  cache_manager_.ClearProjectListCache();
  project_list_tasks_.clear();
  detail::g_velmo_partner_guide_disabled = false;
  // Called last, so a receiver that asks for the project list at once meets the cleared cache and
  // not the former account's entries.
  if (cache_clean_notify_)
    cache_clean_notify_();
}

// Drops the application cache alone; the project list cache outlives a change of language.
void ProjectBizServiceImpl::OnLanguageChanged(const std::string& language_tag) {
  KLOG(6) << "on lang change: " << language_tag;
  cache_manager_.ClearApplicationCache();
}

// `key` only goes to the log: whichever of the two keys changed, both settings are read again.
void ProjectBizServiceImpl::OnConfigChanged(const std::string& key) {
  KLOG(6) << "database ability changed, key:" << key;
  // The configuration service reports on the main looper; a report from
  // elsewhere is moved there, where the switches live.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    // The posted task holds a weak pointer, so it neither prolongs the service's life nor runs on
    // a destroyed one.
    std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
    main->PostTask(FROM_HERE, [weak] {
      if (auto self = weak.lock())
        self->UpdateDatabaseAbility();
    });
    return;
  }
  UpdateDatabaseAbility();
}

// Runs at start, at login and on each configuration change, and calls Init or UnInit every time,
// not just when a switch flips. Both managers therefore have to bear repeated calls. Without a
// configuration service the last known switches are applied.
void ProjectBizServiceImpl::UpdateDatabaseAbility() {
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    enable_project_db_cache_ = config->GetBool(detail::kProjectDbKey, false);
    ParseDatabaseCacheConfig(config->GetString(detail::kConversationDbKey, ""));
    KLOG(6) << "enable project database cache:"
            << (enable_project_db_cache_ ? 1 : 0)
            << " enable conversation database cache:"
            << (conversation_db_cache_enable_ ? 1 : 0)
            << " conversation database per project limit:"
            << per_project_limit_;
  }
  // The two databases are switched apart from each other, so one may be open while the other is
  // closed.
  if (enable_project_db_cache_) {
    KLOG(6) << "init project db by switch";
    ProjectDatabaseManager::GetInstance()->InitDatabaseManager();
  } else {
    KLOG(6) << "uninit project db by switch";
    ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  }
  if (conversation_db_cache_enable_) {
    KLOG(6) << "init conversation db by switch";
    ConversationDatabaseManager::GetInstance()->InitDatabaseManager();
  } else {
    KLOG(6) << "uninit db by switch";
    ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
  }
}

// Each field is taken on its own, and only with the right JSON type; otherwise its member keeps
// the value it had. {"per_project_limit":50} sets the limit to 50 and leaves the switch,
// {"per_project_limit":"50"} changes nothing, and empty or malformed text returns before either
// member is touched.
void ProjectBizServiceImpl::ParseDatabaseCacheConfig(const std::string& text) {
  base::json::JsonValue config;
  if (text.empty() || config.ParseFromJson(text, text.size()) != 0 ||
      !config.IsObject()) {
    return;
  }
  if (config.Contain("per_project_limit") &&
      config["per_project_limit"].IsInteger()) {
    per_project_limit_ = config["per_project_limit"].AsInteger();
  }
  if (config.Contain("db_cache_enable") &&
      config["db_cache_enable"].IsBoolean()) {
    conversation_db_cache_enable_ = config["db_cache_enable"].AsBoolean();
  }
}

}  // namespace kevda::project

namespace kevda {

// Binds the interface to its implementation, so users need ProjectBizService alone. It sits in
// kevda, outside the project namespace.
void RegisterProjectServices() {
  RegisterService<ProjectBizService, project::ProjectBizServiceImpl>();
}

}  // namespace kevda
