// "kZkv": named key-value stores kept in files, for the shell and the pages.
// Method 1 opens a store by path (inside the data root only) and answers its
// handle; methods 2 to 11 read and write typed values by handle and key;
// method 12 closes the store. A call without the shell's native mark may
// come from a page: it opens and uses only the pages' stores (the web stores
// and Global/WebStores/), never the shell's or the library's own. A
// stateless adapter over the key-value store service; no asynchronous method.
#pragma once

#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

class ZkvBizModel : public FixedAsyncBizModel<FixedAsyncAnswer::kRefused> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
};

}  // namespace tv
