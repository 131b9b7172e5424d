/*
 * Serves the guidance pages by turning model calls into reads and writes on the novice-guidance
 * service, and by passing project changes to the kProject model or the project service. The status
 * held by the guidance service decides what is offered: 0 lists all entries, 1 just the entry
 * whose title was stored, anything else an empty list. Selecting an entry writes 1 and the title,
 * completing writes 2. The model itself keeps one flag, the hint, which completing raises and the
 * next accepted hint query lowers.
 */
#include "quenmark/models/project/project_novice_guidance_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/project/project_velmo_partner_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv {

namespace {

// Compared against in the hint query alone; the other handlers pass on the project id they were
// given.
constexpr char kGuideProjectId[] = "newer_guide";
constexpr char kProjectModel[] = "kProject";
constexpr char kProjectServiceMissing[] = "project service not found";
constexpr char kProjectModelMissing[] = "project model not found";
// Project type sent on completion. It happens to equal the guidance status 2 written in the same
// handler, but the two are separate values.
constexpr int kGuideCompletedType = 2;
// Method numbers of the kProject model, so they have to follow that model's numbering.
constexpr int kProjectModifyMethod = 5;
constexpr int kProjectSetPromptMethod = 14;

// These keys are what the pages read from each entry. Empty texts are copied as they are, so
// callers must decide beforehand whether there is anything to offer.
kevda::Variant GuidanceEntry(const kevda::GuidanceInfo& info) {
  kevda::Variant entry(base::variant::kVariantTypeMap);
  entry.Set("title", info.title);
  entry.Set("prompt", info.prompt);
  entry.Set("question", info.question);
  entry.Set("icon_light", info.icon_light);
  entry.Set("icon_dark", info.icon_dark);
  return entry;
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

bool ProjectNoviceGuidanceBizModel::OnGetNoviceGuidanceInfo(
    Service* service,
    const GetNoviceGuidanceInfoArgs& args,
    Variant* result) {
  if (!result)
    return false;
  // Written before the early return, so a refused call still leaves enable_show_guidance as false
  // in the result.
  const bool enable = service->GetEnableShowGuidance(args.project_id);
  result->Set("enable_show_guidance", enable);
  if (!enable)
    return false;
  const int32_t status = service->GetNoviceGuidanceStatus();
  Variant list(base::variant::kVariantTypeArray);
  if (status == 0) {
    for (const auto& entry : service->GetNoviceGuidanceInfos())
      list.Add(GuidanceEntry(entry.second));
  } else if (status == 1) {
    // Selection stores the title and no texts, so the entry is looked up again by that title on
    // each call.
    list.Add(GuidanceEntry(service->GetGuidanceInfoByTitle(
        service->GetNoviceGuidanceProjectTitle())));
  } else {
    KLOG(6) << "no GuidanceInfo required, guidance status = " << status;
  }
  // Status 2 gets here with an empty array: the call succeeds and the page finds an empty
  // guidance_list, not a missing key.
  result->Set("guidance_list", std::move(list));
  result->Set("guidance_status", status);
  KLOG(6) << "get novice guidance info: " << ArgsText(result);
  return true;
}

bool ProjectNoviceGuidanceBizModel::OnEnableShowCreateProjectGuidance(
    const EnableShowCreateProjectGuidanceArgs& args,
    Variant* result) {
  // Returning before the flag is touched means that a wrong id or a null result does not use up
  // the hint.
  if (args.project_id != kGuideProjectId || !result)
    return false;
  *result = Variant(show_create_project_guidance_);
  // Reading consumes the hint: after one completion the first query gives true and the second
  // false.
  show_create_project_guidance_ = false;
  return true;
}

bool ProjectNoviceGuidanceBizModel::OnSelectProjectNoviceGuidance(
    Service* service,
    SelectProjectNoviceGuidanceArgs args,
    AsyncReply reply,
    Token) {
  // Only a title that names an entry is a choice: storing a stale one would
  // make sync 1 offer an entry of empty texts from then on. The call is
  // refused and `reply` answers the failure.
  const std::string prompt = service->GetGuidancePromptByTitle(args.title);
  if (prompt.empty())
    return false;
  // Looked up before anything is stored, so a missing kProject leaves the status and title
  // unchanged.
  kevda::BaseModel* project_model = BizModelOf(kProjectModel);
  if (!project_model) {
    KLOG(1) << "select project novice guidance falied, kProject not found";
    // The reply is answered here with a specific message, so the handler returns true; false is
    // kept for refusals it has not answered.
    reply.Answer(MakeAsyncReply(false, Variant(), -1, kProjectModelMissing));
    return true;
  }
  service->SetNoviceGuidanceStatus(1);
  service->SetNoviceGuidanceProjectTitle(args.title);
  // One map serves both kProject calls; the entry's title becomes the project's name.
  Variant project_args(base::variant::kVariantTypeMap);
  project_args.Set("name", args.title);
  project_args.Set("project_id", args.project_id);
  project_args.Set("prompt", prompt);
  // The outcome of setting the prompt is only logged. The page's reply depends on the modify call
  // below.
  project_model->AsyncCall(
      kProjectSetPromptMethod, &project_args,
      [](Variant&&) { KLOG(6) << "set project prompt complete"; }, nullptr);
  // kProject's answer is this call's.
  project_model->AsyncCall(
      kProjectModifyMethod, &project_args,
      [reply = std::move(reply).Share()](Variant&& answer) {
        reply.Answer(std::move(answer));
      },
      nullptr);
  return true;
}

bool ProjectNoviceGuidanceBizModel::OnCompleteNoviceGuidance(
    Service* service,
    CompleteNoviceGuidanceArgs args,
    AsyncReply reply,
    Token token) {
  // The hint and the status are both set before the server is asked, so neither depends on how the
  // type change ends.
  show_create_project_guidance_ = true;
  if (service)
    service->SetNoviceGuidanceStatus(2);
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  if (!projects) {
    // The page waits for an answer; tell it rather than leave it waiting.
    KLOG(1) << kProjectServiceMissing;
    reply.Answer(MakeAsyncReply(false, Variant(), -1, kProjectServiceMissing));
    return true;
  }
  projects->ModifyProjectType(
      args.project_id, kGuideCompletedType,
      WeakCompletion<ProjectNoviceGuidanceBizModel, bool,
                     const kevda::project::CommonProjectResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](
              ProjectNoviceGuidanceBizModel&, bool success,
              const kevda::project::CommonProjectResult& result) {
            // The service's outcome goes to the page as it came, so a failed update is answered
            // with its own code and message.
            reply.Answer(MakeAsyncReply(success, result.data, result.code,
                                        result.message));
          }));
  return true;
}

// Logs the outcome, then lets MakeProjectReply build the reply. Failures raised in this model use
// code -1 and empty data; the answer forwarded from kProject does not pass through here.
kevda::Variant ProjectNoviceGuidanceBizModel::MakeAsyncReply(
    bool success,
    Variant data,
    int32_t code,
    const std::string& msg) {
  KLOG(6) << "project callback, result:" << (success ? "1" : "0")
          << ", code:" << code << ", msg:" << msg;
  return MakeProjectReply(success, std::move(data), code, msg);
}

}  // namespace tv
