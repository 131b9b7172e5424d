#include "quenmark/models/update/update_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "quenmark/generated/biz_model_methods.h"

namespace tv {

namespace {

using kevda::Variant;
using Methods = biz_methods::Update;

constexpr const char* kInitKeys[] = {"cgi_url", "data_path", "temp_path",
                                     "app_version"};

}  // namespace

void UpdateBizModel::Init() {
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService())
    service->AddUpdateBizListener(this);
}

void UpdateBizModel::UnInit() {
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService())
    service->RemoveUpdateBizListener(this);
}

bool UpdateBizModel::OnCall(int method, const Variant* args, Variant* result) {
  switch (method) {
    case Methods::Sync::kInitUpdate:
      return InvokeCallkInitUpdate(args);
    case Methods::Sync::kUninitUpdate:
      return InvokeCallUninitUpdate(args);
    case Methods::Sync::kCheckUpdate:
      return InvokeCallCheckUpdate(args);
    case Methods::Sync::kConfirmation:
      return InvokeCallConfirmation(args);
    case Methods::Sync::kKEVDAUpdateAbility:
      return InvokeCallKEVDAUpdateAbility(result);
    default:
      return false;
  }
}

bool UpdateBizModel::InvokeCallkInitUpdate(const Variant* args) {
  KLOG(6) << "[TVUD] init update:" << kevda::VariantToString(args);
  for (const char* key : kInitKeys) {
    if (!VariantMapHasField(args, key)) {
      KLOG(1) << "[TVUD] get " << key
              << " failed, invalid params: " << kevda::VariantToString(args);
      return false;
    }
  }
  Update::UpdateConfig config;
  config.cgi_url = args->GetString("cgi_url");
  config.data_path = args->GetString("data_path");
  config.temp_path = args->GetString("temp_path");
  config.app_version = args->GetString("app_version");
  config.update_delegate = this;
  kevda::UpdateBizService* service = kevda::QueryUpdateBizService();
  // The service refuses an address or folders outside its rules.
  return service && service->InitUpdate(config);
}

bool UpdateBizModel::InvokeCallUninitUpdate(const Variant* args) {
  KLOG(6) << "[TVUD] un init update:" << kevda::VariantToString(args);
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService())
    service->UninitUpdate();
  return true;
}

bool UpdateBizModel::InvokeCallCheckUpdate(const Variant* args) {
  KLOG(6) << "[TVUD] check update:" << kevda::VariantToString(args);
  if (!VariantMapHasField(args, "from_where")) {
    KLOG(1) << "[TVUD] get from_where failed, invalid params: "
            << kevda::VariantToString(args);
    return false;
  }
  const int32_t from = args->GetInt32("from_where", 0);
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService()) {
    service->CheckUpdate(static_cast<Update::CheckUpdateFrom>(from));
    InvokeCallKEVDAUpdateAbility(nullptr);
  }
  return true;
}

bool UpdateBizModel::InvokeCallConfirmation(const Variant* args) {
  KLOG(6) << "[TVUD] confirmation:" << kevda::VariantToString(args);
  if (!confirmation_callback_) {
    KLOG(6) << "[TVUD] confirmation_callback_ is null";
    return true;
  }
  KLOG(6) << "[TVUD] confirmation_callback_ is not null";
  const bool accepted = base::variant::IsValidMap(args) &&
                        args->Get("confirmation").IsBoolean() &&
                        args->Get("confirmation").AsBoolean();
  // A copy: the answer may bring a new question that replaces the held one.
  std::function<void(bool)> answer = confirmation_callback_;
  answer(accepted);
  return true;
}

bool UpdateBizModel::InvokeCallKEVDAUpdateAbility(Variant* result) {
  KLOG(6) << "[TVUD]";
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService()) {
    const bool ability = service->GetUpdateAbility();
    KLOG(6) << "[TVUD] ability:" << ability;
    if (result)
      result->Set("ability", Variant(ability));
  }
  return true;
}

void UpdateBizModel::Fire(int event, Variant payload) {
  PostToModelOnMainLooper<UpdateBizModel>(
      FROM_HERE, this,
      [event, payload = std::move(payload)](UpdateBizModel& model) {
        Variant copy = payload;
        model.FireEvent(event, &copy);
      });
}

void UpdateBizModel::OnCheckComplete(const Update::UpdateInfo& info,
                                     std::function<void(bool)>&& callback) {
  KLOG(6) << "[TVUD]";
  confirmation_callback_ = std::move(callback);
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("success", Variant(info.success));
  payload.Set("size", Variant(static_cast<uint64_t>(info.size)));
  payload.Set("policy", Variant(std::to_string(info.policy)));
  payload.Set("update_text", Variant(info.update_text));
  payload.Set("update_sub_text", Variant(info.update_sub_text));
  payload.Set("brief_description", Variant(info.brief_description));
  payload.Set("version", Variant(info.version));
  payload.Set("download_url", Variant(info.download_url));
  payload.Set("md5", Variant(info.md5));
  payload.Set("signature", Variant(info.signature));
  payload.Set("error_message", Variant(info.error_message));
  Fire(Methods::Event::kCheckComplete, std::move(payload));
}

void UpdateBizModel::OnUpdateProgress(Update::ProgressType type,
                                      int progress,
                                      Update::ProgressStatus status) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("type", Variant(static_cast<int32_t>(type)));
  payload.Set("progress", Variant(static_cast<int32_t>(progress)));
  payload.Set("status", Variant(static_cast<int32_t>(status)));
  Fire(Methods::Event::kUpdateProgress, std::move(payload));
}

void UpdateBizModel::OnDownloadComplete(int result, const std::string& path) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("result", Variant(static_cast<int32_t>(result)));
  payload.Set("path", Variant(path));
  Fire(Methods::Event::kDownloadComplete, std::move(payload));
}

void UpdateBizModel::OnUpdateComplete(const Update::UpdatePolicy& policy,
                                      const Update::UpdateResult& result,
                                      std::function<void(bool)>&& callback) {
  KLOG(6) << "[TVUD]";
  confirmation_callback_ = std::move(callback);
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("policy", Variant(std::to_string(static_cast<int32_t>(policy))));
  payload.Set("update_result", Variant(static_cast<int32_t>(result)));
  Fire(Methods::Event::kUpdateComplete, std::move(payload));
}

void UpdateBizModel::OnBeforeAutoRestart(int seconds,
                                         std::function<void(bool)>&& callback) {
  KLOG(6) << "[TVUD]";
  confirmation_callback_ = std::move(callback);
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("count_down_seconds", Variant(static_cast<int32_t>(seconds)));
  Fire(Methods::Event::kBeforeAutoRestart, std::move(payload));
}

void UpdateBizModel::OnNewVersionFeature(
    const Update::NewVersionFeature& feature) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("policy", Variant(std::to_string(feature.policy)));
  payload.Set("brief_description", Variant(feature.brief_description));
  payload.Set("version", Variant(feature.version));
  payload.Set("whole_version", Variant(feature.whole_version));
  payload.Set("description", Variant(feature.description));
  Fire(Methods::Event::kNewVersionFeature, std::move(payload));
}

void UpdateBizModel::OnAbilityChange(const std::string& key, int ability) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("name", Variant(key));
  payload.Set("ability", Variant(static_cast<int32_t>(ability)));
  Fire(Methods::Event::kAbilityChange, std::move(payload));
}

}  // namespace tv
