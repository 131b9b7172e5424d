// "kLbs": the location service's two answers for the shell and the pages,
// asynchronous only: whether the application may use the position (method 1)
// and one position fix (method 2). Without the service each answers what the
// service answers when it has nothing to tell ({"access_status": 0}, and
// {"lat": 0.0, "lng": 0.0}).
#pragma once

#include "quenmark/generated/biz_models/lbs_biz_model_base.h"

namespace tv {

class LbsBizModel : public biz_dispatch::LbsBase {
 public:
  void Init() override;
  void UnInit() override;
  // Every number is refused, with a line that says why.
  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnQueryLocationAccess(Service* service,
                             AsyncReply reply,
                             Token token) override;
  bool OnGetLocation(Service* service, AsyncReply reply, Token token) override;
};

}  // namespace tv
