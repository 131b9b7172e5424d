#include "kevda/services/dynamic_resource/quarne_kestrand.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kestrand/core/internal/util/build_secrets.h"
#include "kestrand/core/log_impl.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/util/net_settings.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"

#ifndef TAVELIN_REMOTE_CONFIG_ENV
#define TAVELIN_REMOTE_CONFIG_ENV ""
#endif

namespace kevda::dynamic_resource {
namespace {

constexpr int32_t kSystemId = 10001;
// The id the configuration service and the resource hub know this product
// by; a settings document may name another (a stand-in's). The app key,
// which signs the pulls, is the build's and never kept here.
constexpr char kProductAppId[] = "b5c08e1a3f";
constexpr int32_t kPlatform = 9;
constexpr int32_t kInitFlags = 3;

std::shared_ptr<QuarneKestrandHolder> g_holder;

// Guards g_holder and the service of the next holder, for moments only. Never
// freed: the process's exit releases the holder after static objects may be
// gone.
std::mutex& HolderMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Held while a holder is made, its client's whole start included (stores,
// threads, first pull): a second first use sleeps on it until the holder is
// there instead of spinning. A release waits on it for a holder being made.
std::mutex& MakeMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

void ReleaseHolder() {
  std::shared_ptr<QuarneKestrandHolder> holder;
  {
    // A holder being made is waited for and released too, never made here.
    std::lock_guard make(MakeMutex());
    std::lock_guard lock(HolderMutex());
    holder = std::move(g_holder);
  }
  if (holder && holder->adapter())
    holder->adapter()->UnInit();
}

DynamicConfigParam StartParam() {
  DynamicConfigParam param;
  const RuntimeStartupConfig& startup = Runtime::StartupConfig();
  param.app_version = startup.app_version;
  param.bundle_id = startup.app_bundle_id;
  param.channel_id = startup.channel;
  param.db_dir =
      util::file::MakeChildDirPath(GetGlobalDirPath(), "DynamicConfig");
  param.device_id = util::deviceinfo::GetUniqueDeviceId();
  param.update_interval = 3600;
  param.language = utils::GetCurrentLanguageTag();
  std::shared_ptr<Service> service =
      QueryService(kCoreServiceCategory, ServiceKeyOf<AccountService>::kId);
  if (auto* account = dynamic_cast<AccountService*>(service.get())) {
    if (std::optional<AccountInfo> info = account->GetAccountInfo())
      param.user_id = info->user_id();
  }
  return param;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

}  // namespace

DynamicConfigService DynamicConfigServiceFromBuild() {
  const utils::NetSettings settings = utils::GetNetSettings();
  DynamicConfigService service;
  service.hosts = ConfigHostsFromSettings();
  service.app_id = settings.remote_config.app_id.empty()
                       ? std::string(kProductAppId)
                       : settings.remote_config.app_id;
  service.app_key = kestrand::BuildAppKey();
  service.sign_text = kestrand::BuildSignText();
  service.public_key = settings.remote_config.public_key;
  service.public_key_version = settings.remote_config.public_key_version;
  service.config_env = TAVELIN_REMOTE_CONFIG_ENV;
  return service;
}

std::optional<int32_t> StringToInt(std::string_view text) {
  if (text.empty()) {
    KLOG(6) << "kestrand|输入字符串为空";
    return std::nullopt;
  }
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first]))
    ++first;
  if (first == text.size()) {
    KLOG(6) << "kestrand|输入字符串只包含空白字符";
    return std::nullopt;
  }
  size_t last = text.size();
  while (last > first && IsBlank(text[last - 1]))
    --last;
  const char* begin = text.data() + first;
  const char* end = text.data() + last;
  int32_t value = 0;
  const auto [ptr, error] = std::from_chars(begin, end, value);
  if (error == std::errc()) {
    return value;
  }
  if (error == std::errc::invalid_argument)
    KLOG(6) << "kestrand|无效的数字格式";
  else if (error == std::errc::result_out_of_range)
    KLOG(6) << "kestrand|数字超出整型范围";
  else
    KLOG(6) << "kestrand|转换失败";
  return std::nullopt;
}

QuarneKestrand::QuarneKestrand() = default;

QuarneKestrand::~QuarneKestrand() = default;

