#include "kevda/services/project/project_novice_guidance_biz_service_impl.h"

#include <cassert>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/network/network_config_service.h"

namespace kevda {

GuidanceInfo::GuidanceInfo() = default;
GuidanceInfo::GuidanceInfo(const GuidanceInfo&) = default;
GuidanceInfo::GuidanceInfo(GuidanceInfo&&) noexcept = default;
GuidanceInfo& GuidanceInfo::operator=(const GuidanceInfo&) = default;
GuidanceInfo& GuidanceInfo::operator=(GuidanceInfo&&) noexcept = default;
GuidanceInfo::~GuidanceInfo() = default;

namespace {

using base::json::JsonValue;

constexpr char kConfigKey[] = "project_novice_guidance_info";
constexpr char kStoreFile[] = "novice_guidance_info_file_zkv";
constexpr char kStatusKey[] = "novice_guidance_status";
constexpr char kTitleKey[] = "novice_guidance_project_title";
constexpr char kGuideProjectId[] = "newer_guide";

// Lives on kevda's main looper.
const base::threading::LooperChecker kProjectNoviceGuidanceBizServiceLooper(
    "ProjectNoviceGuidanceBizService");

void ReadStringMember(const JsonValue& object,
                      const char* key,
                      std::string& out) {
  if (object.Contain(key) && object[key].IsString())
    out = object[key].AsString();
}

}  // namespace

GuidanceParseResult ParseNoviceGuidanceConfig(const std::string& text,
                                              GuidanceInfoList& out) {
  if (text.empty())
    return GuidanceParseResult::kEmpty;
  JsonValue root;
  // Only an array is a guidance list; any other value would otherwise read
  // as an empty one and wipe the entries in force.
  if (root.ParseFromJson(text, text.size()) != 0 || !root.IsArray()) {
    KLOG(1) << "project novice guidance config, parse json failed!";
    return GuidanceParseResult::kNotJson;
  }
  GuidanceInfoList list;
  for (size_t i = 0; i < root.Size(); ++i) {
    const JsonValue& item = root[i];
    if (!item.IsObject()) {
      KLOG(4) << "item is not a json";
      return GuidanceParseResult::kNotObject;
    }
    GuidanceInfo info;
    for (const char* tag : kSupportedGuidanceLanguageTags) {
      info.language_tag = tag;
      ReadStringMember(item, "icon_light", info.icon_light);
      ReadStringMember(item, "icon_dark", info.icon_dark);
      if (!item.Contain(tag) || !item[tag].IsObject()) {
        KLOG(4) << "json has invalid language tag!";
      } else {
        const JsonValue& language = item[tag];
        ReadStringMember(language, "title", info.title);
        ReadStringMember(language, "prompt", info.prompt);
        ReadStringMember(language, "question", info.question);
      }
      if (!info.title.empty() && !info.prompt.empty() &&
          !info.question.empty()) {
        list.emplace_back(info.title, info);
      } else {
        KLOG(1) << "item info is not complete, skip this item";
      }
    }
  }
  out = std::move(list);
  return GuidanceParseResult::kParsed;
}

void RegisterProjectNoviceGuidanceServices() {
  RegisterService<ProjectNoviceGuidanceBizService,
                  project::ProjectNoviceGuidanceBizServiceImpl>();
}

namespace project {

ProjectNoviceGuidanceBizServiceImpl::ProjectNoviceGuidanceBizServiceImpl()
    : zkv_(kStoreFile) {
  KLOG(6) << "construct";
}

ProjectNoviceGuidanceBizServiceImpl::~ProjectNoviceGuidanceBizServiceImpl() {
  KLOG(6) << "destruct";
  zkv_.Close();
}

void ProjectNoviceGuidanceBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper, "OnInit");
  KLOG(6) << "init";
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
  InitCurrentUserZKV();
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kConfigKey, this);
    UpdateNoviceGuidanceInfo();
  }
}

void ProjectNoviceGuidanceBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper, "OnUnInit");
  KLOG(6) << "uninit";
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kConfigKey, this);
}

void ProjectNoviceGuidanceBizServiceImpl::OnLoginSucceeded(
    const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper, "OnLoginSucceeded");
  KLOG(6) << "user login";
  InitCurrentUserZKV();
  UpdateNoviceGuidanceInfo();
}

void ProjectNoviceGuidanceBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper, "OnLogout");
  KLOG(6) << "user logout";
  zkv_.Close();
  guidance_infos_.clear();
  guidance_info_available_ = false;
}

void ProjectNoviceGuidanceBizServiceImpl::OnConfigChanged(
    const std::string& key) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper, "OnConfigChanged");
  KLOG(6) << "project novice guidance config changed, key:" << key;
  UpdateNoviceGuidanceInfo();
}

void ProjectNoviceGuidanceBizServiceImpl::InitCurrentUserZKV() {
  KLOG(6) << "init current user zkv";
  // An open store stays until logout, whatever the account service says
  // now; only another account signed in without a logout gets its own file
  // (the first one's must not take its data).
  if (zkv_.get() && !zkv_.BelongsToAnotherUser()) {
    KLOG(6) << "already init zkv";
    return;
  }
  AccountService* account = QueryAccountService();
  if (!account) {
    KLOG(1) << "account service query failed, skip init zkv";
    return;
  }
  if (!account->GetAccountInfo()) {
    KLOG(6) << "user not login, skip init zkv";
    return;
  }
  switch (zkv_.Open()) {
    case PerUserZkv::OpenResult::kAlreadyOpen:
      KLOG(6) << "already init zkv";
      break;
    case PerUserZkv::OpenResult::kNoUser:
      KLOG(1) << "zkv init failed, user_local_config_path is not available";
      break;
    case PerUserZkv::OpenResult::kFailed:
      KLOG(1) << "zkv init failed, open " << kStoreFile << " failed";
      break;
    case PerUserZkv::OpenResult::kOpened:
      break;
  }
}

