#include "kevda/services/dynamic_resource/quarne_pallox.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/dynamic_resource/dynamic_resource_listener_impl.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_download_impl.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "pallox/core/pallox.h"
#include "pallox/core/pallox_center.h"
#include "pallox/core/pallox_file_impl.h"
#include "pallox/core/pallox_logger_impl.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {

namespace {

constexpr char kEnv[] = "online";
constexpr char kLoginName[] = "pallox_user_id_callback";
constexpr char kPkgVersionName[] = "pallox_pkg_version_callback";
constexpr char kPkgVersionKey[] = "dkey_pkg_version";
constexpr char kChannelIdKey[] = "dkey_channel_id";
constexpr char kChannelId[] = "channelId";
constexpr char kUserId[] = "user_id";
constexpr char kPkgVersion[] = "pkg_version";

std::string Lorvid36() {
  LorvidBizService* service = QueryLorvidBizService();
  return service ? service->GetLorvid36() : std::string();
}

void MakeFolder(const std::string& path) {
  if (path.empty())
    return;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    KLOG(3) << "resource folder cannot be made: " << error.message();
  }
}

}  // namespace

QuarnePallox::QuarnePallox(
    std::optional<dynamic_resource::DynamicConfigService> service)
    : service_(service ? std::move(*service)
                       : dynamic_resource::DynamicConfigServiceFromBuild()) {}

QuarnePallox::~QuarnePallox() = default;

std::shared_ptr<PalloxParam> QuarnePallox::InitHubParam() {
  Config* config = Config::Instance();
  auto param = std::make_shared<PalloxParam>();
  param->appVersion = config->GetStringConfig("dkey_app_full_version");
  param->deviceType = config->GetStringConfig("dkey_os_type");
  const std::string channel_id = config->GetStringConfig(kChannelIdKey);
  KLOG(6) << "set config store suffix: " << channel_id;
  param->configStoreSuffix = channel_id;
  param->systemVersion = util::deviceinfo::GetOSVersion();
  param->lorvid = Lorvid36();
  param->isDebugPackage = false;
  param->useCallbackRunner = true;
  param->customProperties[kChannelId] = channel_id;
  param->enableMultiProcess = false;
  if (std::string user_id = config->GetUserId(); !user_id.empty())
    param->customProperties[kUserId] = user_id;

  const std::string config_dir = config->GetDynamicConfigDir();
  const std::string resource_dir = config->GetDynamicResourceDir();
  MakeFolder(config_dir);
  MakeFolder(resource_dir);
  std::shared_ptr<MORVKVStorageFactoryProtocol> factory =
      service_.storage_factory
          ? service_.storage_factory
          : dynamic_resource::QuarneZKVStorageFactoryImpl::GetInstance();
  factory->setRootPath(config_dir);
  PalloxProtocols protocols;
  protocols.kvStorageFactory = factory;
  protocols.file = PalloxFileImpl::GetInstance();
  protocols.network =
      std::make_shared<dynamic_resource::QuarneNetworkImpl>(service_.hosts);
  protocols.download = dynamic_resource::QuarneDownloadImpl::GetInstance();
  PalloxLoggerImpl::GetInstance()->setLogCallback(
      [](int32_t, const std::string& line) { KLOG(6) << "[RES]" << line; });
  protocols.log = PalloxLoggerImpl::GetInstance();
  protocols.rsa = std::make_shared<dynamic_resource::QuarneKSRSAImpl>();
  protocols.aes = std::make_shared<dynamic_resource::QuarneKSAESImpl>();
  param->protocols = std::move(protocols);

  param->hostEnvironment = 0;
  param->configUpdateInterval = 14400;
  param->platform = 9;
  param->storageDir = config_dir;
  param->downloadDir = resource_dir;
  KLOG(6) << "pallox init param: configUpdateInterval->"
          << param->configUpdateInterval;
  return param;
}

void QuarnePallox::Init() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first_load_ = true;
  }
  std::shared_ptr<PalloxCenter> center = PalloxCenter::GetInstance();
  // The signing text and public key are the build's (or a test's), not
  // the hub's own record's.
  center->setSettingCompleter([sign = service_.sign_text,
                               key = service_.public_key,
                               version = service_.public_key_version](
                                  kestrand::KestrandSettingParam& setting) {
    setting.sign_text = sign;
    setting.service_public_key = key;
    setting.public_key_version = version;
  });
  center->initWithParam(InitHubParam());
  KLOG(6) << "quarne resource env: "
          << "正式环境";
  std::shared_ptr<Pallox> hub;
  try {
    hub = center->hubWithAppId(service_.app_id, service_.app_key, kEnv);
  } catch (const std::exception& error) {
    // The hub throws when a part it needs is missing, as a store the factory
    // could not open: the adapter goes on without a hub, as when none is
    // made.
    KLOG(1) << "pallox hub cannot start: " << error.what();
  }
  std::weak_ptr<QuarnePallox> weak = weak_from_this();
  auto listener = std::make_shared<DynamicResourceListenerImpl>(
      [weak](const std::vector<std::string>& ids) {
        auto self = weak.lock();
        if (!self || !self->hub())
          return;
        self->OnAllResourceConfigPullFinished(ids);
      });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pallox_ = hub;
    listener_ = listener;
  }
  Config* config = Config::Instance();
  const std::string channel_id = config->GetStringConfig(kChannelIdKey);
  if (hub) {
    hub->addResRefreshListener(listener);
    hub->setCustomProperty(channel_id, kChannelId);
    if (std::string user_id = config->GetUserId(); !user_id.empty())
      hub->setCustomProperty(user_id, kUserId);
    if (std::string pkg = config->GetStringConfig(kPkgVersionKey); !pkg.empty())
      hub->setCustomProperty(pkg, kPkgVersion);
  }
  KLOG(6) << "quarne pallox init env: " << kEnv
          << ", channel_id: " << channel_id;
  config->SubscribeLoginStatusUpdate(
      kLoginName, [weak](LoginStatus status, std::string_view user_id) {
        if (auto self = weak.lock())
          self->OnLogin(static_cast<int32_t>(status), user_id);
      });
  config->SubscribeStringConfigUpdate(kPkgVersionKey, kPkgVersionName,
                                      [weak](std::string_view value) {
                                        if (auto self = weak.lock())
                                          self->OnPkgVersion(value);
                                      });
}

