// Tests only: a module runtime of the test's own bindings put in place of the
// process-wide one, and a C-callback recorder with its descriptor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "quenmark/src/include/quenmark_exports.h"
#include "quenmark/src/module_runtime/app_module_runtime.h"
#include "quenmark/src/module_runtime/model_registry.h"
#include "quenmark/src/platform/Desktop/module_runtime_access.h"

namespace tv::test {

// Binds nothing itself: the test binds, then calls Init.
class ScopedTestRuntime {
 public:
  ScopedTestRuntime() { SetAppModuleRuntimeForTest(&runtime_); }
  ~ScopedTestRuntime() {
    runtime_.UnInit();
    SetAppModuleRuntimeForTest(nullptr);
  }
  ModelBindings& bindings() { return bindings_; }
  AppModuleRuntime& runtime() { return runtime_; }

 private:
  ModelBindings bindings_;
  AppModuleRuntime runtime_{&bindings_};
};

// What a host's callback saw, and how often its descriptor was released.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> texts;
  std::atomic<int> releases{0};

  static void OnText(const char* json, void* ctx) {
    auto* self = static_cast<Recorder*>(ctx);
    std::lock_guard<std::mutex> guard(self->lock);
    self->texts.push_back(json);
  }
  static void OnRelease(void* ctx) { ++static_cast<Recorder*>(ctx)->releases; }

  ArcDescriptor* Descriptor() {
    return KEVDACreateArcDescriptor(this, &Recorder::OnRelease);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(lock);
    return texts;
  }
};

}  // namespace tv::test
