#include "quenmark/models/project/project_velmo_partner_biz_model.h"

#include <cassert>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_velmo_partner_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/project/project_args.h"

#define VP_LOG(level) KLOG(level) << "[velmo_partner] "

namespace tv {

namespace {

using Methods = biz_methods::ProjectVelmoPartner;

using kevda::project::CommonProjectResult;

constexpr char kPartnerProjectId[] = "velmo_contact";
constexpr char kProjectServiceMissing[] = "project service not found";
constexpr char kPartnerServiceMissing[] = "velmo partner service not found";

// Lives on kevda's main looper.
const base::threading::LooperChecker kProjectVelmoPartnerBizModelLooper(
    "ProjectVelmoPartnerBizModel");

}  // namespace

ProjectVelmoPartnerBizModel::ProjectVelmoPartnerBizModel()
    : guide_info_list_(base::variant::kVariantTypeArray) {}

ProjectVelmoPartnerBizModel::~ProjectVelmoPartnerBizModel() = default;

void ProjectVelmoPartnerBizModel::Init() {
  kevda::BaseModel::Init();
  VP_LOG(6) << "init";
  kevda::ProjectVelmoPartnerBizService* partner =
      kevda::QueryProjectVelmoPartnerBizService();
  if (!partner)
    return;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  partner->RegisterVelmoPartnerEntryNotify([weak](bool visible) {
    std::shared_ptr<kevda::Model> strong = weak.lock();
    if (!strong)
      return;
    VP_LOG(6) << "velmo partner entry notify, visible: "
              << (visible ? "1" : "0");
    const Variant payload(visible);
    static_cast<ProjectVelmoPartnerBizModel&>(*strong).FireEvent(
        Methods::Event::kBindEntryVisibilityChanged, &payload);
  });
}

void ProjectVelmoPartnerBizModel::UnInit() {
  kevda::BaseModel::UnInit();
  VP_LOG(6) << "unInit";
}

bool ProjectVelmoPartnerBizModel::ValidateParams(const Variant* args) {
  if (!VariantMapHasField(args, "project_id")) {
    KLOG(1) << "[velmo_partner] project_id missing, invalid params: "
            << ArgsText(args);
    return false;
  }
  if (!base::variant::IsValidMapWithFieldStringValueEqual(args, "project_id",
                                                          kPartnerProjectId)) {
    VP_LOG(6) << "select project_id fail, invalid params: " << ArgsText(args);
    return false;
  }
  return true;
}

bool ProjectVelmoPartnerBizModel::HasVelmoPartnerProjectInCache() {
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  bool found = false;
  if (projects) {
    const Variant& list = projects->GetCachedProjectList();
    if (list.IsArray()) {
      const Variant wanted(kPartnerProjectId);
      for (const Variant& project : list.AsArray()) {
        if (project.IsMap() && project.Has("project_id") &&
            project["project_id"] == wanted) {
          found = true;
          break;
        }
      }
    }
  }
  VP_LOG(6) << "has velmo partner project:" << (found ? "1" : "0");
  return found;
}

bool ProjectVelmoPartnerBizModel::ShowVelmoPartnerProjectGuide() {
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  const bool show = projects && projects->ShouldShowProjectVelmoPartnerGuide();
  VP_LOG(6) << "ShowVelmoPartnerProjectGuide: " << (show ? "1" : "0");
  return show;
}

void ProjectVelmoPartnerBizModel::SetDisableProjectVelmoPartnerGuideState() {
  if (kevda::ProjectBizService* projects = kevda::QueryProjectBizService()) {
    VP_LOG(6) << "SetDisableProjectVelmoPartnerGuideState showed: false";
    projects->SetDisableProjectVelmoPartnerGuideState();
  }
}

bool ProjectVelmoPartnerBizModel::OnCall(int method,
                                         const Variant* args,
                                         Variant* result) {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizModelLooper, "OnCall");
  Variant ignored;
  Variant& out = result ? *result : ignored;
  switch (method) {
    case Methods::Sync::kShowProjectVelmoPartnerGuide: {
      const bool show = ShowVelmoPartnerProjectGuide();
      VP_LOG(6) << "InvokeCallShowProjectVelmoPartnerGuide show: "
                << (show ? "1" : "0");
      out = Variant(show);
      return true;
    }
    case Methods::Sync::kProjectIsVelmoPartner:
      if (!ValidateParams(args))
        return false;
      VP_LOG(6) << "InvokeCallProjectIsVelmoPartner show: 1";
      out = Variant(true);
      return true;
    case Methods::Sync::kProjectPromptQuestions:
      return InvokeCallProjectPromptQuestions(args, &out);
    case Methods::Sync::kGetVelmoPartnerBindEntryVisibility:
      if (kevda::ProjectVelmoPartnerBizService* partner =
              kevda::QueryProjectVelmoPartnerBizService()) {
        const bool visible = partner->GetVelmoPartnerBindEntryVisibility();
        VP_LOG(6) << "bind entry visible: " << (visible ? "1" : "0");
        out = Variant(visible);
      }
      return true;
    case Methods::Sync::kProjectPromptQuestionsByTemplateType:
      return InvokeCallProjectPromptQuestionsByTemplateType(args, &out);
    default:
      return false;
  }
}

