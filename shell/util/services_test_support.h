// Shared by the shell services' tests: one child process's set-up with the
// stand-in library (tests/shell) bound, an application whose main thread is
// the test's, and the common store open. Every case that binds runs in a
// child process of its own (RunInChildProcess). Tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.h"
#include "bridge/kevda_functions.h"
#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "content/web_db.h"
#include "util/core_test_support.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"

namespace tavelin::testing {

inline const ::testing::Environment* const kServicesTestDisplay =
    webshell::testing::AddDisplayEnvironment();

class ServicesChild {
 public:
  struct Options {
    // Stand-in rows (tests/shell/shell_models_for_test.cc).
    const char* rows = "kCommon,kBlurWindow,kAnalytics,kUploadLog,kZkv";
    bool open_common_store = true;
    std::string identifier = "com.example.services";
  };
  ServicesChild() : ServicesChild(Options()) {}
  explicit ServicesChild(const Options& options) {
    LogLines keep_lines_here;
    record_ = tree_.root() + "/calls.txt";
    setenv("SHELL_MODELS_FOR_TEST_ROWS", options.rows, 1);
    setenv("SHELL_MODELS_FOR_TEST_RECORD", record_.c_str(), 1);
    std::string error;
    webshell::AppOptions app_options;
    app_options.identifier = options.identifier;
    app_ = webshell::App::Create(app_options, &error);
    EXPECT_TRUE(app_) << error;
    bridge::attach_main_thread_app(app_.get());
    bound_ = bridge::bind_kevda(tree_.Inputs(SHELL_MODELS_LIBRARY_FILE));
    EXPECT_TRUE(bound_.ok()) << bound_.error().Display();
    if (options.open_common_store) {
      ShellResult<void> opened = content::init_common_db();
      EXPECT_TRUE(opened.ok()) << opened.error().Display();
    }
  }
  ~ServicesChild() {
    bridge::shutdown_kevda();
    bridge::attach_main_thread_app(nullptr);
    app_.reset();
  }
  ServicesChild(const ServicesChild&) = delete;
  ServicesChild& operator=(const ServicesChild&) = delete;

  webshell::App& app() { return *app_; }
  const bridge::testing::PrivateTree& tree() const { return tree_; }

  // The stand-ins' calls, "<model> <method> <arguments>" each.
  std::vector<std::string> Calls() const {
    return bridge::testing::RecordedCalls(record_);
  }
  std::vector<std::string> CallsWith(const std::string& part) const {
    return bridge::testing::RecordedCallsWith(record_, part);
  }
  // Waits on the main loop until a call holding `part` was recorded.
  bool WaitForCall(const std::string& part) {
    return webshell::testing::RunMainLoopUntil(
        [&] { return !CallsWith(part).empty(); });
  }
  // Runs the main loop until what was posted to it before now has run.
  void Drain() {
    bool reached = false;
    ASSERT_TRUE(app_->PostToMainThread(FROM_HERE, [&] { reached = true; }));
    ASSERT_TRUE(webshell::testing::RunMainLoopUntil([&] { return reached; }));
  }

 private:
  bridge::testing::PrivateTree tree_;
  std::string record_;
  std::unique_ptr<webshell::App> app_;
  ShellResult<void> bound_;
};

}  // namespace tavelin::testing