void QuarneKestrand::Init(const DynamicConfigParam& param,
                          const DynamicConfigService& service) {
  if (!InitService(param, service))
    return;
  auto listener = std::make_shared<DynamicConfigListenerImpl>();
  std::weak_ptr<QuarneKestrand> weak = weak_from_this();
  listener->SetKeyCallback(
      std::make_shared<DynamicConfigListenerImpl::KeyCallback>(
          [weak](const std::string& key) {
            if (std::shared_ptr<QuarneKestrand> self = weak.lock())
              self->NotifyKey(key);
          }));
  listener->SetAllKeysCallback(
      std::make_shared<DynamicConfigListenerImpl::AllKeysCallback>([weak] {
        if (std::shared_ptr<QuarneKestrand> self = weak.lock())
          self->NotifyAllKeys();
      }));
  std::shared_ptr<kestrand::IKestrandService> client;
  {
    std::lock_guard lock(state_mutex_);
    listener_ = listener;
    client = kestrand_service_;
  }
  client->AddDataChangeListener(listener);
  client->AddLocalDataInitListener(listener);
  UpdateFromServer();
}

bool QuarneKestrand::InitService(const DynamicConfigParam& param,
                                 const DynamicConfigService& service) {
  kestrand::KestrandSettingParams setting;
  setting.system_id = kSystemId;
  setting.app_id = service.app_id;
  setting.app_key = service.app_key;
  setting.sign_text = service.sign_text;
  setting.service_public_key = service.public_key;
  setting.public_key_version = service.public_key_version;
  setting.logic_environment = service.config_env;
  KLOG(6) << "quarne config env: "
          << (service.config_env == "1" ? "测试环境" : "正式环境");
  setting.init_flags = kInitFlags;
  setting.update_interval = param.update_interval;
  setting.platform = kPlatform;
  setting.language = param.language;
  setting.app_version = param.app_version;
  setting.bundle_id = param.bundle_id;
  setting.user_id = param.user_id;
  setting.device_id = param.device_id;
  setting.os_version = util::deviceinfo::GetOSVersion();
  setting.multi_process = false;

  auto log = std::make_shared<kestrand::LogImpl>();
  log->SetLevelLogFunc([](int level, const std::string& line) {
    if (level != kestrand::kLogInfo)
      return;
    // The client ends its lines with a newline; the log adds its own.
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n')
      text.remove_suffix(1);
    KLOG(6) << "[kestrand][" << level << "]" << text;
  });

  if (param.db_dir.empty()) {
    KLOG(3) << "kestrand|db dir is null";
    return false;
  }
  // The stores open their files in the folder; it may not exist yet.
  std::error_code folder_error;
  std::filesystem::create_directories(param.db_dir, folder_error);
  if (folder_error) {
    KLOG(3) << "kestrand|db dir cannot be made: " << folder_error.message();
  }
  kestrand::KestrandComponents components;
  components.logImpl = log;
  components.networkImpl = std::make_shared<QuarneNetworkImpl>(service.hosts);
  std::shared_ptr<MORVKVStorageFactoryProtocol> factory =
      service.storage_factory ? service.storage_factory
                              : QuarneZKVStorageFactoryImpl::GetInstance();
  factory->setRootPath(param.db_dir);
  components.kvFactoryImpl = factory;
  components.rsaImpl = std::make_shared<QuarneKSRSAImpl>();
  components.aesImpl = std::make_shared<QuarneKSAESImpl>();

  {
    std::lock_guard lock(state_mutex_);
    user_id_ = param.user_id;
    channel_id_ = param.channel_id;
  }
  KLOG(6) << "init kestrand param: user_id:"
          << MaskIdentifyingValue(param.user_id)
          << ", channel_id:" << param.channel_id
          << ", db_dir:" << HomeMaskedPath(param.db_dir);
  auto client = std::make_shared<kestrand::KestrandService>();
  if (!client->Init(param.db_dir, setting, components)) {
    KLOG(1) << "kestrand|init kestrand_service_ failed. result is "
            << "0";
    return false;
  }
  std::lock_guard lock(state_mutex_);
  kestrand_service_ = std::move(client);
  return true;
}

void QuarneKestrand::UnInit() {
  std::shared_ptr<kestrand::IKestrandService> client;
  std::shared_ptr<DynamicConfigListenerImpl> listener;
  {
    std::lock_guard lock(state_mutex_);
    client = kestrand_service_;
    listener = std::move(listener_);
  }
  if (client && listener) {
    client->RemoveDataChangeListener(listener);
    client->RemoveLocalDataInitListener(listener);
  }
  if (listener) {
    listener->ClearAllKeysCallback();
    listener->ClearKeyCallback();
  }
}

