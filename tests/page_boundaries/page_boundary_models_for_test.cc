// Stand-in models for the page-boundary window test, bound in place of the
// library's own ahead of its built-in bindings (the library's code and
// exported functions come with this library). Their answers wait until the
// page that asked is gone, as a slow service's would:
//   kChat, DeleteConversation (async)   held until SetIsTemporaryMode(true)
//                                       answers every held call with
//                                       {success: true, message: "late"}
//   kCommon and kFavorite, each on its own:
//     any async method                  held until method 51 answers every
//                                       held call with {"late": <arguments>}
//     method 50                         fires event args.event once with
//                                       {"late": true}
//     method 11                         {"enable": true}
//     any other method                  true, nothing written
// (the binding asks kCommon whether the library is enabled; the pages of
// the main window are granted kFavorite whole)
// Everything else is the library's own (kChatInput among it).
#include <memory>
#include <utility>
#include <vector>

#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"

namespace {

using kevda::Variant;

// kChat as the library makes it, with a conversation service that takes
// its time to delete.
class SlowChat : public tv::Chat::ChatBizModelImpl {
 protected:
  void OnInvokeAsyncCallDeleteConversation(
      kevda::AsyncCall<DeleteConversationArgs, DeleteConversationResult&&> call)
      override {
    held_.push_back(std::move(call));
  }
  SetIsTemporaryModeResult OnInvokeCallSetIsTemporaryMode(
      SetIsTemporaryModeArgs&& args) override {
    if (args.is_temporary_mode) {
      auto held = std::move(held_);
      held_.clear();
      for (auto& call : held) {
        DeleteConversationResult result;
        result.success = true;
        result.message = "late";
        if (call.callback)
          std::exchange(call.callback, nullptr)(std::move(result));
      }
    }
    return ChatBizModelImpl::OnInvokeCallSetIsTemporaryMode(std::move(args));
  }

 private:
  // Only kevda's main looper reaches the model.
  std::vector<
      kevda::AsyncCall<DeleteConversationArgs, DeleteConversationResult&&>>
      held_;
};

class SlowCommon : public kevda::BaseModel {
 public:
  bool OnCall(int action, const Variant* args, Variant* result) override {
    if (action == 50 && args) {
      base::variant::VariantMap map;
      map.emplace_back("late", Variant(true));
      Variant payload(std::move(map));
      FireEvent(static_cast<unsigned>(args->GetInteger("event")), &payload);
      return true;
    }
    if (action == 51) {
      auto held = std::move(held_);
      held_.clear();
      for (auto& [callback, asked] : held) {
        base::variant::VariantMap map;
        map.emplace_back("late", asked);
        callback(Variant(std::move(map)));
      }
    }
    // The binding asks whether the library is enabled.
    if (action == 11 && result) {
      base::variant::VariantMap map;
      map.emplace_back("enable", Variant(true));
      *result = Variant(std::move(map));
    }
    return true;
  }

 protected:
  bool OnAsyncCall(int,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken>) override {
    held_.emplace_back(std::move(callback), args ? *args : Variant());
    return true;
  }

 private:
  std::vector<std::pair<ResultCallback, Variant>> held_;
};

struct Host {
  tv::ModelBindings bindings;
  tv::AppModuleRuntime runtime{&bindings};
};

__attribute__((constructor)) void InstallPageBoundaryModels() {
  static Host* host = new Host();  // lives until the process ends
  host->bindings.BindTypeModel(tv::RegisterTypeModel<SlowChat>());
  for (const char* name : {"kCommon", "kFavorite"}) {
    host->bindings.BindBizModel({name, [name] {
                                   auto made = std::make_shared<SlowCommon>();
                                   made->SetType(name);
                                   return std::shared_ptr<kevda::Model>(made);
                                 }});
  }
  tv::RegisterBuiltinModels(host->bindings);
  tv::SetAppModuleRuntimeForTest(&host->runtime);
}

}  // namespace
