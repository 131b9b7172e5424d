#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service_impl.h"

#include <cstring>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/ai_pic_edit/ai_pic_template_parser.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {

void RegisterAiPicEditServices() {
  RegisterService<AiPicEditListBizService,
                  ai_pic_edit::AiPicEditListBizServiceImpl>();
}

namespace ai_pic_edit {

using base::json::JsonValue;

namespace {
constexpr char kListPath[] = "api/image/edit/prompt/list";

}  // namespace

AiPicEditListBizServiceImpl::AiPicEditListBizServiceImpl()
    : http_request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "construct";
}

AiPicEditListBizServiceImpl::~AiPicEditListBizServiceImpl() {
  KLOG(6) << "destruct";
}

void AiPicEditListBizServiceImpl::OnInit() {
  KLOG(6) << "init";
}

void AiPicEditListBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
}

void AiPicEditListBizServiceImpl::GetAiPicEditList(bool use_cache,
                                                   Callback callback) {
  CHECK_ON_LOOPER(checker_, "GetAiPicEditList");
  KLOG(6) << "get ai pic edit list with params: use cache:"
          << (use_cache ? 1 : 0);
  GetAiPicEditListLocal(false, use_cache, std::move(callback));
}

void AiPicEditListBizServiceImpl::GetAiPicEditListLocal(bool reload,
                                                        bool use_cache,
                                                        Callback callback) {
  CHECK_ON_LOOPER(checker_, "GetAiPicEditListLocal");
  KLOG(6) << "get ai pic edit list with params: use cache:"
          << (use_cache ? 1 : 0) << ", reload:" << (reload ? 1 : 0);
  const std::string url = MakeCgiCommonUrlPath(kListPath);
  const std::string body = JsonValue().ToStyledString();
  KLOG(6) << "AI Pic Edit GetAiPicEditList url: " << url
          << ", req_body: " << body;
  const std::string cache_key = utils::GetCurrentLanguageTag();
  const AiPicTemplateResult cached = template_cache_[cache_key];
  if (cached.success) {
    if (callback)
      callback(true, cached);
    return;
  }
  http_request_scope_->SendRequest(
      MakeCgiHttpRequest(url, body, cgi::Method::kGet).Build(),
      [weak = weak_from_this(), callback = std::move(callback), use_cache,
       cache_key](const cgi::HttpResponse& response) {
        KLOG(6) << "get ai pic edit list with params: use cache:"
                << (use_cache ? 1 : 0);
        if (auto self = weak.lock())
          self->OnReply(response, use_cache, cache_key, callback);
      },
      nullptr);
}

void AiPicEditListBizServiceImpl::OnReply(const cgi::HttpResponse& response,
                                          bool /*use_cache*/,
                                          const std::string& cache_key,
                                          const Callback& callback) {
  CHECK_ON_LOOPER(checker_, "OnReply");
  AiPicTemplateResult result;
  result.status_code = response.status_code;
  if (response.status_code == 200) {
    result.biz_code = static_cast<int32_t>(response.code);
    result.msg = response.message;
    result.success = result.biz_code == 0 || result.biz_code == 200;
  } else {
    result.msg = "http error";
  }
  KLOG(6) << "AI Pic Edit parse response, trace_id: " << response.trace_id
          << ", status_code: " << result.status_code
          << ", biz_code: " << result.biz_code << ", msg: " << result.msg;
  if (result.success) {
    ParseAiPicTemplates(response.data, result);
    template_cache_[cache_key] = result;
  } else {
    // The language at reply time: the page shows the list in the language
    // it is in now.
    const char* text = BuiltinTemplatesOf(utils::GetCurrentLanguageTag());
    JsonValue builtin;
    if (builtin.ParseFromJson(text, std::strlen(text), 2, true) != 0)
      KLOG(6) << "Failed to parse JSON string!";
    else
      KLOG(6) << "Successfully parsed JSON into an object!";
    ParseAiPicTemplates(builtin, result);
  }
  if (callback)
    callback(result.success, result);
}

}  // namespace ai_pic_edit
}  // namespace kevda
