#include "quenmark/models/common/common_biz_model.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <glib.h>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "tavelin/generated/data_strings.h"
#include "util/file/file_util.h"

namespace tv {

namespace {

using kevda::Variant;

constexpr char kLoginCallbackName[] = "ability_switch_callback";
constexpr char kSwitchStoreName[] = "ability_switch";

std::string Shown(const std::string& key, const std::string& value) {
  return kevda::IsIdentifyingKey(key) ? kevda::MaskIdentifyingValue(value)
                                      : value;
}

// A NUL would cut the path short in the system call; other control
// characters never name a file of ours.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

// Whether `dir`, once canonical, holds `file` (already canonical) below it.
bool IsBelow(const std::filesystem::path& file, const std::string& dir) {
  if (dir.empty())
    return false;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  if (ec || root == root.root_path())
    return false;
  auto f = file.begin();
  for (const std::filesystem::path& part : root) {
    if (part.empty())
      continue;
    if (f == file.end() || *f != part)
      return false;
    ++f;
  }
  return f != file.end();
}

// The user's download folder, unless it is unset or the home folder itself
// (which would open every file of the user).
std::string DownloadDir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr)
    return std::string();
  std::error_code ec;
  const std::filesystem::path download = std::filesystem::canonical(dir, ec);
  const std::filesystem::path home =
      std::filesystem::canonical(g_get_home_dir(), ec);
  if (download.empty() || download == home)
    return std::string();
  return download.string();
}

// Pages may ask about their own files only: those of the application's data
// root (which holds its caches), its temporary folder and the download
// folder, after ".." and every symbolic link are resolved. Anything else
// would let a page probe the whole disk.
bool MayExamine(const std::string& path) {
  if (path.empty() || !std::filesystem::path(path).is_absolute() ||
      HasControlCharacter(path))
    return false;
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::canonical(path, ec);
  if (ec)
    return false;
  DesktopConfig* config = DesktopConfig::GetInstance();
  return IsBelow(file, config->GetRootDataDir()) ||
         IsBelow(file, config->GetCacheDir()) ||
         IsBelow(file, config->GetTempDir()) || IsBelow(file, DownloadDir());
}

const char* Bit(bool value) {
  return value ? "1" : "0";
}

}  // namespace

CommonBizModel::CommonBizModel() = default;
CommonBizModel::~CommonBizModel() {
  if (kevda::NetworkConfigService* config =
          kevda::QueryNetworkConfigService()) {
    for (const std::string& key : switch_keys_) {
      if (!key.empty())
        config->RemoveConfigChangeListener(key, this);
    }
  }
}

void CommonBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "[COMMON] init";
}

void CommonBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "[COMMON] unInit";
}

bool CommonBizModel::OnInitCommon(Service* common, Variant* /*result*/) {
  KLOG(6) << "[COMMON] InvokeCallInitCommon";
  if (common != nullptr)
    common->InitCommonService();
  else {
    KLOG(6) << "[COMMON] kevda maybe not init,startup kevda";
  }
  return true;
}

bool CommonBizModel::OnUnInitCommon(Service* common, Variant* /*result*/) {
  KLOG(6) << "[COMMON] InvokeCallUnInitCommon";
  if (common != nullptr)
    common->UnInitCommonService();
  return true;
}

// A key or value given as anything but text was refused by the argument
// rule: read as empty, it would store the empty key's string (or overwrite a
// stored one with nothing).
bool CommonBizModel::OnSetDataString(Service* common,
                                     const SetDataStringArgs& args,
                                     Variant* /*result*/) {
  const std::string& key = args.key;
  const std::string& value = args.value;
  KLOG(6) << "[COMMON] InvokeCallSetDataString,key:" << key;
  // Keys, folders, origins and the device's ids come from the build's
  // settings and the system through the platform's own call; a model caller
  // (a page, through the shell) never decides them.
  if (tavelin::data_strings::IsGuardedKey(key)) {
    KLOG(1) << "[COMMON] set data refused, guarded key:" << key;
    return false;
  }
  if (common != nullptr) {
    FlushPendingDataStrings(common);
    common->SetDataString(key, value);
  } else {
    std::lock_guard hold(pending_lock_);
    pending_data_strings_[key] = value;
  }
  KLOG(6) << "[COMMON] set data,key:" << key << ",value:" << Shown(key, value);
  return true;
}

bool CommonBizModel::OnGetDataString(Service* common,
                                     const GetDataStringArgs& args,
                                     Variant* result) {
  const std::string& key = args.key;
  KLOG(6) << "[COMMON] InvokeCallGetDataString,key:" << key;
  std::string value;
  if (common != nullptr) {
    FlushPendingDataStrings(common);
    value = common->GetDataString(key);
  } else {
    std::lock_guard hold(pending_lock_);
    auto it = pending_data_strings_.find(key);
    if (it != pending_data_strings_.end())
      value = it->second;
  }
  KLOG(6) << "[COMMON] get data,key:" << key << ",value:" << Shown(key, value);
  if (result != nullptr)
    result->Set("value", Variant(std::move(value)));
  return true;
}

bool CommonBizModel::OnGetLogDir(Service* common, Variant* result) {
  KLOG(6) << "[COMMON] InvokeCallGetLogDir";
  if (result == nullptr)
    return false;
  std::string dir;
  if (common != nullptr)
    dir = common->GetLogDir();
  else {
    KLOG(6) << "[COMMON] service maybe not init";
  }
  result->Set("value", Variant(std::move(dir)));
  return true;
}

