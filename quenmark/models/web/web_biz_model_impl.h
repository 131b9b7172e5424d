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
  // Compliant only when the service checked the address and found it safe:
  // an empty argument, a missing service and a failed check all answer
  // false, so that no unchecked address passes as compliant.
  void OnInvokeAsyncCallCheckUrlCompliance(
      kevda::AsyncCall<CheckUrlComplianceArgs, CheckUrlComplianceResult&&> call)
      override;
};

}  // namespace tv::Web
