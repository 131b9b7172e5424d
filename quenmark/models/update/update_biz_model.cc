#include "quenmark/models/update/update_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;

}  // namespace

void UpdateBizModel::Init() {
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService())
    service->AddUpdateBizListener(this);
}

void UpdateBizModel::UnInit() {
  if (kevda::UpdateBizService* service = kevda::QueryUpdateBizService())
    service->RemoveUpdateBizListener(this);
}

bool UpdateBizModel::OnInitUpdate(Service* service,
                                  const InitUpdateArgs& args,
                                  Variant* /*result*/) {
  KLOG(6) << "[TVUD] init update: cgi_url:" << args.cgi_url
          << ", data_path:" << args.data_path
          << ", temp_path:" << args.temp_path
          << ", app_version:" << args.app_version;
  Update::UpdateConfig config;
  config.cgi_url = args.cgi_url;
  config.data_path = args.data_path;
  config.temp_path = args.temp_path;
  config.app_version = args.app_version;
  config.update_delegate = this;
  // The service refuses an address or folders outside its rules.
  return service->InitUpdate(config);
}

bool UpdateBizModel::OnUninitUpdate(Service* service, Variant* /*result*/) {
  KLOG(6) << "[TVUD] un init update";
  if (service)
    service->UninitUpdate();
  return true;
}

bool UpdateBizModel::OnCheckUpdate(Service* service,
                                   const CheckUpdateArgs& args,
                                   Variant* /*result*/) {
  KLOG(6) << "[TVUD] check update: from_where:" << args.from_where;
  if (service) {
    service->CheckUpdate(static_cast<Update::CheckUpdateFrom>(args.from_where));
    ReadAbility(service, nullptr);
  }
  return true;
}

bool UpdateBizModel::OnConfirmation(const ConfirmationArgs& args,
                                    Variant* /*result*/) {
  KLOG(6) << "[TVUD] confirmation:"
          << kevda::VariantToString(&args.confirmation);
  if (!confirmation_callback_) {
    KLOG(6) << "[TVUD] confirmation_callback_ is null";
    return true;
  }
  KLOG(6) << "[TVUD] confirmation_callback_ is not null";
  const bool accepted =
      args.confirmation.IsBoolean() && args.confirmation.AsBoolean();
  // A copy: the answer may bring a new question that replaces the held one.
  std::function<void(bool)> answer = confirmation_callback_;
  answer(accepted);
  return true;
}

bool UpdateBizModel::OnKEVDAUpdateAbility(Service* service, Variant* result) {
  ReadAbility(service, result);
  return true;
}

void UpdateBizModel::ReadAbility(Service* service, Variant* result) {
  KLOG(6) << "[TVUD]";
  if (!service)
    return;
  const bool ability = service->GetUpdateAbility();
  KLOG(6) << "[TVUD] ability:" << ability;
  if (result)
    result->Set("ability", Variant(ability));
}

void UpdateBizModel::PostEvent(void (UpdateBizModel::*fire)(const Variant&),
                               Variant payload) {
  PostToModelOnMainLooper<UpdateBizModel>(
      FROM_HERE, this,
      [fire, payload = std::move(payload)](UpdateBizModel& model) {
        (model.*fire)(payload);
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
  PostEvent(&UpdateBizModel::FireCheckComplete, std::move(payload));
}

void UpdateBizModel::OnUpdateProgress(Update::ProgressType type,
                                      int progress,
                                      Update::ProgressStatus status) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("type", Variant(static_cast<int32_t>(type)));
  payload.Set("progress", Variant(static_cast<int32_t>(progress)));
  payload.Set("status", Variant(static_cast<int32_t>(status)));
  PostEvent(&UpdateBizModel::FireUpdateProgress, std::move(payload));
}

void UpdateBizModel::OnDownloadComplete(int result, const std::string& path) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("result", Variant(static_cast<int32_t>(result)));
  payload.Set("path", Variant(path));
  PostEvent(&UpdateBizModel::FireDownloadComplete, std::move(payload));
}

void UpdateBizModel::OnUpdateComplete(const Update::UpdatePolicy& policy,
                                      const Update::UpdateResult& result,
                                      std::function<void(bool)>&& callback) {
  KLOG(6) << "[TVUD]";
  confirmation_callback_ = std::move(callback);
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("policy", Variant(std::to_string(static_cast<int32_t>(policy))));
  payload.Set("update_result", Variant(static_cast<int32_t>(result)));
  PostEvent(&UpdateBizModel::FireUpdateComplete, std::move(payload));
}

void UpdateBizModel::OnBeforeAutoRestart(int seconds,
                                         std::function<void(bool)>&& callback) {
  KLOG(6) << "[TVUD]";
  confirmation_callback_ = std::move(callback);
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("count_down_seconds", Variant(static_cast<int32_t>(seconds)));
  PostEvent(&UpdateBizModel::FireBeforeAutoRestart, std::move(payload));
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
  PostEvent(&UpdateBizModel::FireNewVersionFeature, std::move(payload));
}

void UpdateBizModel::OnAbilityChange(const std::string& key, int ability) {
  KLOG(6) << "[TVUD]";
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("name", Variant(key));
  payload.Set("ability", Variant(static_cast<int32_t>(ability)));
  PostEvent(&UpdateBizModel::FireAbilityChange, std::move(payload));
}

}  // namespace tv
