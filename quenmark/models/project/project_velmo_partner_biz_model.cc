/*
 * Answers page calls about one fixed project, velmo_contact: whether it exists, whether its guide
 * should show, its prompt questions, its creation and the binding of a partner. Asynchronous calls
 * go to the project or partner service, whose completions build the page's reply. Fetching the
 * guide info also fills a list kept in the model, and both prompt-question lookups read only that
 * list, so they fail until a fetch has filled it. Creation runs as a chain: cache check, create
 * request, info request, second cache check. Entry visibility also travels the other way, pushed
 * from the partner service to the pages.
 */
#include "quenmark/models/project/project_velmo_partner_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_velmo_partner_biz_service.h"
#include "quenmark/models/biz_model_family.h"

// Expands to an open stream expression, so each use goes on with << and ends the statement itself.
#define VP_LOG(level) KLOG(level) << "[velmo_partner] "

namespace tv {

namespace {

using kevda::project::CommonProjectResult;

// The same id is checked in page arguments, searched for in the cached list and sent when creating
// the project, so these uses have to share one constant.
constexpr char kPartnerProjectId[] = "velmo_contact";
constexpr char kProjectServiceMissing[] = "project service not found";
constexpr char kPartnerServiceMissing[] = "velmo partner service not found";

}  // namespace

// Starts as an empty array, not a null value, so before the first fetch the lookups see a valid
// list without entries: index 0 fails because 0 < 0 is false.
ProjectVelmoPartnerBizModel::ProjectVelmoPartnerBizModel()
    : guide_info_list_(base::variant::kVariantTypeArray) {}

ProjectVelmoPartnerBizModel::~ProjectVelmoPartnerBizModel() = default;

void ProjectVelmoPartnerBizModel::Init() {
  kevda::BaseModel::Init();
  VP_LOG(6) << "init";
  // Without the partner service the model still initializes; it just gets no visibility
  // notifications.
  kevda::ProjectVelmoPartnerBizService* partner =
      kevda::QueryProjectVelmoPartnerBizService();
  if (!partner)
    return;
  // The service keeps the callback for as long as it likes, so the callback holds the model
  // weakly: the registration neither keeps the model alive nor reaches one that is gone.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  partner->RegisterVelmoPartnerEntryNotify([weak](bool visible) {
    // The strong pointer keeps the model alive until the event has been fired.
    std::shared_ptr<kevda::Model> strong = weak.lock();
    if (!strong)
      return;
    VP_LOG(6) << "velmo partner entry notify, visible: "
              << (visible ? "1" : "0");
    // The downcast holds because the weak pointer was taken from this very object in Init.
    static_cast<ProjectVelmoPartnerBizModel&>(*strong)
        .FireBindEntryVisibilityChanged(Variant(visible));
  });
}

void ProjectVelmoPartnerBizModel::UnInit() {
  kevda::BaseModel::UnInit();
  VP_LOG(6) << "unInit";
}

// Gate for handlers that take a project id. It logs the rejected id itself, so callers can simply
// return false.
bool ProjectVelmoPartnerBizModel::IsPartnerProject(
    const std::string& project_id) {
  if (project_id == kPartnerProjectId)
    return true;
  Variant shown(base::variant::kVariantTypeMap);
  shown.Set("project_id", project_id);
  VP_LOG(6) << "select project_id fail, invalid params: "
            << kevda::VariantToString(&shown);
  return false;
}

