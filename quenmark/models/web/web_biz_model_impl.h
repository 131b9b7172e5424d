// kWeb: whether an address belongs to a trusted domain, and whether the
// server judges it compliant, both through the web service. Keeps no state
// and fires no events.
#pragma once

#include "quenmark/generated/web/web_type_models.h"

namespace tv::Web {

class WebBizModelImpl : public WebBizModelStub {
 public:
  WebBizModelImpl();
  ~WebBizModelImpl() override;

 protected:
  IsTrustedDomainResult OnInvokeCallIsTrustedDomain(
      IsTrustedDomainArgs&& args) override;
  // Unsafe only when the server checked the address and judged it so: an
  // address that cannot be checked (an empty argument, no web service, a
  // failed or timed-out check) is answered safe, and the caller decides
  // what to do with a link that was refused.
  void OnInvokeAsyncCallCheckUrlCompliance(
      kevda::AsyncCall<CheckUrlComplianceArgs, CheckUrlComplianceResult&&> call)
      override;
};

}  // namespace tv::Web