bool ProjectVelmoPartnerBizModel::InvokeCallProjectPromptQuestions(
    const Variant* args,
    Variant* result) {
  if (!ValidateParams(args))
    return false;
  VP_LOG(6) << "InvokeCallProjectPromptQuestions begin";
  ProjectArgs in(args);
  const uint32_t index = in.Uint32("index");
  if (!in.ok()) {
    VP_LOG(6) << "InvokeCallProjectPromptQuestions failed: " << in.problem();
    return false;
  }
  if (guide_info_list_.IsArray() && index < guide_info_list_.AsArray().size()) {
    *result = guide_info_list_.AsArray()[index];
    VP_LOG(6) << "InvokeCallProjectPromptQuestions success";
    return true;
  }
  VP_LOG(6) << "InvokeCallProjectPromptQuestions failed";
  return false;
}

bool ProjectVelmoPartnerBizModel::
    InvokeCallProjectPromptQuestionsByTemplateType(const Variant* args,
                                                   Variant* result) {
  if (!ValidateParams(args) || !guide_info_list_.IsArray())
    return false;
  ProjectArgs in(args);
  const int32_t type = in.Int32("template_type", 0);
  if (!in.ok()) {
    VP_LOG(6) << "kGetVelmoPartnerPromptQuestionByTemplateType failed: "
              << in.problem();
    return false;
  }
  for (const Variant& entry : guide_info_list_.AsArray()) {
    if (entry.GetInt32("template_type", 0) == type) {
      *result = entry;
      return true;
    }
  }
  VP_LOG(6) << "kGetVelmoPartnerPromptQuestionByTemplateType failed: " << type;
  return false;
}

bool ProjectVelmoPartnerBizModel::OnAsyncCall(int method,
                                              const Variant* args,
                                              ResultCallback callback,
                                              Token token) {
  CHECK_ON_LOOPER(kProjectVelmoPartnerBizModelLooper, "OnAsyncCall");
  switch (method) {
    case Methods::Async::kGetProjectVelmoPartnerGuideInfo:
      return InvokeAsyncCallGetProjectVelmoPartnerGuideInfo(
          args, std::move(callback), std::move(token));
    case Methods::Async::kCompleteProjectVelmoPartnerGuide:
      return InvokeAsyncCallCompleteProjectVelmoPartnerGuide(
          args, std::move(callback), std::move(token));
    case Methods::Async::kCreateVelmoPartnerProject:
      return InvokeAsyncCallCreateVelmoPartnerProject(std::move(callback),
                                                      std::move(token));
    case Methods::Async::kBindVelmoPartner:
      return InvokeAsyncCallBindVelmoPartnerProject(true, std::move(callback),
                                                    std::move(token));
    case Methods::Async::kUnbindVelmoPartner:
      return InvokeAsyncCallBindVelmoPartnerProject(false, std::move(callback),
                                                    std::move(token));
    default:
      return false;
  }
}

