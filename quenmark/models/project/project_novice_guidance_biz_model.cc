#include "quenmark/models/project/project_novice_guidance_biz_model.h"

#include <cassert>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/project/project_velmo_partner_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv {

namespace {

using Methods = biz_methods::ProjectNoviceGuidance;

constexpr char kGuideProjectId[] = "newer_guide";
constexpr char kProjectModel[] = "kProject";
constexpr char kProjectServiceMissing[] = "project service not found";
constexpr char kGuidanceServiceMissing[] = "novice guidance service not found";
constexpr char kProjectModelMissing[] = "project model not found";
constexpr int kGuideCompletedType = 2;
constexpr int kProjectModifyMethod = 5;
constexpr int kProjectSetPromptMethod = 14;

// Lives on kevda's main looper.
const base::threading::LooperChecker kProjectNoviceGuidanceBizModelLooper(
    "ProjectNoviceGuidanceBizModel");

kevda::Variant GuidanceEntry(const kevda::GuidanceInfo& info) {
  kevda::Variant entry(base::variant::kVariantTypeMap);
  entry.Set("title", info.title);
  entry.Set("prompt", info.prompt);
  entry.Set("question", info.question);
  entry.Set("icon_light", info.icon_light);
  entry.Set("icon_dark", info.icon_dark);
  return entry;
}

// The model's one argument rule: a key counts when it holds a string. A
// mistyped id fails the check like a missing one, instead of completing the
// guidance of project "" (and storing status 2 for a call that named none).
bool HasText(const kevda::Variant* args, std::string_view key) {
  return base::variant::IsValidMapWithFieldStringValue(args, key);
}

}  // namespace

void RegisterProjectGuidanceAndPartnerModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<ProjectNoviceGuidanceBizModel>());
  bindings.BindBizModel(RegisterBizModel<ProjectVelmoPartnerBizModel>());
}

ProjectNoviceGuidanceBizModel::ProjectNoviceGuidanceBizModel() = default;
ProjectNoviceGuidanceBizModel::~ProjectNoviceGuidanceBizModel() = default;

void ProjectNoviceGuidanceBizModel::Init() {
  kevda::BaseModel::Init();
  KLOG(6) << "init";
}

void ProjectNoviceGuidanceBizModel::UnInit() {
  kevda::BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool ProjectNoviceGuidanceBizModel::OnCall(int method,
                                           const Variant* args,
                                           Variant* result) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizModelLooper, "OnCall");
  switch (method) {
    case Methods::Sync::kGetNoviceGuidanceInfo:
      return InvokeCallGetNoviceGuidanceInfo(args, result);
    case Methods::Sync::kEnableShowCreateProjectGuidance:
      return InvokeCallEnableShowCreateProjectGuidance(args, result);
    default:
      return false;
  }
}

bool ProjectNoviceGuidanceBizModel::OnAsyncCall(int method,
                                                const Variant* args,
                                                ResultCallback callback,
                                                Token token) {
  CHECK_ON_LOOPER(kProjectNoviceGuidanceBizModelLooper, "OnAsyncCall");
  switch (method) {
    case Methods::Async::kSelectProjectNoviceGuidance:
      return InvokeAsyncCallSelectProjectNoviceGuidance(args,
                                                        std::move(callback));
    case Methods::Async::kCompleteNoviceGuidance:
      return InvokeAsyncCallCompleteNoviceGuidance(args, std::move(callback),
                                                   std::move(token));
    default:
      return false;
  }
}

bool ProjectNoviceGuidanceBizModel::InvokeCallGetNoviceGuidanceInfo(
    const Variant* args,
    Variant* result) {
  if (!HasText(args, "project_id")) {
    KLOG(1) << "get novice guidance failed, invalid params: " << ArgsText(args);
    return false;
  }
  kevda::ProjectNoviceGuidanceBizService* service =
      kevda::QueryProjectNoviceGuidanceBizService();
  if (!service || !result)
    return false;
  const bool enable =
      service->GetEnableShowGuidance(args->GetString("project_id"));
  result->Set("enable_show_guidance", enable);
  if (!enable)
    return false;
  const int32_t status = service->GetNoviceGuidanceStatus();
  Variant list(base::variant::kVariantTypeArray);
  if (status == 0) {
    for (const auto& entry : service->GetNoviceGuidanceInfos())
      list.Add(GuidanceEntry(entry.second));
  } else if (status == 1) {
    list.Add(GuidanceEntry(service->GetGuidanceInfoByTitle(
        service->GetNoviceGuidanceProjectTitle())));
  } else {
    KLOG(6) << "no GuidanceInfo required, guidance status = " << status;
  }
  result->Set("guidance_list", std::move(list));
  result->Set("guidance_status", status);
  KLOG(6) << "get novice guidance info: " << ArgsText(result);
  return true;
}