// Looks at the cached project list only and sends no request. A missing service or a cached value
// that is not an array counts as not found, so false means "not in the cache", not that the server
// lacks the project.
bool ProjectVelmoPartnerBizModel::HasVelmoPartnerProjectInCache() {
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  bool found = false;
  if (projects) {
    const Variant& list = projects->GetCachedProjectList();
    if (list.IsArray()) {
      const Variant wanted(kPartnerProjectId);
      for (const Variant& project : list.AsArray()) {
        // The shape is checked before the id is read, so a malformed element is skipped and the
        // search goes on.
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

// A missing project service reads as "no guide to show".
bool ProjectVelmoPartnerBizModel::ShowVelmoPartnerProjectGuide() {
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  const bool show = projects && projects->ShouldShowProjectVelmoPartnerGuide();
  VP_LOG(6) << "ShowVelmoPartnerProjectGuide: " << (show ? "1" : "0");
  return show;
}

// Needs no model state, which lets the completion of the guide call it without capturing the
// model. If the project service is missing, nothing is switched off and the caller is not told.
void ProjectVelmoPartnerBizModel::SetDisableProjectVelmoPartnerGuideState() {
  if (kevda::ProjectBizService* projects = kevda::QueryProjectBizService()) {
    VP_LOG(6) << "SetDisableProjectVelmoPartnerGuideState showed: false";
    projects->SetDisableProjectVelmoPartnerGuideState();
  }
}

// Succeeds even when result is null; the value is then only logged. The service parameter goes
// unused because the helper queries the project service itself.
bool ProjectVelmoPartnerBizModel::OnShowProjectVelmoPartnerGuide(
    Service*,
    Variant* result) {
  const bool show = ShowVelmoPartnerProjectGuide();
  VP_LOG(6) << "InvokeCallShowProjectVelmoPartnerGuide show: "
            << (show ? "1" : "0");
  if (result)
    *result = Variant(show);
  return true;
}

// The only value ever given is true. For another id the call fails and the result stays untouched,
// so a page has to read the failure as "no".
bool ProjectVelmoPartnerBizModel::OnProjectIsVelmoPartner(
    const ProjectIsVelmoPartnerArgs& args,
    Variant* result) {
  if (!IsPartnerProject(args.project_id))
    return false;
  VP_LOG(6) << "InvokeCallProjectIsVelmoPartner show: 1";
  if (result)
    *result = Variant(true);
  return true;
}

bool ProjectVelmoPartnerBizModel::OnProjectPromptQuestions(
    const ProjectPromptQuestionsArgs& args,
    Variant* result) {
  if (!IsPartnerProject(args.project_id))
    return false;
  VP_LOG(6) << "InvokeCallProjectPromptQuestions begin";
  // The index is a position in the list of the last stored fetch: with three entries 0 to 2
  // succeed, while 3 drops to the failure below.
  if (guide_info_list_.IsArray() &&
      args.index < guide_info_list_.AsArray().size()) {
    if (result)
      *result = guide_info_list_.AsArray()[args.index];
    VP_LOG(6) << "InvokeCallProjectPromptQuestions success";
    return true;
  }
  VP_LOG(6) << "InvokeCallProjectPromptQuestions failed";
  return false;
}

// Lets a page read the present visibility on demand; later changes come through the notification
// registered in Init.
bool ProjectVelmoPartnerBizModel::OnGetVelmoPartnerBindEntryVisibility(
    Variant* result) {
  kevda::ProjectVelmoPartnerBizService* partner =
      kevda::QueryProjectVelmoPartnerBizService();
  if (!partner) {
    // Nothing to read: a page must not take the untouched result as an
    // answer.
    KLOG(4) << "[velmo_partner] " << kPartnerServiceMissing;
    return false;
  }
  const bool visible = partner->GetVelmoPartnerBindEntryVisibility();
  VP_LOG(6) << "bind entry visible: " << (visible ? "1" : "0");
  if (result)
    *result = Variant(visible);
  return true;
}

bool ProjectVelmoPartnerBizModel::OnProjectPromptQuestionsByTemplateType(
    const ProjectPromptQuestionsByTemplateTypeArgs& args,
    Variant* result) {
  if (!IsPartnerProject(args.project_id) || !guide_info_list_.IsArray())
    return false;
  // The first match wins when several entries share a type. Entries that came without a
  // template_type were stored as 0, so asking for type 0 can return one of those.
  for (const Variant& entry : guide_info_list_.AsArray()) {
    if (entry.GetInt32("template_type", 0) == args.template_type) {
      if (result)
        *result = entry;
      return true;
    }
  }
  VP_LOG(6) << "kGetVelmoPartnerPromptQuestionByTemplateType failed: "
            << args.template_type;
  return false;
}

bool ProjectVelmoPartnerBizModel::OnGetProjectVelmoPartnerGuideInfo(
    Service* service,
    GetProjectVelmoPartnerGuideInfoArgs args,
    AsyncReply reply,
    Token token) {
  // Another project is refused; `reply` answers the failure.
  if (!IsPartnerProject(args.project_id))
    return false;
  VP_LOG(6) << "InvokeAsyncCallGetProjectVelmoPartnerGuideInfo begin";
  kevda::ProjectBizService::GetTemplateListParams params;
  params.recommend = true;
  params.offset = args.offset;
  params.page_size = args.page_size;
  params.project_id = args.project_id;
  service->GetProjectPromptTemplateList(
      params,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](ProjectVelmoPartnerBizModel& model,
                                             bool success,
                                             const CommonProjectResult& r) {
            // The list is stored before the reply goes out, so a page that asks for prompt
            // questions on hearing the answer already finds the new entries. The success flag is
            // not consulted; the shape of the data decides whether anything is stored.
            model.HandleGetProjectVelmoPartnerGuideInfo(r.data);
            VP_LOG(6) << "InvokeAsyncCallGetProjectVelmoPartnerGuideInfo end";
            // The page receives the service's data as it came, not the reduced entries kept in the
            // model.
            reply.Answer(MakeAsyncReply(success, r.data, r.code, r.message));
          }));
  return true;
}

// Rebuilds the stored guide list from a template reply. Data that is not an array, as a failed
// request may bring, keeps the earlier list; an empty array does replace it and leaves the lookups
// with nothing to find.
void ProjectVelmoPartnerBizModel::HandleGetProjectVelmoPartnerGuideInfo(
    const Variant& data) {
  if (data.IsArray()) {
    Variant list(base::variant::kVariantTypeArray);
    // Counts within this reply and ignores the requested offset: a fetch with offset 20 still
    // numbers its first entry 0. That keeps the index field equal to the position
    // OnProjectPromptQuestions looks up.
    int64_t index = 0;
    for (const Variant& item : data.AsArray()) {
      Variant entry(base::variant::kVariantTypeMap);
      entry.Set("index", Variant(index++));
      entry.Set("template_type", item.GetInt32("template_type", 0));
      entry.Set("example_url", item.GetString("example_url"));
      entry.Set("dark_example_url", item.GetString("dark_example_url"));
      // The questions key is set for every entry, as an empty array when the item has none or
      // holds something else there, so readers need not test for it.
      Variant questions(base::variant::kVariantTypeArray);
      if (item.IsMap() && item.Has("questions") &&
          item["questions"].IsArray()) {
        for (const Variant& question : item["questions"].AsArray())
          questions.Add(question);
      }
      entry.Set("questions", std::move(questions));
      list.Add(std::move(entry));
    }
    // The list is replaced whole: fetching a second page of templates drops the entries of the
    // first instead of adding to them.
    guide_info_list_ = std::move(list);
  }
  VP_LOG(6) << "HandleGetProjectVelmoPartnerGuideInfo new data = "
            << guide_info_list_.ToString();
}

bool ProjectVelmoPartnerBizModel::OnCompleteProjectVelmoPartnerGuide(
    Service* service,
    CompleteProjectVelmoPartnerGuideArgs args,
    AsyncReply reply,
    Token token) {
  // A mismatch is logged at level 1 here, without the id, whereas IsPartnerProject logs it at
  // level 6 with the id.
  if (args.project_id != kPartnerProjectId) {
    KLOG(1) << "[velmo_partner] project is invalid";
    return false;
  }
  VP_LOG(6) << "InvokeAsyncCallCompleteProjectVelmoPartnerGuide begin";
  kevda::ProjectBizService::SetTemplateListParams params;
  params.prompt_title = args.prompt_title;
  // The prompt is what the guide stores: without one, nothing is set.
  params.prompt = args.prompt;
  params.project_id = args.project_id;
  params.default_scene = false;
  params.scene = args.scene;
  params.template_type = args.template_type;
  params.template_id = args.template_id;
  params.extra_info = args.extra_info;
  // A failed save leaves the guide state alone, so the guide can still be offered afterwards, and
  // the page gets the service's code and message.
  service->SetProjectPrompt(
      params,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](ProjectVelmoPartnerBizModel&,
                                             bool success,
                                             const CommonProjectResult& r) {
            // Off before the page hears of it, so that the page's next
            // look finds the guide gone.
            if (success)
              SetDisableProjectVelmoPartnerGuideState();
            VP_LOG(6) << "InvokeAsyncCallCompleteProjectVelmoPartnerGuide"
                         " SetProjectPrompt end";
            reply.Answer(MakeAsyncReply(success, r.data, r.code, r.message));
          }));
  return true;
}

