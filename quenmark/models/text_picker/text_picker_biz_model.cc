#include "quenmark/models/text_picker/text_picker_biz_model.h"

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/network/network_config_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;

constexpr char kAppListKey[] = "system_helper.text_picker.app_list";
constexpr char kAppListMember[] = "app_list";

std::string AppListText(kevda::NetworkConfigService* config) {
  return config ? config->GetString(kAppListKey, "") : std::string();
}

}  // namespace

TextPickerBizModel::~TextPickerBizModel() {
  // Released without UnInit: the configuration service must not keep
  // calling a destroyed listener.
  if (listening_) {
    if (kevda::NetworkConfigService* config =
            kevda::QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kAppListKey, this);
  }
}

void TextPickerBizModel::Init() {
  BaseModel::Init();
  if (kevda::NetworkConfigService* config =
          kevda::QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kAppListKey, this);
    listening_ = true;
  }
}

void TextPickerBizModel::UnInit() {
  if (listening_) {
    if (kevda::NetworkConfigService* config =
            kevda::QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kAppListKey, this);
    listening_ = false;
  }
  BaseModel::UnInit();
}

bool TextPickerBizModel::OnGetConfigAppList(Service* service, Variant* result) {
  if (result == nullptr) {
    KLOG(1) << "result is null";
    return false;
  }
  // Without the configuration service there are no remote rules: the
  // text marker keeps its built-in lists.
  result->Set(kAppListMember, Variant(AppListText(service)));
  return true;
}

void TextPickerBizModel::OnConfigChanged(const std::string& key) {
  if (key != kAppListKey)
    return;
  const std::string text = AppListText(kevda::QueryNetworkConfigService());
  KLOG(6) << "app list changed = " << text;
  if (text.empty())
    return;
  PostToModelOnMainLooper<TextPickerBizModel>(
      FROM_HERE, this, [text](TextPickerBizModel& model) {
        Variant payload;
        payload.Set(kAppListMember, Variant(text));
        model.FireAppListChanged(payload);
      });
}

}  // namespace tv
