// Tests only: a started runtime (main looper on its own thread, temporary
// folders) and the quality events it reports. The cases run their work on
// the main looper with base::threading::test::RunOnMainLooper and
// OnMainLooper.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/common/common_config.h"

namespace kevda::test {

struct QualityEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

class PerformanceTest : public ::testing::Test {
 protected:
  PerformanceTest() : log_(/*start=*/false) {}

  void SetUp() override {
    {
      std::lock_guard lock(Mutex());
      Journal().clear();
    }
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(Mutex());
          Journal().push_back({code, std::move(params)});
        };
    StartRuntimeForTest(log_);
    ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
      Config::Instance()->SetStringConfig("dkey_package_type", package_type_);
    }));
  }

  void TearDown() override {
    Runtime::ShutdownRuntime();
    // The singletons go with the case, as at the process's exit: the shared
    // key-value store holds gates (the disk walk's count) that one case sets
    // and the next must not find.
    base::DestroyScopeSingletons();
    MutableRuntimeHooks().report_event = nullptr;
  }

  static std::vector<QualityEvent> EventsOf(const std::string& code) {
    std::lock_guard lock(Mutex());
    std::vector<QualityEvent> found;
    for (const QualityEvent& event : Journal()) {
      if (event.code == code)
        found.push_back(event);
    }
    return found;
  }
  static void ClearEvents() {
    std::lock_guard lock(Mutex());
    Journal().clear();
  }

  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<QualityEvent>& Journal() {
    static std::vector<QualityEvent> events;
    return events;
  }

  LogCaptureForTest log_;
  std::string package_type_ = "dev_release";
};

}  // namespace kevda::test
