// "kOpenUrl": method 1 hands {"url"} to the system's default handler, outside
// the application's windows. Only addresses the system opener accepts
// (absolute http, https and mailto) answer true.
#pragma once

#include "kevda/framework/mvvm/model.h"

namespace tv {

class OpenUrlBizModel : public kevda::BaseModel {
 public:
  using Variant = kevda::Variant;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;
  // The base's: logged as not implemented, false. The shell never calls it
  // asynchronously, and a true that never answers would strand a caller.
};

}  // namespace tv
