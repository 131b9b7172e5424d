// Tests only: the device-identity library's variants installed into folders
// of their own, the trace of the entry points they were called through, the
// quality events reported, and a started runtime whose main looper runs on
// its own thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding.h"
#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding_peer_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::test {

struct LorvidEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

class LorvidTestBase : public ::testing::Test {
 protected:
  LorvidTestBase()
      : log_(/*start=*/false),
        data_home_("XDG_DATA_HOME", log_.temp().Path("data")),
        trace_("LORVID_TRACE_FILE", log_.temp().Path("trace.txt")) {
    std::filesystem::create_directories(log_.temp().Path("data"));
    LorvidLibraryTestPeer::Reset();
    LorvidLibraryTestPeer::ResetUSKeyPreparation();
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(EventsMutex());
          Events().push_back({code, std::move(params)});
        };
  }
  ~LorvidTestBase() override {
    Runtime::ShutdownRuntime();
    MutableRuntimeHooks().report_event = nullptr;
    LorvidLibraryTestPeer::SetDllDir(std::string());
    LorvidLibraryTestPeer::Reset();
  }

  // With the data root in the temporary folder, so that the global database
  // directory (where the identity cache lives) is there.
  void StartRuntime() {
    StartRuntimeForTest(log_);
    Config::Instance()->SetStringConfig("dkey_root_data_dir",
                                        log_.temp().Path("root") + "/");
  }

  // `variant` copied as liblorvid.so into a folder of its own with `mode`;
  // an empty name gives an empty folder. Returns the folder.
  std::string Install(const std::string& variant, int mode = 0755) {
    const std::string folder =
        log_.temp().Path("lib_" + std::to_string(++installs_));
    std::filesystem::create_directories(folder);
    if (!variant.empty()) {
      const std::string target = folder + "/liblorvid.so";
      std::filesystem::copy_file(std::string(TAVELIN_BINARY_DIR) +
                                     "/bin/liblorvid_test_" + variant + ".so",
                                 target);
      ::chmod(target.c_str(), static_cast<mode_t>(mode));
    }
    return folder;
  }
  // Installs the variant and makes it the folder the binding loads from.
  void UseVariant(const std::string& variant, int mode = 0755) {
    LorvidLibraryTestPeer::SetDllDir(Install(variant, mode));
  }

  // The entry points called so far, in order.
  std::vector<std::string> Trace() const {
    std::vector<std::string> calls;
    std::ifstream in(log_.temp().Path("trace.txt"));
    for (std::string line; std::getline(in, line);)
      calls.push_back(line);
    return calls;
  }
  size_t TraceCount(const std::string& name) const {
    size_t count = 0;
    for (const std::string& call : Trace())
      count += call == name;
    return count;
  }

  static std::vector<LorvidEvent> EventsOf(const std::string& code) {
    std::lock_guard lock(EventsMutex());
    std::vector<LorvidEvent> found;
    for (const auto& event : Events()) {
      if (event.code == code)
        found.push_back(event);
    }
    return found;
  }

  // Lets the main looper run everything that is due.
  void DrainMain() {
    base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }
  static bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    return base::threading::test::WaitUntil(done, ms);
  }

  LogCaptureForTest log_;

 private:
  static std::mutex& EventsMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<LorvidEvent>& Events() {
    static std::vector<LorvidEvent> events;
    return events;
  }

  util::ScopedEnvForTest data_home_;
  util::ScopedEnvForTest trace_;
  int installs_ = 0;
};

}  // namespace kevda::test
