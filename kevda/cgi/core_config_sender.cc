#include "kevda/cgi/core_config_sender.h"

#include <memory>
#include <utility>

#include "base/cancellation_token.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/cgi/http_request.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::cgi {

namespace {

// The requests of the core configuration; main looper only. Never destroyed:
// a reply that comes at the very end finds it still there.
HttpRequestScope& Scope() {
  static auto* scope =
      new std::shared_ptr<HttpRequestScope>(MakeHttpRequestScope());
  return **scope;
}

void Send(const CoreConfigRequest& request, CoreConfigReplyCallback on_reply) {
  if (request.cancel_token && request.cancel_token->IsCancelled()) {
    KLOG(6) << "core config request cancelled before it was sent";
    return;
  }
  const std::string url = MakeCgiCommonUrlPath(request.url_path);
  auto built = HttpRequestBuilder()
                   .SetUrl(url)
                   .SetMethod(Method::kGet)
                   .SetNeedAuth(request.need_auth)
                   .Build();
  Scope().SendRequest(
      std::move(built),
      [on_reply = std::move(on_reply)](const HttpResponse& response) {
        on_reply(response.status_code, response.code, response.data);
      },
      request.cancel_token);
}

}  // namespace

void SendCoreConfigRequest(const CoreConfigRequest& request,
                           CoreConfigReplyCallback on_reply) {
  // Always posted, also from the main looper: requests start at sign-in,
  // inside the account notification, whose lock must not be held while the
  // service registry's is taken.
  auto main = base::threading::LooperThread::MainLooper();
  if (!main) {
    KLOG(3) << "no main looper, core config request not sent";
    return;
  }
  main->PostTask(FROM_HERE,
                 [request, on_reply = std::move(on_reply)]() mutable {
                   Send(request, std::move(on_reply));
                 });
}

}  // namespace kevda::cgi
