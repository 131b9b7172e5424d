// "kCache": the pages start the application's cache clean-up and learn when
// it has finished. Asynchronous calls only; answers are {"suc", "code"}.
#pragma once

#include "quenmark/generated/biz_models/cache_biz_model_base.h"

namespace tv {

class CacheBizModel : public biz_dispatch::CacheBase {
 public:
  void Init() override;
  void UnInit() override;
  // Every synchronous number is refused, with a line saying why.
  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnClearCache(Service* service, AsyncReply reply, Token token) override;
};

}  // namespace tv