bool ProjectNoviceGuidanceBizModel::InvokeCallEnableShowCreateProjectGuidance(
    const Variant* args,
    Variant* result) {
  if (!HasText(args, "project_id")) {
    KLOG(1) << "enable show create project guidance falied, invalid params: "
            << ArgsText(args);
    return false;
  }
  if (args->GetString("project_id") != kGuideProjectId || !result)
    return false;
  *result = Variant(show_create_project_guidance_);
  show_create_project_guidance_ = false;
  return true;
}

bool ProjectNoviceGuidanceBizModel::InvokeAsyncCallSelectProjectNoviceGuidance(
    const Variant* args,
    ResultCallback callback) {
  if (!(HasText(args, "project_id") && HasText(args, "title"))) {
    KLOG(1) << "select project novice guidance falied, invalid params: "
            << ArgsText(args);
    return false;
  }
  kevda::ProjectNoviceGuidanceBizService* service =
      kevda::QueryProjectNoviceGuidanceBizService();
  if (!service) {
    // The page waits for an answer; tell it rather than leave it waiting.
    KLOG(1) << kGuidanceServiceMissing;
    MakeAsyncCallback(callback, false, Variant(), -1, kGuidanceServiceMissing);
    return true;
  }
  const std::string title = args->GetString("title");
  // Only a title that names an entry is a choice: storing a stale one would
  // make sync 1 offer an entry of empty texts from then on.
  const std::string prompt = service->GetGuidancePromptByTitle(title);
  if (prompt.empty())
    return false;
  kevda::BaseModel* project_model = BizModelOf(kProjectModel);
  if (!project_model) {
    KLOG(1) << "select project novice guidance falied, kProject not found";
    MakeAsyncCallback(callback, false, Variant(), -1, kProjectModelMissing);
    return true;
  }
  service->SetNoviceGuidanceStatus(1);
  service->SetNoviceGuidanceProjectTitle(title);
  Variant project_args(base::variant::kVariantTypeMap);
  project_args.Set("name", title);
  project_args.Set("project_id", args->GetString("project_id"));
  project_args.Set("prompt", prompt);
  project_model->AsyncCall(
      kProjectSetPromptMethod, &project_args,
      [](Variant&&) { KLOG(6) << "set project prompt complete"; }, nullptr);
  project_model->AsyncCall(kProjectModifyMethod, &project_args,
                           std::move(callback), nullptr);
  return true;
}

bool ProjectNoviceGuidanceBizModel::InvokeAsyncCallCompleteNoviceGuidance(
    const Variant* args,
    ResultCallback callback,
    Token token) {
  if (!HasText(args, "project_id")) {
    KLOG(1) << "complete novice guidance falied, invalid params: "
            << ArgsText(args);
    return false;
  }
  show_create_project_guidance_ = true;
  if (kevda::ProjectNoviceGuidanceBizService* service =
          kevda::QueryProjectNoviceGuidanceBizService())
    service->SetNoviceGuidanceStatus(2);
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  if (!projects) {
    // The page waits for an answer; tell it rather than leave it waiting.
    KLOG(1) << kProjectServiceMissing;
    MakeAsyncCallback(callback, false, Variant(), -1, kProjectServiceMissing);
    return true;
  }
  projects->ModifyProjectType(
      args->GetString("project_id"), kGuideCompletedType,
      WeakCompletion<ProjectNoviceGuidanceBizModel, bool,
                     const kevda::project::CommonProjectResult&>(
          this, std::move(token),
          [callback = std::move(callback)](
              ProjectNoviceGuidanceBizModel&, bool success,
              const kevda::project::CommonProjectResult& result) {
            MakeAsyncCallback(callback, success, result.data, result.code,
                              result.message);
          }));
  return true;
}

void ProjectNoviceGuidanceBizModel::MakeAsyncCallback(
    const ResultCallback& callback,
    bool success,
    Variant data,
    int32_t code,
    const std::string& msg) {
  if (!callback) {
    KLOG(6) << "callback is empty, skip make callback";
    return;
  }
  KLOG(6) << "project callback, result:" << (success ? "1" : "0")
          << ", code:" << code << ", msg:" << msg;
  callback(MakeProjectReply(success, std::move(data), code, msg));
}

}  // namespace tv
