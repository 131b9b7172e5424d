// Tests only: a started runtime whose main looper runs on a thread of its
// own, as in production, a user signed in, XDG folders in a temporary
// directory and a recording sink for quality events; `file_` is that user's
// chat database file. The database operation lives on the main looper: the
// cases call it through OnMain and read what its completions recorded once
// RunUntil saw them done there.
#pragma once

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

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
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/util/database/database_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::test {

class ChatDatabaseRuntimeTest : public ::testing::Test {
 protected:
  using LooperThread = base::threading::LooperThread;

  ChatDatabaseRuntimeTest() : log_(/*start=*/false) {}

  void SetUp() override {
    // Given back after the case: the cases after it must not write into
    // this folder once it is gone (they would make it again).
    data_home_.emplace("XDG_DATA_HOME", log_.temp().Path("data"));
    runtime_dir_.emplace("XDG_RUNTIME_DIR", log_.temp().Path("run"));
    loopers_.emplace(/*manual_clock=*/false, "kevda");
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = env_util::DefaultAppDirectory();
    startup.temp_directory = env_util::DefaultTempDirectory();
    Runtime::StartupRuntime(startup);
    OnMain([] { QueryService(0, 3); });
    // Signed in as the shell does it, from a thread of its own.
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "u1";
    info["token"] = "t-u1";
    PlatformLoginSucceeded(info);
    ASSERT_TRUE(
        RunUntil([] { return GetCurrentUserDatabaseDirPath().has_value(); }));
    OnMain([&] {
      file_ = *GetCurrentUserDatabaseDirPath() + "chat_message.db";
      op_ = ConversationDBOperation::GetInstance();
    });
  }

  void TearDown() override {
    if (op_)
      OnMain([&] { op_->UnInitDatabaseManager(); });
    RunMain();
    PlatformLogout();
    RunMain();
    // The services end (OnUnInit) while the singletons they hold are still
    // there; the singletons go after, as at the process's exit.
    Runtime::ShutdownRuntime();
    RunMain();
    base::DestroyScopeSingletons();
    loopers_.reset();
  }

  // Runs `task` on the main looper and returns once it ran.
  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(base::threading::test::RunOnMainLooper(std::move(task)));
  }
  // Lets the main looper run what is due (nothing without one).
  static void RunMain() {
    if (auto main = LooperThread::MainLooper())
      base::threading::test::RunLooperUntilIdle(main);
  }
  // Waits until `done`, asked on the main looper where the completions
  // write, holds; false after 20 seconds.
  static bool RunUntil(const std::function<bool()>& done) {
    return base::threading::test::WaitUntil(
        [&] {
          bool holds = false;
          return base::threading::test::RunOnMainLooper(
                     [&] { holds = done(); }) &&
                 holds;
        },
        20000);
  }
  std::string Tool(const std::string& sql) {
    return database::test::RunSqliteTool(file_, sql);
  }

  LogCaptureForTest log_;
  // After log_: given back before its folder goes.
  std::optional<::util::ScopedEnvForTest> data_home_;
  std::optional<::util::ScopedEnvForTest> runtime_dir_;
  database::test::EventSink sink_;
  std::optional<base::threading::test::LooperEnvironment> loopers_;
  ConversationDBOperation* op_ = nullptr;
  std::string file_;
};

}  // namespace kevda::test
