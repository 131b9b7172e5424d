// Tests of the API service start with no remembered 401 reply.
#pragma once

#include "kevda/cgi/cgi_service_impl.h"

namespace kevda {

class CGIServiceTestPeer {
 public:
  // No account's 401 replies are remembered.
  static void Forget401Account() { CGIServiceImpl::Forget401Account(); }
};

}  // namespace kevda
