// "kLorvid": the device identity of the device-identity service as event 1
// ({"lorvid16", "lorvid36"}, once during Init and at every change) and the
// USKey information as asynchronous method 1.
#pragma once

#include "quenmark/generated/biz_models/lorvid_biz_model_base.h"

namespace tv {

class LorvidBizModel : public biz_dispatch::LorvidBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnReserved1(Variant* result) override;
  bool OnReserved2(Variant* result) override;
  bool OnGetUSKeyInfo(Service* service, AsyncReply reply, Token token) override;
};

}  // namespace tv