std::shared_ptr<kestrand::IKestrandService> QuarneKestrand::service() const {
  std::lock_guard lock(state_mutex_);
  return kestrand_service_;
}

std::string QuarneKestrand::user_id() const {
  std::lock_guard lock(state_mutex_);
  return user_id_;
}

void QuarneKestrand::SwitchUserID(const std::string& user_id) {
  std::shared_ptr<kestrand::IKestrandService> client;
  std::string previous;
  {
    std::lock_guard lock(state_mutex_);
    client = kestrand_service_;
    if (client) {
      if (user_id == user_id_)
        return;
      previous = std::exchange(user_id_, user_id);
    }
  }
  if (!client) {
    KLOG(1) << "kestrand|kestrand_service_ is null.";
    return;
  }
  KLOG(6) << "kestrand|switch user id to " << MaskIdentifyingValue(user_id);
  // A switch that fails leaves the id before it, so that the same id is
  // tried again at the next sign-in.
  auto restore = [this, previous, user_id] {
    std::lock_guard lock(state_mutex_);
    if (user_id_ == user_id)
      user_id_ = previous;
  };
  std::weak_ptr<QuarneKestrand> weak = weak_from_this();
  const bool accepted =
      client->SwitchUserId(user_id, [weak, user_id, restore](int32_t code) {
        std::shared_ptr<QuarneKestrand> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "kestrand|switch user id to "
                << MaskIdentifyingValue(user_id) << ", error_code is " << code;
        if (code == 0)
          self->UpdateFromServer();
        else
          restore();
      });
  if (!accepted)
    restore();
}

void QuarneKestrand::UpdateFromServer() {
  std::shared_ptr<kestrand::IKestrandService> client;
  kestrand::Params params;
  {
    std::lock_guard lock(state_mutex_);
    client = kestrand_service_;
    params["channelId"] = channel_id_;
  }
  if (!client) {
    KLOG(1) << "kestrand|kestrand_service_ is null.";
    return;
  }
  const bool ok = client->RequestFullRemoteData(
      params, [](int32_t code, int32_t, const kestrand::DataList& items) {
        KLOG(6) << "kestrand| result: " << code
                << ", data size: " << items.size();
      });
  KLOG(6) << "kestrand|RequestFullRemoteData return "
          << (ok ? "success" : "failed");
}

std::shared_ptr<kestrand::KestrandData> QuarneKestrand::Item(
    const std::string& key) {
  std::shared_ptr<kestrand::IKestrandService> client = service();
  return client ? client->GetKestrandDataByKey(key) : nullptr;
}

bool QuarneKestrand::GetBooleanValue(const std::string& key,
                                     bool default_value) {
  std::shared_ptr<kestrand::KestrandData> item = Item(key);
  if (!item)
    return default_value;
  if (item->switch_state == 0) {
    KLOG(6) << "config is not bool";
    return default_value;
  }
  return item->switch_state == 1;
}

int64_t QuarneKestrand::GetIntValue(const std::string& key,
                                    int64_t default_value) {
  std::shared_ptr<kestrand::KestrandData> item = Item(key);
  if (!item || static_cast<uint32_t>(item->config_value_type) > 1)
    return default_value;
  std::optional<int32_t> value = StringToInt(item->config_value);
  return value ? static_cast<int64_t>(*value) : default_value;
}

std::string QuarneKestrand::GetStringValue(const std::string& key,
                                           std::string default_value) {
  std::shared_ptr<kestrand::KestrandData> item = Item(key);
  if (!item || static_cast<uint32_t>(item->config_value_type) > 1)
    return default_value;
  return item->config_value;
}

bool QuarneKestrand::HasValue(const std::string& key) {
  return Item(key) != nullptr;
}

void QuarneKestrand::AddConfigChangeListener(const std::string& key,
                                             OnConfigChangeListener* listener) {
  std::lock_guard lock(listeners_mutex_);
  key_listeners_[key] = listener;
}

void QuarneKestrand::RemoveConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  std::unique_lock lock(listeners_mutex_);
  auto it = key_listeners_.find(key);
  if (it == key_listeners_.end())
    return;
  // A listener that a later one replaced is not the one to remove.
  if (listener && it->second != listener)
    return;
  OnConfigChangeListener* removed = it->second;
  key_listeners_.erase(it);
  listener_done_.wait(lock, [&] { return calling_.count(removed) == 0; });
}

