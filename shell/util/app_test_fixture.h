// An application on an X server of the test process's own, with windows
// opened on blank pages, whose handle the test puts into the handle slots;
// the slots are emptied again before the application goes. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/app_handle.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"

namespace tavelin::testing {

inline const ::testing::Environment* const kShellTestDisplay =
    webshell::testing::AddDisplayEnvironment();

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.shellcore";
    app_ = webshell::App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
  }
  void TearDown() override {
    util::testing::clear_app_handle_slots();
    app_.reset();
  }

  std::shared_ptr<webshell::Window> OpenWindow(const std::string& label) {
    std::string error;
    webshell::WindowOptions options;
    options.title = label;
    options.size = {200, 150};
    auto window = app_->CreateWindow(label, options, &error);
    EXPECT_TRUE(window) << error;
    return window;
  }

  void FillSlots() {
    util::set_emit_app_handle(app_.get());
    util::set_util_app_handle(app_.get());
    util::set_web_db_app_handle(app_.get());
  }

  // Runs the main loop until what was posted to it before now has run.
  void Drain() {
    bool reached = false;
    ASSERT_TRUE(app_->PostToMainThread(FROM_HERE, [&] { reached = true; }));
    ASSERT_TRUE(webshell::testing::RunMainLoopUntil([&] { return reached; }));
  }

  std::unique_ptr<webshell::App> app_;
};

}  // namespace tavelin::testing