bool ProjectVelmoPartnerBizModel::
    InvokeAsyncCallGetProjectVelmoPartnerGuideInfo(const Variant* args,
                                                   ResultCallback callback,
                                                   Token token) {
  if (!ValidateParams(args))
    return false;
  VP_LOG(6) << "InvokeAsyncCallGetProjectVelmoPartnerGuideInfo begin";
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  if (!projects)
    return AnswerProjectServiceMissing(callback);
  ProjectArgs in(args);
  kevda::ProjectBizService::GetTemplateListParams params;
  params.recommend = true;
  params.offset = in.Int32("offset", 0);
  params.page_size = in.Int32("page_size", 10);
  params.project_id = in.String("project_id");
  if (!in.ok()) {
    KLOG(1) << "[velmo_partner] invalid params: " << in.problem();
    return false;
  }
  projects->GetProjectPromptTemplateList(
      params,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, std::move(token),
          [callback = std::move(callback)](ProjectVelmoPartnerBizModel& model,
                                           bool success,
                                           const CommonProjectResult& r) {
            model.HandleGetProjectVelmoPartnerGuideInfo(r.data);
            VP_LOG(6) << "InvokeAsyncCallGetProjectVelmoPartnerGuideInfo end";
            MakeAsyncCallback(callback, success, r.data, r.code, r.message);
          }));
  return true;
}

void ProjectVelmoPartnerBizModel::HandleGetProjectVelmoPartnerGuideInfo(
    const Variant& data) {
  if (data.IsArray()) {
    Variant list(base::variant::kVariantTypeArray);
    int64_t index = 0;
    for (const Variant& item : data.AsArray()) {
      Variant entry(base::variant::kVariantTypeMap);
      entry.Set("index", Variant(index++));
      entry.Set("template_type", item.GetInt32("template_type", 0));
      entry.Set("example_url", item.GetString("example_url"));
      entry.Set("dark_example_url", item.GetString("dark_example_url"));
      Variant questions(base::variant::kVariantTypeArray);
      if (item.IsMap() && item.Has("questions") &&
          item["questions"].IsArray()) {
        for (const Variant& question : item["questions"].AsArray())
          questions.Add(question);
      }
      entry.Set("questions", std::move(questions));
      list.Add(std::move(entry));
    }
    guide_info_list_ = std::move(list);
  }
  VP_LOG(6) << "HandleGetProjectVelmoPartnerGuideInfo new data = "
            << guide_info_list_.ToString();
}

bool ProjectVelmoPartnerBizModel::
    InvokeAsyncCallCompleteProjectVelmoPartnerGuide(const Variant* args,
                                                    ResultCallback callback,
                                                    Token token) {
  if (!base::variant::IsValidMapWithFieldStringValueEqual(args, "project_id",
                                                          kPartnerProjectId)) {
    KLOG(1) << "[velmo_partner] project is invalid";
    return false;
  }
  VP_LOG(6) << "InvokeAsyncCallCompleteProjectVelmoPartnerGuide begin";
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  if (!projects)
    return AnswerProjectServiceMissing(callback);
  ProjectArgs in(args);
  kevda::ProjectBizService::SetTemplateListParams params;
  params.prompt_title = in.String("prompt_title", "");
  // The prompt is what the guide stores: without one, nothing is set.
  params.prompt = in.String("prompt");
  params.project_id = in.String("project_id");
  params.default_scene = false;
  params.scene = in.Int32("scene", 1);
  params.template_type = in.Int64("template_type", 0);
  params.template_id = in.String("template_id", "");
  params.extra_info = in.String("extra_info", "");
  if (!in.ok()) {
    KLOG(1) << "[velmo_partner] invalid params: " << in.problem();
    return false;
  }
  projects->SetProjectPrompt(
      params,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, std::move(token),
          [callback = std::move(callback)](ProjectVelmoPartnerBizModel&,
                                           bool success,
                                           const CommonProjectResult& r) {
            // Off before the page hears of it, so that the page's next
            // look finds the guide gone.
            if (success)
              SetDisableProjectVelmoPartnerGuideState();
            VP_LOG(6) << "InvokeAsyncCallCompleteProjectVelmoPartnerGuide"
                         " SetProjectPrompt end";
            MakeAsyncCallback(callback, success, r.data, r.code, r.message);
          }));
  return true;
}

