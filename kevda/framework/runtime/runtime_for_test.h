// Tests only: prepares and starts the runtime with its log, application and
// temporary folders inside a log capture's temporary directory.
#pragma once

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"

namespace kevda::test {

inline void StartRuntimeForTest(LogCaptureForTest& log) {
  RuntimePrepareConfig prepare;
  prepare.log_level = 7;
  prepare.log_dir = log.dir();
  Runtime::PrepareRuntime(prepare);
  RuntimeStartupConfig startup;
  startup.app_directory = log.temp().Path("app");
  startup.temp_directory = log.temp().Path("tmp");
  Runtime::StartupRuntime(startup);
}

}  // namespace kevda::test
