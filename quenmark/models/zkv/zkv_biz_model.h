// "kZkv": named key-value stores kept in files, for the shell and the pages.
// Method 1 opens a store by path (inside the data root only) and answers its
// handle; methods 2 to 11 read and write typed values by handle and key;
// method 12 closes the store. A call without the shell's native mark may
// come from a page: it opens and uses only the pages' stores (the web stores
// and Global/WebStores/), never the shell's or the library's own. A
// stateless adapter over the key-value store service; no asynchronous method
// (the base refuses one).
#pragma once

#include "quenmark/generated/biz_models/zkv_biz_model_base.h"

namespace tv {

class ZkvBizModel : public biz_dispatch::ZkvBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnCreateZkv(Service* service,
                   const CreateZkvArgs& args,
                   Variant* result) override;
  bool OnSetString(Service* service,
                   const SetStringArgs& args,
                   Variant* result) override;
  bool OnGetString(Service* service,
                   const GetStringArgs& args,
                   Variant* result) override;
  bool OnSetInt64(Service* service,
                  const SetInt64Args& args,
                  Variant* result) override;
  bool OnGetInt64(Service* service,
                  const GetInt64Args& args,
                  Variant* result) override;
  bool OnSetDouble(Service* service,
                   const SetDoubleArgs& args,
                   Variant* result) override;
  bool OnGetDouble(Service* service,
                   const GetDoubleArgs& args,
                   Variant* result) override;
  bool OnSetBool(Service* service,
                 const SetBoolArgs& args,
                 Variant* result) override;
  bool OnGetBool(Service* service,
                 const GetBoolArgs& args,
                 Variant* result) override;
  bool OnHas(Service* service, const HasArgs& args, Variant* result) override;
  bool OnRemove(Service* service,
                const RemoveArgs& args,
                Variant* result) override;
  bool OnDestroyZkv(Service* service,
                    const DestroyZkvArgs& args,
                    Variant* result) override;
};

}  // namespace tv
