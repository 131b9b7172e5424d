// Tests only: a started kevda runtime whose main looper runs on its own
// thread, as in the application; XDG folders in a temporary directory, a user
// signed in (or not) and a recording sink for quality events. Manager calls
// are made on the main looper with OnMain; their callbacks are awaited from
// the test's thread.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/database/database_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::test {

// One callback's answer, set on the main looper and read on the test's.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  bool success = false;
  base::variant::Variant data;

  void Set(bool ok, const base::variant::Variant& value) {
    std::lock_guard lock(mutex);
    ++calls;
    success = ok;
    data = value;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return calls > 0; });
  }
};

// Largest regular file under `dir`, in bytes. (The log files are mapped
// and preallocated: a size limit does not reach their writes.)
inline uintmax_t LargestFile(const std::string& dir) {
  uintmax_t largest = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec))
      largest = std::max(largest, e.file_size(ec));
  }
  return largest;
}

// While alive, no file of this process may grow past `bytes`: a write beyond
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uintmax_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

// A sqlite3 tool process that holds the write lock of `file` for six
// seconds, longer than the busy time-out of the database's connection, or
// until Release.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& file) {
    pipe_ = ::popen(("/usr/bin/sqlite3 -batch '" + file +
                     "' 'BEGIN IMMEDIATE;' '.shell echo locked; sleep 6' "
                     "'COMMIT;' 2>&1")
                        .c_str(),
                    "r");
    char line[64] = {};
    held_ = pipe_ && std::fgets(line, sizeof(line), pipe_) &&
            std::string(line) == "locked\n";
  }
  ~WriteLockHolder() { Release(); }
  bool held() const { return held_; }
  // Waits for the tool to end.
  void Release() {
    if (pipe_)
      ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  FILE* pipe_ = nullptr;
  bool held_ = false;
};

class HistoryDatabaseRuntimeTest : public ::testing::Test {
 protected:
  using LooperThread = base::threading::LooperThread;

  HistoryDatabaseRuntimeTest() : log_(/*start=*/false) {}

  void StartRuntime(bool signed_in = true) {
    // Given back after the case: the cases after it must not write into
    // this folder once it is gone (they would make it again).
    data_home_.emplace("XDG_DATA_HOME", log_.temp().Path("data"));
    runtime_dir_.emplace("XDG_RUNTIME_DIR", log_.temp().Path("run"));
    // Loopers another case left would keep their main looper where that case
    // had it, possibly on this thread where nothing runs it.
    LooperThread::UnInitializeLoopers();
    base::threading::LooperOptions options;
    options.create_compute = false;
    LooperThread::InitializeLoopers("kevda", options);
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    // Nobody signed in until the case says so: the account is the
    // process's, and the runtime's services learn of one left signed in as
    // they start.
    PlatformLogout();
    RuntimeStartupConfig startup;
    startup.app_directory = env_util::DefaultAppDirectory();
    startup.temp_directory = env_util::DefaultTempDirectory();
    Runtime::StartupRuntime(startup);
    OnMain([] { QueryService(0, 3); });
    if (!signed_in)
      return;
    OnMain([] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "u1";
      info["token"] = "t-u1";
      PlatformLoginSucceeded(info);
    });
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [] { return GetCurrentUserDatabaseDirPath().has_value(); }, 20000));
    dir_ = *GetCurrentUserDatabaseDirPath();
  }

  void StopRuntime() {
    OnMain([] { PlatformLogout(); });
    // The services first, so that they end (OnUnInit) with the singletons
    // they hold still there; then the singletons, as at the process's exit
    // (the main looper has gone with the runtime).
    Runtime::ShutdownRuntime();
    base::DestroyScopeSingletons();
    LooperThread::UnInitializeLoopers();
  }

  // Runs `task` on the main looper and waits until it has run: the one way
  // the fixtures built on this one and their cases reach it. A main looper
  // that does not run the task within 20 s, or stopped before it, aborts the
  // program rather than hang it or let the case go on without what the task
  // did.
  static void OnMain(const std::function<void()>& task) {
    if (!base::threading::test::RunOnMainLooper(task, 20000)) {
      ADD_FAILURE() << "the main looper stopped before it ran the task";
      std::abort();
    }
  }

  std::string Tool(const std::string& file, const std::string& sql) {
    return database::test::RunSqliteTool(file, sql);
  }

  LogCaptureForTest log_;
  // After log_: given back before its folder goes.
  std::optional<::util::ScopedEnvForTest> data_home_;
  std::optional<::util::ScopedEnvForTest> runtime_dir_;
  database::test::EventSink sink_;
  std::string dir_;
};

}  // namespace kevda::test