bool ProjectVelmoPartnerBizModel::OnCreateVelmoPartnerProject(Service* service,
                                                              AsyncReply reply,
                                                              Token token) {
  // A project already in the cache is answered at once without a create request, so repeated calls
  // do not create it again. The reply then goes out before this method returns.
  if (HasVelmoPartnerProjectInCache()) {
    VP_LOG(6) << "has velmo partner project";
    Variant data(base::variant::kVariantTypeMap);
    data.Set("exist", true);
    data.Set("need_guide", ShowVelmoPartnerProjectGuide());
    reply.Answer(MakeAsyncReply(true, std::move(data), 0, ""));
    return true;
  }
  VP_LOG(6) << "create velmo partner project";
  // The token is copied here, not moved, because it is needed twice: by this completion and,
  // through the lambda's capture, by the info request that follows it.
  service->CreateSystemProject(
      kPartnerProjectId,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, token,
          [reply = std::move(reply).Share(), token](
              ProjectVelmoPartnerBizModel& model, bool success,
              const CommonProjectResult& r) {
            if (!success) {
              // A failed creation ends the chain with the server's own code and message; no info
              // request is sent.
              reply.Answer(MakeAsyncReply(false, r.data, r.code, r.message));
              return;
            }
            // Passes on the duty to answer: from here CheckVelmoPartnerProject gives the reply, so
            // this lambda must not answer as well.
            model.CheckVelmoPartnerProject(reply, token);
          }));
  return true;
}