bool ProjectVelmoPartnerBizModel::InvokeAsyncCallCreateVelmoPartnerProject(
    ResultCallback callback,
    Token token) {
  if (HasVelmoPartnerProjectInCache()) {
    VP_LOG(6) << "has velmo partner project";
    Variant data(base::variant::kVariantTypeMap);
    data.Set("exist", true);
    data.Set("need_guide", ShowVelmoPartnerProjectGuide());
    MakeAsyncCallback(callback, true, std::move(data), 0, "");
    return true;
  }
  VP_LOG(6) << "create velmo partner project";
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  if (!projects)
    return AnswerProjectServiceMissing(callback);
  projects->CreateSystemProject(
      kPartnerProjectId,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, token,
          [callback = std::move(callback), token](
              ProjectVelmoPartnerBizModel& model, bool success,
              const CommonProjectResult& r) {
            if (!success) {
              MakeAsyncCallback(callback, false, r.data, r.code, r.message);
              return;
            }
            model.InvokeAsyncCallCheckVelmoPartnerProject(callback, token);
          }));
  return true;
}

void ProjectVelmoPartnerBizModel::InvokeAsyncCallCheckVelmoPartnerProject(
    ResultCallback callback,
    Token token) {
  VP_LOG(6) << "check velmo partner project";
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  if (!projects) {
    MakeAsyncCallback(callback, false, Variant(), -1, kProjectServiceMissing);
    return;
  }
  projects->GetProjectInfo(
      kPartnerProjectId,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, std::move(token),
          [callback = std::move(callback)](ProjectVelmoPartnerBizModel&,
                                           bool success,
                                           const CommonProjectResult& r) {
            if (!success) {
              MakeAsyncCallback(callback, false, r.data, r.code, r.message);
              return;
            }
            const bool exist = HasVelmoPartnerProjectInCache();
            Variant data(base::variant::kVariantTypeMap);
            data.Set("exist", exist);
            data.Set("need_guide", exist && ShowVelmoPartnerProjectGuide());
            MakeAsyncCallback(callback, true, std::move(data), r.code,
                              r.message);
          }));
}

bool ProjectVelmoPartnerBizModel::InvokeAsyncCallBindVelmoPartnerProject(
    bool bind,
    ResultCallback callback,
    Token token) {
  VP_LOG(6) << (bind ? "bind velmo partner" : "unbind velmo partner");
  kevda::ProjectVelmoPartnerBizService* partner =
      kevda::QueryProjectVelmoPartnerBizService();
  if (!partner) {
    // The page waits for an answer; tell it rather than leave it waiting.
    KLOG(1) << "[velmo_partner] " << kPartnerServiceMissing;
    MakeAsyncCallback(callback, false, Variant(), -1, kPartnerServiceMissing);
    return true;
  }
  auto done = WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                             const CommonProjectResult&>(
      this, std::move(token),
      [callback = std::move(callback)](ProjectVelmoPartnerBizModel&,
                                       bool success,
                                       const CommonProjectResult& r) {
        MakeAsyncCallback(callback, success, r.data, r.code, r.message);
      });
  if (bind)
    partner->BindVelmoPartner(std::move(done));
  else
    partner->UnBindVelmoPartner(std::move(done));
  return true;
}

bool ProjectVelmoPartnerBizModel::AnswerProjectServiceMissing(
    const ResultCallback& callback) {
  // The page waits for an answer; tell it rather than leave it waiting.
  KLOG(1) << "[velmo_partner] " << kProjectServiceMissing;
  MakeAsyncCallback(callback, false, Variant(), -1, kProjectServiceMissing);
  return true;
}

void ProjectVelmoPartnerBizModel::MakeAsyncCallback(
    const ResultCallback& callback,
    bool success,
    Variant data,
    int32_t code,
    const std::string& msg) {
  if (!callback) {
    VP_LOG(6) << "callback is empty, skip make callback";
    return;
  }
  VP_LOG(6) << "project callback, result:" << (success ? "1" : "0")
            << ", code:" << code << ", msg:" << msg;
  callback(MakeProjectReply(success, std::move(data), code, msg));
}

}  // namespace tv
