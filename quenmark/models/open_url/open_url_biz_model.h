// "kOpenUrl": method 1 hands {"url"} to the system's default handler, outside
// the application's windows. Only addresses the system opener accepts
// (absolute http, https and mailto) answer true.
#pragma once

#include "quenmark/generated/biz_models/open_url_biz_model_base.h"

namespace tv {

class OpenUrlBizModel : public biz_dispatch::OpenUrlBase {
 public:
  void Init() override;
  void UnInit() override;
  // No asynchronous method: the base's answer, logged as not implemented and
  // false. The shell never calls it asynchronously, and a true that never
  // answers would strand a caller.

 protected:
  bool OnOpenUrl(const OpenUrlArgs& args, Variant* result) override;
};

}  // namespace tv