bool QuarneKestrand::CallListenerOf(std::unique_lock<std::mutex>& lock,
                                    const std::string& key) {
  auto it = key_listeners_.find(key);
  if (it == key_listeners_.end() || !it->second)
    return false;
  OnConfigChangeListener* listener = it->second;
  ++calling_[listener];
  lock.unlock();
  listener->OnConfigChanged(key);
  lock.lock();
  if (--calling_[listener] == 0)
    calling_.erase(listener);
  listener_done_.notify_all();
  return true;
}

void QuarneKestrand::NotifyKey(const std::string& key) {
  std::unique_lock lock(listeners_mutex_);
  CallListenerOf(lock, key);
}

void QuarneKestrand::NotifyAllKeys() {
  std::unique_lock lock(listeners_mutex_);
  // Walks by key, looking each next key up afresh: the map may change while
  // a listener is called.
  std::string previous;
  for (auto it = key_listeners_.upper_bound(previous);
       it != key_listeners_.end(); it = key_listeners_.upper_bound(previous)) {
    previous = it->first;
    CallListenerOf(lock, previous);
  }
}

std::shared_ptr<QuarneKestrandHolder> QuarneKestrandHolder::Instance() {
  {
    std::lock_guard lock(HolderMutex());
    if (g_holder)
      return g_holder;
  }
  // Read before the lock is taken: the services asked may be made now, and
  // their start may read the configuration in turn.
  const DynamicConfigParam param = StartParam();
  std::lock_guard make(MakeMutex());
  std::function<DynamicConfigService()> make_service;
  {
    std::lock_guard lock(HolderMutex());
    if (g_holder)
      return g_holder;
    make_service = ServiceOfNextHolder();
  }
  auto holder = std::make_shared<QuarneKestrandHolder>();
  holder->adapter_ = std::make_shared<QuarneKestrand>();
  holder->adapter_->Init(param, make_service());
  {
    std::lock_guard lock(HolderMutex());
    g_holder = holder;
  }
  // Each holder registers its release: one that ran is not run again.
  base::RegisterScopeSingleton(static_cast<void*>(&g_holder),
                               [](void*) { ReleaseHolder(); });
  return holder;
}

void QuarneKestrandHolder::Release() {
  ReleaseHolder();
}

std::mutex& QuarneKestrandHolder::ServiceMutex() {
  return HolderMutex();
}

void QuarneKestrandHolder::ReleaseProcessHolder() {
  ReleaseHolder();
}

std::function<DynamicConfigService()>&
QuarneKestrandHolder::ServiceOfNextHolder() {
  static auto* make =
      new std::function<DynamicConfigService()>(&DynamicConfigServiceFromBuild);
  return *make;
}

bool QuarneKestrandHolder::HasValue(const std::string& key) {
  return adapter_ ? adapter_->HasValue(key) : false;
}

std::string QuarneKestrandHolder::GetStringValue(const std::string& key,
                                                 std::string default_value) {
  return adapter_ ? adapter_->GetStringValue(key, std::move(default_value))
                  : default_value;
}

bool QuarneKestrandHolder::GetBooleanValue(const std::string& key,
                                           bool default_value) {
  return adapter_ ? adapter_->GetBooleanValue(key, default_value)
                  : default_value;
}

int64_t QuarneKestrandHolder::GetIntValue(const std::string& key,
                                          int64_t default_value) {
  return adapter_ ? adapter_->GetIntValue(key, default_value) : default_value;
}

void QuarneKestrandHolder::AddConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  if (adapter_)
    adapter_->AddConfigChangeListener(key, listener);
}

void QuarneKestrandHolder::RemoveConfigChangeListener(
    const std::string& key,
    OnConfigChangeListener* listener) {
  if (adapter_)
    adapter_->RemoveConfigChangeListener(key, listener);
}

void QuarneKestrandHolder::SwitchUserID(const std::string& user_id) {
  if (adapter_)
    adapter_->SwitchUserID(user_id);
}

void RegisterRemoteConfigAdapter() {
  // An adapter set before the services are registered (a test's own
  // configuration) stays in the slot.
  if (MutableRuntimeHooks().remote_config_adapter)
    return;
  MutableRuntimeHooks().remote_config_adapter = [] {
    return std::shared_ptr<RemoteConfigAdapter>(
        QuarneKestrandHolder::Instance());
  };
}

}  // namespace kevda::dynamic_resource
