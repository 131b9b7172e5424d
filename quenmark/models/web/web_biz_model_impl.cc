#include "quenmark/models/web/web_biz_model_impl.h"

#include <memory>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/web/web_biz_service.h"

#define WEB_BIZ_MODEL_LOG(level)                                             \
  if (::base::log::GetLogLevel() < (level)) {                                \
  } else                                                                     \
    __logwriter((level), "quenmark/models/web/web_biz_model_impl", __LINE__, \
                __func__, ::base::log::PrintLog, 1024)

namespace tv::Web {
namespace {

using ComplianceCall =
    kevda::AsyncCall<WebBizModelStub::CheckUrlComplianceArgs,
                     WebBizModelStub::CheckUrlComplianceResult&&>;

void Answer(ComplianceCall& call, bool is_safe) {
  WebBizModelStub::CheckUrlComplianceResult result;
  result.is_safe = is_safe;
  // A service that answers twice reaches the caller once.
  if (call.callback)
    std::exchange(call.callback, nullptr)(std::move(result));
}

}  // namespace

WebBizModelImpl::WebBizModelImpl() = default;
WebBizModelImpl::~WebBizModelImpl() = default;

WebBizModelStub::IsTrustedDomainResult
WebBizModelImpl::OnInvokeCallIsTrustedDomain(IsTrustedDomainArgs&& args) {
  IsTrustedDomainResult result;
  if (kevda::WebBizService* service = kevda::QueryWebBizService())
    result.is_trusted = service->IsTrustedDomain(args.url);
  return result;
}

void WebBizModelImpl::OnInvokeAsyncCallCheckUrlCompliance(
    kevda::AsyncCall<CheckUrlComplianceArgs, CheckUrlComplianceResult&&> call) {
  if (call.args.url_str.empty() || call.args.trace_id.empty() ||
      call.args.check_path.empty()) {
    return Answer(call, true);
  }
  kevda::WebBizService* service = kevda::QueryWebBizService();
  if (!service) {
    WEB_BIZ_MODEL_LOG(1) << "service is nullptr";
    return Answer(call, true);
  }
  auto held = std::make_shared<ComplianceCall>(std::move(call));
  const CheckUrlComplianceArgs& args = held->args;
  service->CheckUrlCompliance(
      args.url_str, args.trace_id, args.agent_id, args.check_path,
      [held](bool done, bool safe) { Answer(*held, !done || safe); });
}

}  // namespace tv::Web