bool CommonBizModel::OnFlushPendingDataStrings(Service* common,
                                               Variant* /*result*/) {
  FlushPendingDataStrings(common);
  return true;
}

void CommonBizModel::FlushPendingDataStrings(Service* common) {
  if (common == nullptr)
    return;
  std::map<std::string, std::string> pending;
  {
    std::lock_guard hold(pending_lock_);
    pending.swap(pending_data_strings_);
  }
  for (const auto& [key, value] : pending)
    common->SetDataString(key, value);
}

bool CommonBizModel::OnGetFileInformation(const GetFileInformationArgs& args,
                                          Variant* result) {
  if (result == nullptr)
    return false;
  const std::string& path = args.path;
  util::file::BasicFileInfo info;
  // The path stays out of the line: it may name the user's own files.
  if (!MayExamine(path) || util::file::GetFileInformation(path, info) < 0) {
    KLOG(1) << "Get file information error!";
    return false;
  }
  result->Set("file_size", Variant(info.file_size));
  result->Set("access_time", Variant(info.access_time));
  result->Set("change_time", Variant(info.change_time));
  result->Set("modify_time", Variant(info.modify_time));
  result->Set("create_time", Variant(info.create_time));
  return true;
}

bool CommonBizModel::OnInitLaunchAbilitySwitch(Variant* /*result*/) {
  const std::string path =
      DesktopConfig::GetInstance()->GetDatabaseDir() + kSwitchStoreName;
  if (kevda::ZkvBizService* zkv = kevda::QueryZkvBizService()) {
    ability_switch_store_ = zkv->CreateZKV(path.c_str(), nullptr);
    KLOG(6) << "[ABILITY_SWITCH] create zkv success, path:" << path;
  } else {
    KLOG(6) << "[ABILITY_SWITCH] zkv service not exists,maybe service not "
               "init:";
  }
  KLOG(6) << "[ABILITY_SWITCH] subscribe login and logout callback";
  // Reports come on the shell's threads; the switches live on the main
  // looper.
  SubscribeLoginStatusOnMainLooper<CommonBizModel>(
      FROM_HERE, kLoginCallbackName, this,
      [](CommonBizModel& model, LoginStatus status) {
        model.OnLoginStatus(static_cast<int32_t>(status));
      });
  return true;
}

void CommonBizModel::OnLoginStatus(int32_t status) {
  is_login_ = status == 1;
  KLOG(6) << "[ABILITY_SWITCH] "
          << (is_login_ ? "AbilitySwitchBizModel login success"
                        : "AbilitySwitchBizModel logout");
}

bool CommonBizModel::OnRegisterLaunchAbilitySwitchKey(
    const RegisterLaunchAbilitySwitchKeyArgs& args,
    Variant* /*result*/) {
  const std::string& key = args.key;
  KLOG(6) << "[ABILITY_SWITCH] register switch key:" << key;
  kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
  if (!key.empty() && config != nullptr) {
    config->AddConfigChangeListener(key, this);
    OnConfigChanged(key);
  }
  switch_keys_.insert(key);
  return true;
}

// An empty key was refused by the argument rule.
bool CommonBizModel::OnGetLaunchAbilitySwitchValue(
    const GetLaunchAbilitySwitchValueArgs& args,
    Variant* result) {
  const std::string& key = args.key;
  KLOG(6) << "[ABILITY_SWITCH] get switch key:" << key;
  bool value = false;
  if (is_login_) {
    auto it = switch_values_.find(key);
    value = it != switch_values_.end() && it->second;
  } else if (kevda::ZkvBizService* zkv = kevda::QueryZkvBizService()) {
    value = zkv->ZKVGetBool(ability_switch_store_, key.c_str(), true);
    KLOG(6) << "[ABILITY_SWITCH] not login,use zkv cache，key：" << key
            << ",value:" << Bit(value);
  }
  KLOG(6) << "[ABILITY_SWITCH] get enable value:" << Bit(value)
          << ",is_login_:" << Bit(is_login_) << ",key:" << key;
  if (result != nullptr)
    result->Set("enable", Variant(value));
  return true;
}

void CommonBizModel::OnConfigChanged(const std::string& key) {
  KLOG(6) << "key:" << key;
  KLOG(6) << "[ABILITY_SWITCH] is_login_: " << Bit(is_login_);
  kevda::ZkvBizService* zkv = kevda::QueryZkvBizService();
  if (switch_keys_.count(key) > 0 && is_login_) {
    kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
    const bool value = config != nullptr ? config->GetBool(key, true) : true;
    KLOG(6) << "[ABILITY_SWITCH] key: " << key << ",value:" << Bit(value);
    if (zkv != nullptr) {
      zkv->ZKVSetBool(ability_switch_store_, key.c_str(), value);
      KLOG(6) << "[ABILITY_SWITCH] login,update zkv cache，key：" << key
              << ",value:" << Bit(value);
    }
    switch_values_[key] = value;
  } else if (zkv != nullptr) {
    const bool value =
        zkv->ZKVGetBool(ability_switch_store_, key.c_str(), true);
    KLOG(6) << "[ABILITY_SWITCH] not login,use zkv cache，key：" << key
            << ",value:" << Bit(value);
    switch_values_[key] = value;
  }
}

}  // namespace tv
