// Test hosts run the models on a runtime of their own.
#pragma once

#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv {

class AppModuleRuntimeSlotTestPeer {
 public:
  static void Set(AppModuleRuntime* runtime) {
    AppModuleRuntimeSlot::Set(runtime);
  }
};

// Makes CurrentAppModuleRuntime answer `runtime` (not owned; it must
// outlive its use) until called again with null.
inline void SetAppModuleRuntimeForTest(AppModuleRuntime* runtime) {
  AppModuleRuntimeSlotTestPeer::Set(runtime);
}

}  // namespace tv
