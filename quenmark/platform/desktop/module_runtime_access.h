// Models by name over the process-wide application module runtime: business
// models (BizModelOf) and typed models (TypeModelOf). Every lookup answers
// null outside the runtime's Init..UnInit window, for a name the runtime does
// not know, and for a name whose model is of the other kind; none logs.
#pragma once

#include <string_view>

#include "quenmark/module_runtime/app_module_runtime.h"

namespace kevda {
class BaseModel;
class ModelProvider;
class TypeModel;
}  // namespace kevda

namespace tv {

// The runtime the lookups and the exported model and view-model functions
// use: the process-wide one unless a test put another in its place.
AppModuleRuntime* CurrentAppModuleRuntime();

// The runtime CurrentAppModuleRuntime answers in place of the process-wide
// one; only the test hosts' peer (module_runtime_access_for_test.h) puts
// one there.
class AppModuleRuntimeSlot {
 private:
  friend class AppModuleRuntimeSlotTestPeer;
  // Not owned: it must outlive its use; null gives the process's back.
  static void Set(AppModuleRuntime* runtime);
};

// The runtime's business-model provider; null until Init and after UnInit.
kevda::ModelProvider* BizModelProvider();

kevda::BaseModel* BizModelOf(std::string_view name);
kevda::TypeModel* TypeModelOf(std::string_view name);

// A lookup through a model's own type.
template <typename T>
struct ModelLookup {
  T* model = nullptr;
  bool present = false;
};

// The typed model registered under `name` as a T; not present when there is
// none or it is not a T.
template <typename T>
ModelLookup<T> TypeModelOf(std::string_view name) {
  T* model = dynamic_cast<T*>(TypeModelOf(name));
  return {model, model != nullptr};
}

}  // namespace tv
