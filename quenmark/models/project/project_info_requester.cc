/*
 * Asks the project service three questions about one project and answers the caller once, after
 * the last reply is in. The replies may come in any order: each one stores its data or its failure
 * in a shared Result, raises its own ready flag and runs the join, which does nothing until all
 * three flags are up. The Result lives as long as a pending completion holds it. A single failed
 * reply makes the whole answer a failure, though data from the other replies is still handed over.
 */
#include "quenmark/models/project/project_info_requester.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/project/project_biz_service.h"

namespace tv {

namespace {

using base::variant::Variant;
using Result = ProjectInfoRequester::BatchFetchProjectResult;

enum class Part { kInfo, kPrompt, kTemplate };

const char* KeyOf(Part part) {
  switch (part) {
    case Part::kInfo:
      return "info";
    case Part::kPrompt:
      return "prompt";
    case Part::kTemplate:
      return "template";
  }
  return "";
}

// Returns a reference, so the completion can raise the flag of its own part through one
// assignment.
bool& ReadyFlag(Result& result, Part part) {
  switch (part) {
    case Part::kInfo:
      return result.info_ready;
    case Part::kPrompt:
      return result.prompt_ready;
    case Part::kTemplate:
      return result.template_ready;
  }
  return result.info_ready;
}

}  // namespace

void ProjectInfoRequester::GetProjectInfoWithPromptAndTemplate(
    const Variant* args,
    Callback callback) {
  kevda::ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  const std::string project_id =
      args && args->IsMap() ? args->GetString("project_id") : std::string();
  KLOG(6) << "get project info with prompt and recommend, project:"
          << project_id;
  auto result = std::make_shared<Result>();
  // weak_from_this() is empty unless a shared_ptr owns the requester, and with an empty pointer
  // each reply would be dropped.
  auto reply = [weak = weak_from_this(), callback, result](Part part) {
    return
        [weak, callback, result, part](
            bool success, const kevda::project::CommonProjectResult& answer) {
          // A reply that arrives after the requester is gone is discarded, so the callback is not
          // run for it.
          if (!weak.lock())
            return;
          if (part == Part::kTemplate) {
            KLOG(6) << "get project template list, result:" << (success ? 1 : 0)
                    << ", code:" << answer.code << ", msg:" << answer.message;
          }
          if (success) {
            result->data.Set(KeyOf(part), answer.data);
          } else {
            // When several replies fail, the code and message of the last one to arrive are kept;
            // a later success does not clear them.
            result->failed = true;
            result->code = answer.code;
            result->message = answer.message;
          }
          // A failed reply raises its flag too, otherwise the join would wait forever. The flag
          // goes up only after the data is stored, because the third one lets the join read
          // everything.
          ReadyFlag(*result, part) = true;
          HandleFetchProjectFinish(callback, result);
        };
  };
  service->GetProjectInfo(project_id, reply(Part::kInfo));
  service->GetProjectPrompt(project_id, reply(Part::kPrompt));
  kevda::ProjectBizService::GetTemplateListParams params;
  params.project_id = project_id;
  // The recommended templates: the first three.
  params.recommend = true;
  params.offset = 0;
  params.page_size = 3;
  service->GetProjectPromptTemplateList(params, reply(Part::kTemplate));
}

void ProjectInfoRequester::HandleFetchProjectFinish(
    const Callback& callback,
    const std::shared_ptr<BatchFetchProjectResult>& result) {
  const bool complete =
      result->info_ready && result->prompt_ready && result->template_ready;
  KLOG(6) << "handle batch fetch project, finish state:" << (complete ? 1 : 0);
  if (!complete)
    return;
  // A failed reply may carry code 0; its entry is absent, so the join does
  // not decide "show_template" from it and answers the failure.
  const bool failed = result->failed || result->code != 0;
  if (!failed) {
    const uint64_t update_time =
        result->data.Get("prompt").GetUint64("update_time");
    const Variant& templates = result->data.Get("template");
    const bool has_template =
        templates.IsArray() && !templates.AsArray().empty();
    // An update_time of 0 counts as an empty prompt. With 0 and two templates this is true; with a
    // non-zero time, or with no templates, it is false.
    const bool show_template = update_time == 0 && has_template;
    result->data.Set("show_template", show_template);
    KLOG(6) << "show template params, empty prompt:"
            << (update_time == 0 ? 1 : 0)
            << ", has template:" << (has_template ? 1 : 0);
  }
  if (callback) {
    // A failure never reports code 0: failed with 0 becomes -1, failed with 5 stays 5.
    callback(!failed, failed && result->code == 0 ? -1 : result->code,
             result->message, result->data);
  }
}

}  // namespace tv
