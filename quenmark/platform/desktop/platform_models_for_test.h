// Tests only: kevda's main looper on a thread of its own (as in production),
// a module runtime of the test's own bindings put in place of the
// process-wide one, and a C-callback recorder with its descriptor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"

namespace tv::test {

// The process's main looper alone, on its own thread, for the life of the
// object; the test's own thread plays the host.
class ScopedMainLooper {
 public:
  ScopedMainLooper() {
    base::threading::LooperThread::InitializeLoopers(
        "qm-test", {true, false, false, false, false, false, 1});
  }
  ~ScopedMainLooper() { base::threading::LooperThread::UnInitializeLoopers(); }
  ScopedMainLooper(const ScopedMainLooper&) = delete;
  ScopedMainLooper& operator=(const ScopedMainLooper&) = delete;

  // Waits until every task posted to the main looper so far has run.
  static bool Drain() {
    return base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }
};

// Binds nothing itself: the test binds, then calls Init. Init and UnInit run
// on the main looper when there is one, as the runtime requires.
class ScopedTestRuntime {
 public:
  ScopedTestRuntime() { SetAppModuleRuntimeForTest(&runtime_); }
  ~ScopedTestRuntime() {
    UnInit();
    SetAppModuleRuntimeForTest(nullptr);
  }
  void Init(const std::string& res_dir) {
    RunOnMainLooperAndWait(FROM_HERE, [&] { runtime_.Init(res_dir); });
  }
  void UnInit() {
    RunOnMainLooperAndWait(FROM_HERE, [&] { runtime_.UnInit(); });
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
