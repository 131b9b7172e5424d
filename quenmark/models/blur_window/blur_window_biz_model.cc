#include "quenmark/models/blur_window/blur_window_biz_model.h"

#include "base/log/log_writer.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "util/deviceinfo/device_info.h"

namespace tv {

namespace {

constexpr char kSwitchKey[] = "infra.platform.support_blur_window_switch";
constexpr char kStoreName[] = "blur_windows";
constexpr char kStoreKey[] = "blur_window_enable";
constexpr char kLoginCallbackName[] = "blur_callback";

const char* Bit(bool value) {
  return value ? "1" : "0";
}

}  // namespace

BlurWindowBizModel::~BlurWindowBizModel() {
  // Released without UnInit: the configuration service must not keep
  // calling a destroyed listener.
  if (listening_) {
    if (kevda::NetworkConfigService* config =
            kevda::QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kSwitchKey, this);
  }
}

void BlurWindowBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "[BLUR_WINDOW] Init, os :" << util::deviceinfo::GetOSVersion();
  const std::string path =
      DesktopConfig::GetInstance()->GetDatabaseDir() + kStoreName;
  if (kevda::ZkvBizService* zkv = kevda::QueryZkvBizService()) {
    zkv_handle_ = zkv->CreateZKV(path.c_str(), nullptr);
    KLOG(6) << "[BLUR_WINDOW] create zkv success, path:" << path;
  } else {
    KLOG(6) << "[BLUR_WINDOW] zkv service not exists,maybe service not init:";
  }
  if (kevda::NetworkConfigService* config =
          kevda::QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kSwitchKey, this);
    listening_ = true;
    OnConfigChanged(kSwitchKey);
  }
  SubscribeLoginStatusOnMainLooper<BlurWindowBizModel>(
      FROM_HERE, kLoginCallbackName, this,
      [](BlurWindowBizModel& model, LoginStatus status) {
        model.is_login_ = status == LoginStatus::kLoggedIn;
        KLOG(6) << (model.is_login_ ? "BlurWindowBizModel login success"
                                    : "BlurWindowBizModel logout");
      });
}

void BlurWindowBizModel::UnInit() {
  DesktopConfig::GetInstance()->UnSubscribeLoginStatusUpdate(
      kLoginCallbackName);
  if (listening_) {
    if (kevda::NetworkConfigService* config =
            kevda::QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kSwitchKey, this);
    listening_ = false;
  }
  BaseModel::UnInit();
  zkv_handle_ = 0;
  KLOG(6) << "[BLUR_WINDOW] unInit";
}

bool BlurWindowBizModel::OnInitBlurWindow(Variant* /*result*/) {
  KLOG(6) << "[BLUR_WINDOW] init blur,notify state";
  OnConfigChanged(kSwitchKey);
  return true;
}

bool BlurWindowBizModel::OnUnInitBlurWindow(Variant* /*result*/) {
  KLOG(6) << "[BLUR_WINDOW] uninit blur";
  blur_window_enable_ = false;
  return true;
}

bool BlurWindowBizModel::OnGetEnableBlurWindowSwitch(Variant* result) {
  if (!is_login_)
    LoadStoredSwitch();
  KLOG(6) << "[BLUR_WINDOW] get enable value:" << Bit(blur_window_enable_)
          << ",is_login_:" << Bit(is_login_);
  if (result != nullptr)
    result->Set("enable", Variant(blur_window_enable_));
  UpdateBlurWindowSwitch();
  return true;
}

bool BlurWindowBizModel::OnIsWin10os(Variant* result) {
  const bool win11 = util::deviceinfo::IsWin11OrLater();
  KLOG(6) << "[BLUR_WINDOW] is_win11_or_later:" << Bit(win11);
  if (result != nullptr)
    result->Set("value", Variant(!win11));
  return true;
}

void BlurWindowBizModel::LoadStoredSwitch() {
  kevda::ZkvBizService* zkv = kevda::QueryZkvBizService();
  if (zkv == nullptr)
    return;
  blur_window_enable_ = zkv->ZKVGetBool(zkv_handle_, kStoreKey, false);
  KLOG(6) << "[BLUR_WINDOW] not login,use zkv cache，blur_window_enable_："
          << Bit(blur_window_enable_);
}

void BlurWindowBizModel::OnConfigChanged(const std::string& key) {
  KLOG(6) << "is_login_: " << Bit(is_login_);
  if (key == kSwitchKey && is_login_) {
    kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
    if (config == nullptr) {
      KLOG(4) << "[BLUR_WINDOW] configuration service not available, switch "
                 "kept";
    } else {
      blur_window_enable_ = config->GetBool(key, false);
      KLOG(6) << "[BLUR_WINDOW] blur_window_enable_: "
              << Bit(blur_window_enable_);
      if (kevda::ZkvBizService* zkv = kevda::QueryZkvBizService()) {
        zkv->ZKVSetBool(zkv_handle_, kStoreKey, blur_window_enable_);
        KLOG(6) << "[BLUR_WINDOW] login,update zkv cache，blur_window_enable_："
                << Bit(blur_window_enable_);
      }
    }
  } else {
    LoadStoredSwitch();
  }
  UpdateBlurWindowSwitch();
}

void BlurWindowBizModel::UpdateBlurWindowSwitch() {
  Variant payload;
  payload.Set("enable", Variant(blur_window_enable_));
  KLOG(6) << "[BLUR_WINDOW] enable:" << Bit(blur_window_enable_);
  FireBlurWindowSwitchChanged(payload);
}

}  // namespace tv