void ProjectNoviceGuidanceBizServiceImpl::UpdateNoviceGuidanceInfo() {
  AccountService* account = QueryAccountService();
  if (!account) {
    KLOG(1) << "account service is not available";
    return;
  }
  if (!account->GetAccountInfo()) {
    KLOG(6) << "user not login, skip fetch guidance info";
    return;
  }
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config) {
    KLOG(1) << "fetch project novice guidance config form service failed!";
    return;
  }
  GuidanceInfoList list;
  if (ParseNoviceGuidanceConfig(config->GetString(kConfigKey, ""), list) !=
      GuidanceParseResult::kParsed)
    return;
  guidance_infos_ = std::move(list);
  guidance_info_available_ = true;
  if (GetNoviceGuidanceStatus() == -1)
    SetNoviceGuidanceStatus(0);
}

GuidanceInfoList ProjectNoviceGuidanceBizServiceImpl::GetNoviceGuidanceInfos() {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "GetNoviceGuidanceInfos");
  std::string tag = "zh-CN";
  if (LocalizationService* localization = QueryLocalizationService())
    tag = localization->GetCurrentLanguageTag();
  KLOG(6) << "current language tag = " << tag;
  GuidanceInfoList infos;
  for (const auto& entry : guidance_infos_) {
    if (entry.second.language_tag == tag)
      infos.push_back(entry);
  }
  return infos;
}

const GuidanceInfo* ProjectNoviceGuidanceBizServiceImpl::FindByTitle(
    const std::string& title) const {
  for (const auto& entry : guidance_infos_) {
    if (entry.first == title)
      return &entry.second;
  }
  KLOG(1) << "GuidanceInfo with title: " << title << "not found!";
  return nullptr;
}

std::string ProjectNoviceGuidanceBizServiceImpl::GetGuidancePromptByTitle(
    const std::string& title) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "GetGuidancePromptByTitle");
  const GuidanceInfo* info = FindByTitle(title);
  return info ? info->prompt : std::string();
}

GuidanceInfo ProjectNoviceGuidanceBizServiceImpl::GetGuidanceInfoByTitle(
    const std::string& title) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "GetGuidanceInfoByTitle");
  const GuidanceInfo* info = FindByTitle(title);
  return info ? *info : GuidanceInfo();
}

void ProjectNoviceGuidanceBizServiceImpl::SetNoviceGuidanceStatus(
    int32_t status) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "SetNoviceGuidanceStatus");
  KLOG(6) << "set guidance status = " << status;
  if (!zkv_.get()) {
    KLOG(3) << "zkv_ is nullptr!";
    return;
  }
  zkv_.get()->SetInt32(kStatusKey, status);
}

int32_t ProjectNoviceGuidanceBizServiceImpl::GetNoviceGuidanceStatus() {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "GetNoviceGuidanceStatus");
  if (!zkv_.get()) {
    KLOG(3) << "zkv_ is nullptr!";
    return -1;
  }
  const int32_t status = zkv_.get()->GetInt32(kStatusKey, -1);
  KLOG(6) << "get guidance status: " << status;
  return status;
}

void ProjectNoviceGuidanceBizServiceImpl::SetNoviceGuidanceProjectTitle(
    const std::string& title) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "SetNoviceGuidanceProjectTitle");
  KLOG(6) << "set guidance title = " << title;
  if (!zkv_.get()) {
    KLOG(3) << "zkv_ is nullptr!";
    return;
  }
  zkv_.get()->SetString(kTitleKey, title, 0);
}

std::string
ProjectNoviceGuidanceBizServiceImpl::GetNoviceGuidanceProjectTitle() {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "GetNoviceGuidanceProjectTitle");
  if (!zkv_.get()) {
    KLOG(3) << "zkv_ is nullptr!";
    return std::string();
  }
  std::string title = zkv_.get()->GetString(kTitleKey, "");
  KLOG(6) << "get guidance title = " << title;
  return title;
}

void ProjectNoviceGuidanceBizServiceImpl::SetEnableShowGuidance(bool enable) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "SetEnableShowGuidance");
  KLOG(6) << "set enable_show_guidance_ = " << (enable ? 1 : 0);
  enable_show_guidance_ = enable;
}

bool ProjectNoviceGuidanceBizServiceImpl::GetEnableShowGuidance(
    const std::string& project_id) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizServiceLooper,
                  "GetEnableShowGuidance");
  KLOG(6) << "project id = " << project_id
          << ", enable_show_guidance_ = " << (enable_show_guidance_ ? 1 : 0);
  return project_id == kGuideProjectId && enable_show_guidance_;
}

bool ProjectNoviceGuidanceBizServiceImpl::IsGuidanceInfoAvailable() {
  return guidance_info_available_;
}

}  // namespace project
}  // namespace kevda
