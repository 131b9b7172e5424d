#include "quenmark/models/ai_pic_edit/ai_pic_edit_biz_model_impl.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service.h"
#include "quenmark/platform/desktop/main_looper_call.h"

#define AI_PIC_EDIT_MODEL_LOG(level)           \
  if (::base::log::GetLogLevel() < (level)) {  \
  } else                                       \
    __logwriter((level),                       \
                "quenmark/models/ai_pic_edit/" \
                "ai_pic_edit_biz_model_impl",  \
                __LINE__, __func__, ::base::log::PrintLog, 1024)

namespace tv::AiPicEdit {
namespace {

using ListCall =
    kevda::AsyncCall<AiPicEditListBizModelStub::GetAiPicEditListInPageArgs,
                     AiPicEditListBizModelStub::GetAiPicEditListInPageResult&&>;

// The code of an answer that no service gave.
constexpr int32_t kNoServiceCode = -1;

std::vector<AiPicEditTemplate> TemplatesOf(
    const std::vector<kevda::ai_pic_edit::AiPicTemplate>& entries) {
  std::vector<AiPicEditTemplate> templates;
  templates.reserve(entries.size());
  for (const kevda::ai_pic_edit::AiPicTemplate& entry : entries) {
    AiPicEditTemplate item;
    item.templateDesc = entry.template_desc;
    item.templateID = entry.template_id;
    item.templateType = entry.template_type;
    item.templateAction = entry.template_action;
    item.templateInfo.imageUrl = entry.template_info.image_url;
    item.templateInfo.prompt = entry.template_info.prompt;
    templates.push_back(std::move(item));
  }
  return templates;
}

void Answer(ListCall& call,
            AiPicEditListBizModelStub::GetAiPicEditListInPageResult result) {
  if (call.callback)
    std::exchange(call.callback, nullptr)(std::move(result));
}

bool OnMainLooper() {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  return !main || base::threading::LooperThread::IsCurrentLooper(main);
}

}  // namespace

AiPicEditBizModelImpl::AiPicEditBizModelImpl() = default;
AiPicEditBizModelImpl::~AiPicEditBizModelImpl() = default;

AiPicEditListBizModelStub::EnterAIEditModeResult
AiPicEditBizModelImpl::OnInvokeCallEnterAIEditMode(EnterAIEditModeArgs&& args) {
  // The mode is on whatever the arguments say; only the announcement needs
  // the picture's address.
  ai_edit_mode_ = true;
  if (args.url.empty()) {
    AI_PIC_EDIT_MODEL_LOG(1) << "params error";
    return {};
  }
  auto event = std::make_unique<EnterAIEditModeEvent>();
  event->url = std::move(args.url);
  event->width = args.width;
  event->height = args.height;
  event->index = args.index;
  FireEvent(kEventEnterAIEditModeEvent, std::move(event));
  return {};
}

AiPicEditListBizModelStub::ExitAIEditModeResult
AiPicEditBizModelImpl::OnInvokeCallExitAIEditMode(ExitAIEditModeArgs&&) {
  ai_edit_mode_ = false;
  FireEvent(kEventExitAIEditModeEvent, std::make_unique<ExitAIEditModeEvent>());
  return {};
}

AiPicEditListBizModelStub::GetAIEditModeResult
AiPicEditBizModelImpl::OnInvokeCallGetAIEditMode(GetAIEditModeArgs&&) {
  GetAIEditModeResult result;
  result.is_editing = ai_edit_mode_;
  return result;
}

void AiPicEditBizModelImpl::OnInvokeAsyncCallGetAiPicEditListInPage(
    kevda::AsyncCall<GetAiPicEditListInPageArgs, GetAiPicEditListInPageResult&&>
        call) {
  kevda::AiPicEditListBizService* service =
      kevda::QueryAiPicEditListBizService();
  if (!service) {
    AI_PIC_EDIT_MODEL_LOG(1) << "service is nullptr";
    GetAiPicEditListInPageResult result;
    result.success = false;
    result.code = kNoServiceCode;
    return Answer(call, std::move(result));
  }
  auto held = std::make_shared<ListCall>(std::move(call));
  service->GetAiPicEditList(
      /*use_cache=*/false,
      [held](bool success, const kevda::ai_pic_edit::AiPicTemplateResult& r) {
        GetAiPicEditListInPageResult result;
        result.success = success;
        result.code = 0;
        result.data.imageTemplate = TemplatesOf(r.image_templates);
        result.data.textTemplate = TemplatesOf(r.text_templates);
        // The caller's continuations run where its view model lives.
        if (OnMainLooper())
          return Answer(*held, std::move(result));
        PostToMainLooper(FROM_HERE,
                         [held, result = std::move(result)]() mutable {
                           Answer(*held, std::move(result));
                         });
      });
}

}  // namespace tv::AiPicEdit