void QuarnePallox::OnLogin(int32_t status, std::string_view user_id) {
  std::shared_ptr<Pallox> hub = this->hub();
  if (!hub || status != static_cast<int32_t>(LoginStatus::kLoggedIn))
    return;
  hub->setCustomProperty(std::string(user_id), kUserId);
  KLOG(6) << "pallox set custom property, user_id: " << user_id;
  hub->refreshAll([](PalloxModelMap) {});
}

void QuarnePallox::OnPkgVersion(std::string_view value) {
  std::shared_ptr<Pallox> hub = this->hub();
  if (!hub)
    return;
  hub->setCustomProperty(std::string(value), kPkgVersion);
  KLOG(6) << "pallox set custom property, pkg_version: " << value;
  hub->refreshAll([](PalloxModelMap) {});
}

void QuarnePallox::UnInit() {
  Config* config = Config::Instance();
  config->UnSubscribeLoginStatusUpdate(kLoginName);
  config->UnSubscribeStringConfigUpdate(kPkgVersionKey, kPkgVersionName);
  std::shared_ptr<DynamicResourceListenerImpl> listener;
  std::shared_ptr<Pallox> hub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = std::move(listener_);
    hub = std::move(pallox_);
  }
  if (listener)
    listener->UnSubscribeAll();
  listener.reset();
  hub.reset();
  std::shared_ptr<PalloxCenter> center = PalloxCenter::GetInstance();
  center->removeAllHubs();
  // The record's worker queues live as long as the record: a stopped
  // library lets it go, so its threads end with the stop (the next Init
  // makes a fresh one).
  center->initWithParam(nullptr);
}

uint64_t QuarnePallox::SubscribeDynamicResource(
    const std::string& resource_id,
    std::shared_ptr<DynamicResourceListener> listener) {
  std::shared_ptr<DynamicResourceListenerImpl> table;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    table = listener_;
  }
  if (!table)
    return 0;
  const uint64_t id =
      table->SubscribeListener(resource_id, std::move(listener));
  LoadLatestWithId(resource_id);
  return id;
}

void QuarnePallox::UnSubscribeDynamicResource(const std::string& resource_id,
                                              uint64_t subscription_id) {
  std::shared_ptr<DynamicResourceListenerImpl> table;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    table = listener_;
  }
  if (table)
    table->UnSubscribeListener(resource_id, subscription_id);
}

std::shared_ptr<Pallox> QuarnePallox::hub() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pallox_;
}

void QuarnePallox::LoadLatestWithId(std::string_view resource_id) {
  KLOG(6) << "load latest id: " << resource_id;
  std::shared_ptr<Pallox> hub = this->hub();
  if (!hub) {
    KLOG(1) << "pallox_ is null";
    return;
  }
  std::string id(resource_id);
  hub->loadLatestWithId(
      id, [id](float) {},
      [](bool success, PalloxErrorPtr error,
         std::shared_ptr<PalloxModel> model) {
        if (success) {
          if (model) {
            KLOG(6) << "load resource success: id=" << model->id
                    << ", version=" << model->version
                    << ", path=" << model->localPath();
          } else {
            KLOG(1) << "load resource success, but res_model is null";
          }
        } else if (error) {
          KLOG(3) << "load resource failed: " << error->message;
        } else {
          KLOG(1) << "load resource failed, but error is null";
        }
      });
}

void QuarnePallox::OnAllResourceConfigPullFinished(
    const std::vector<std::string>& ids) {
  std::string text = "resource config pull finished: ";
  for (const auto& id : ids)
    text += id + ",";
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = first_load_;
    first_load_ = false;
  }
  KLOG(6) << text << ", first_load: " << (first ? "1" : "0");
  if (first)
    return;
  auto looper = base::threading::LooperThread::MainLooper();
  if (!looper)
    return;
  std::weak_ptr<QuarnePallox> weak = weak_from_this();
  for (const auto& id : ids) {
    looper->PostTask(FROM_HERE, [weak, id] {
      if (auto self = weak.lock())
        self->LoadLatestWithId(id);
    });
  }
}

void RegisterResourceHubAdapter() {
  // An adapter a test put in the slot before the services are registered
  // stays there.
  if (MutableRuntimeHooks().make_resource_hub_adapter)
    return;
  MutableRuntimeHooks().make_resource_hub_adapter = [] {
    return std::shared_ptr<ResourceHubAdapter>(
        std::make_shared<QuarnePallox>());
  };
}

}  // namespace kevda
