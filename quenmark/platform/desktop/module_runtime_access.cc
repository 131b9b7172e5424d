/*
 * Finds models by name through the current runtime: the one placed in the atomic slot, else the
 * process-wide one. A lookup goes from runtime to provider to model and ends with null at the
 * first that is missing.
 */
#include "quenmark/platform/desktop/module_runtime_access.h"

#include <atomic>

#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/type_model.h"

namespace tv {

namespace {

std::atomic<AppModuleRuntime*> g_runtime_given{nullptr};

}  // namespace

AppModuleRuntime* CurrentAppModuleRuntime() {
  if (AppModuleRuntime* runtime =
          g_runtime_given.load(std::memory_order_acquire))
    return runtime;
  return GetAppModuleRuntime();
}

// The release store pairs with the acquire load in CurrentAppModuleRuntime, so a thread that sees
// the pointer also sees the setup done before this call.
void AppModuleRuntimeSlot::Set(AppModuleRuntime* runtime) {
  g_runtime_given.store(runtime, std::memory_order_release);
}

kevda::ModelProvider* BizModelProvider() {
  AppModuleRuntime* runtime = CurrentAppModuleRuntime();
  return runtime ? runtime->GetBizModelProvider() : nullptr;
}

kevda::BaseModel* BizModelOf(std::string_view name) {
  kevda::ModelProvider* provider = BizModelProvider();
  if (!provider)
    return nullptr;
  // The cast keeps null as null and turns a model of the other kind into null as well.
  return dynamic_cast<kevda::BaseModel*>(provider->ModelOf(name));
}

kevda::TypeModel* TypeModelOf(std::string_view name) {
  AppModuleRuntime* runtime = CurrentAppModuleRuntime();
  kevda::ModelProvider* provider =
      runtime ? runtime->GetTypeModelProvider() : nullptr;
  if (!provider)
    return nullptr;
  return dynamic_cast<kevda::TypeModel*>(provider->ModelOf(name));
}

}  // namespace tv
