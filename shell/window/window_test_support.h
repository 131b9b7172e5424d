// Shared by the windows manager's tests. The library binds once per
// process, so each case runs in a child process of its own
// (RunInChildProcess) with: the shell log recorded, a private XDG tree, an
// application on the test's X server whose "halvenor" scheme serves the
// shell's own content package (every answer recorded), the stand-in library
// bound (every model call recorded), the
// common store open, the handle slots filled and an application state.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appstate/app_state.h"
#include "bridge/bridge_test_support.h"
#include "bridge/kevda_functions.h"
#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "content/content_loader.h"
#include "content/web_db.h"
#include "util/app_handle.h"
#include "util/core_test_support.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"
#include "window/windows_manager.h"

namespace tavelin::window::testing {

inline const ::testing::Environment* const kWindowTestDisplay =
    webshell::testing::AddDisplayEnvironment();

constexpr char kStandInRows[] =
    "kCommon,kBlurWindow,kAnalytics,kSignpost,kWindowState,kUploadLog,kZkv";

class ShellHarness {
 public:
  ShellHarness() {
    record_ = tree_.root() + "/calls.txt";
    setenv("SHELL_MODELS_FOR_TEST_ROWS", kStandInRows, 1);
    setenv("SHELL_MODELS_FOR_TEST_RECORD", record_.c_str(), 1);
    StartApp();
    ShellResult<void> bound =
        bridge::bind_kevda(tree_.Inputs(SHELL_MODELS_LIBRARY_FILE));
    EXPECT_TRUE(bound.ok()) << bound.error().Display();
    ShellResult<void> common = content::init_common_db();
    EXPECT_TRUE(common.ok()) << common.error().Display();
    FillSlots();
  }
  ~ShellHarness() {
    StopApp();
    bridge::shutdown_kevda();
    bridge::attach_main_thread_app(nullptr);
  }
  ShellHarness(const ShellHarness&) = delete;
  ShellHarness& operator=(const ShellHarness&) = delete;

  // A second run of the shell in the same process: a new application and
  // state over the same bound library and stores.
  void Restart() {
    StopApp();
    StartApp();
    FillSlots();
  }

  webshell::App& app() { return *app_; }
  appstate::AppState& state() { return *state_; }
  const tavelin::testing::LogLines& log() const { return log_; }
  const std::string& root() const { return tree_.root(); }

  // "<model> <method> <arguments>" per call the stand-ins received.
  std::vector<std::string> Calls() const {
    return bridge::testing::RecordedCalls(record_);
  }
  std::vector<std::string> CallsWith(const std::string& part) const {
    return bridge::testing::RecordedCallsWith(record_, part);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The status the package answered each request with, in answer order.
  struct Answer {
    std::string uri;
    int status;
  };
  std::vector<Answer> Answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // The requests the package did not answer with 200.
  std::vector<std::string> NotServed() const {
    std::vector<std::string> missing;
    for (const Answer& answer : Answers()) {
      if (answer.status != 200)
        missing.push_back(answer.uri + " " + std::to_string(answer.status));
    }
    return missing;
  }
  // Whether a request for `page` (a path of the package, without query)
  // has been answered; its status, or 0 when there was none yet.
  int AnswerFor(const std::string& page) const {
    const std::string address = content::content_page_url(page);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Answer& answer : answers_) {
      if (answer.uri == address || answer.uri.rfind(address + "?", 0) == 0)
        return answer.status;
    }
    return 0;
  }

  // Runs the main loop until what was posted before now has run.
  void Drain() {
    bool reached = false;
    ASSERT_TRUE(app_->PostToMainThread(FROM_HERE, [&] { reached = true; }));
    ASSERT_TRUE(webshell::testing::RunMainLoopUntil([&] { return reached; }));
  }

 private:
  void StartApp() {
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.windows";
    options.exit_on_last_window_closed = false;
    app_ = webshell::App::Create(options, &error);
    EXPECT_TRUE(app_) << error;
    bridge::attach_main_thread_app(app_.get());
    app_->RegisterUriScheme(
        content::kContentScheme,
        [this, serve = content::make_content_protocol_handler(package_)](
            const webshell::SchemeRequest& request,
            webshell::SchemeResponder responder) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request.uri);
          }
          webshell::SchemeResponder recording(
              [this, uri = request.uri, responder = std::move(responder)](
                  webshell::SchemeResponse response) mutable {
                {
                  std::lock_guard<std::mutex> lock(mutex_);
                  answers_.push_back({uri, response.status});
                }
                responder.Respond(std::move(response));
              });
          serve(request, std::move(recording));
        });
  }

  static content::ContentPackageHolder OpenPackage() {
    content::LoadOptions options;
    options.installed = {TAVELIN_CONTENT_PACKAGE_DIR};
    auto holder = std::make_shared<content::LockedContent>();
    holder->loader = content::load_content_package(std::nullopt, options);
    return holder;
  }

  void FillSlots() {
    util::set_emit_app_handle(app_.get());
    util::set_util_app_handle(app_.get());
    util::set_web_db_app_handle(app_.get());
    state_ = std::make_unique<appstate::AppState>(user_info::UserInfo{});
  }

  void StopApp() {
    window::testing::reset_windows_manager();
    util::testing::clear_app_handle_slots();
    // The state first: it stops a cursor-event thread that posts to the
    // application.
    state_.reset();
    app_.reset();
  }

  tavelin::testing::LogLines log_;  // first: the binding keeps this sink
  bridge::testing::PrivateTree tree_;
  std::string record_;
  std::unique_ptr<webshell::App> app_;
  std::unique_ptr<appstate::AppState> state_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<Answer> answers_;
  const content::ContentPackageHolder package_ = OpenPackage();
};

}  // namespace tavelin::window::testing
