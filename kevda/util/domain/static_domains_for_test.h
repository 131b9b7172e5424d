// Tests of the static domains start from none.
#pragma once

#include "kevda/util/domain/static_domains.h"

namespace kevda::utils::domain {

class StaticDomainsTestPeer {
 public:
  // Forgets every domain, scheme and path.
  static void Reset(StaticDomainsInterceptorImpl& interceptor) {
    interceptor.ForgetAll();
  }
};

}  // namespace kevda::utils::domain