// Second half of creation: asks for the project's info, then reports what the cached list holds.
// It takes the reply in its shared form because the lambda of the first half hands over a copy of
// its own.
void ProjectVelmoPartnerBizModel::CheckVelmoPartnerProject(
    AsyncReply::Shared reply,
    Token token) {
  VP_LOG(6) << "check velmo partner project";
  kevda::ProjectBizService* projects = kevda::QueryProjectBizService();
  // The service is queried afresh since this runs from a later callback, and a missing one still
  // has to be answered.
  if (!projects) {
    reply.Answer(MakeAsyncReply(false, Variant(), -1, kProjectServiceMissing));
    return;
  }
  projects->GetProjectInfo(
      kPartnerProjectId,
      WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                     const CommonProjectResult&>(
          this, std::move(token),
          [reply = std::move(reply)](ProjectVelmoPartnerBizModel&, bool success,
                                     const CommonProjectResult& r) {
            if (!success) {
              reply.Answer(MakeAsyncReply(false, r.data, r.code, r.message));
              return;
            }
            // A successful info request is not taken as proof that the project is listed, so the
            // reply can carry success true together with exist false.
            const bool exist = HasVelmoPartnerProjectInCache();
            Variant data(base::variant::kVariantTypeMap);
            data.Set("exist", exist);
            // The guide is asked about only for a listed project; otherwise need_guide is false.
            // The two keys match those of the cached answer in OnCreateVelmoPartnerProject, so the
            // page reads one shape either way.
            data.Set("need_guide", exist && ShowVelmoPartnerProjectGuide());
            reply.Answer(
                MakeAsyncReply(true, std::move(data), r.code, r.message));
          }));
}

bool ProjectVelmoPartnerBizModel::OnBindVelmoPartner(AsyncReply reply,
                                                     Token token) {
  return BindVelmoPartnerProject(true, std::move(reply), std::move(token));
}

bool ProjectVelmoPartnerBizModel::OnUnbindVelmoPartner(AsyncReply reply,
                                                       Token token) {
  return BindVelmoPartnerProject(false, std::move(reply), std::move(token));
}

// Common path of binding and unbinding, which differ only in the log text and the service method
// called. It returns true in both cases, since the reply is answered either here or by the
// completion.
bool ProjectVelmoPartnerBizModel::BindVelmoPartnerProject(bool bind,
                                                          AsyncReply reply,
                                                          Token token) {
  VP_LOG(6) << (bind ? "bind velmo partner" : "unbind velmo partner");
  kevda::ProjectVelmoPartnerBizService* partner =
      kevda::QueryProjectVelmoPartnerBizService();
  if (!partner) {
    // The page waits for an answer; tell it rather than leave it waiting.
    KLOG(1) << "[velmo_partner] " << kPartnerServiceMissing;
    reply.Answer(MakeAsyncReply(false, Variant(), -1, kPartnerServiceMissing));
    return true;
  }
  // One completion serves both directions. Only one branch below runs, so it is moved from just
  // once.
  auto done = WeakCompletion<ProjectVelmoPartnerBizModel, bool,
                             const CommonProjectResult&>(
      this, std::move(token),
      [reply = std::move(reply).Share()](ProjectVelmoPartnerBizModel&,
                                         bool success,
                                         const CommonProjectResult& r) {
        reply.Answer(MakeAsyncReply(success, r.data, r.code, r.message));
      });
  if (bind)
    partner->BindVelmoPartner(std::move(done));
  else
    partner->UnBindVelmoPartner(std::move(done));
  return true;
}

// All replies of this model are built here, which gives each of them a log line before
// MakeProjectReply shapes it. It is called from lambdas that do not capture the model, so it has
// to stay free of model state.
kevda::Variant ProjectVelmoPartnerBizModel::MakeAsyncReply(
    bool success,
    Variant data,
    int32_t code,
    const std::string& msg) {
  VP_LOG(6) << "project callback, result:" << (success ? "1" : "0")
            << ", code:" << code << ", msg:" << msg;
  return MakeProjectReply(success, std::move(data), code, msg);
}

}  // namespace tv
