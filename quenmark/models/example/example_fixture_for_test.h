// Tests only: the example models on the real kevda runtime (data in a fresh
// folder, kevda's main looper on its own thread), the module runtime with
// the example models bound and the built string table as its resources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/callback.h"
#include "base/threading/looper_test_util.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/example/example_biz_model_impl.h"
#include "quenmark/models/example/example_models_registration.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Example::test {

inline void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// Waits (bounded) until `done` holds, checking on kevda's main looper.
inline bool WaitOnMain(std::function<bool()> done, int ms = 10000) {
  return base::threading::test::WaitUntil(
      [&] {
        bool yes = false;
        OnMain([&] { yes = done(); });
        return yes;
      },
      ms);
}

class ExampleRuntimeTest : public ::testing::Test {
 protected:
  ExampleRuntimeTest() {
    RegisterExampleModels(runtime_.bindings());
    runtime_.Init(QUENMARK_RESOURCES_DIR);
  }

  // The model, made on its first lookup. Its waits and its timer run on the
  // loopers' clock: a case that moves time by hand installs its
  // ManualClock before the first lookup, so the timer ticks on it too.
  ExampleBizModelImpl* Model() {
    ExampleBizModelImpl* model = nullptr;
    OnMain([&] {
      model = dynamic_cast<ExampleBizModelImpl*>(
          TypeModelOf(ExampleBizModelStub::kTypeModelName));
    });
    EXPECT_NE(model, nullptr);
    return model;
  }

  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
};

}  // namespace tv::Example::test
