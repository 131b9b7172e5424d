// Shared by the bridge's tests. The binding happens once per process, so
// every case that binds runs in a child process of its own
// (RunInChildProcess), inside a private folder tree that HOME and the XDG
// variables point at: the library's single-instance guard, its data and its
// logs stay there.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bridge/kevda_functions.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"

namespace tavelin::bridge::testing {

class PrivateTree {
 public:
  // In a death test's child the tree goes where its parent removes it: the
  // child ends with _Exit, past this destructor.
  PrivateTree() : root_(::util::file::MakeTempDirForTest("shell_bridge_")) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      std::string folder = root_ + "/" + name;
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      variables_.push_back(
          std::make_unique<::util::ScopedEnvForTest>(name, folder));
    }
  }
  // The variables are given back first: what runs after the tree is gone
  // must not write into it (it would make it again).
  ~PrivateTree() {
    variables_.clear();
    if (!root_.empty())
      ::util::file::RemoveTreeForTest(root_);
    ::util::file::RemoveChildFoldersForTest();
  }
  PrivateTree(const PrivateTree&) = delete;
  PrivateTree& operator=(const PrivateTree&) = delete;

  const std::string& root() const { return root_; }

  KevdaBindInputs Inputs(const std::string& library) const {
    KevdaBindInputs inputs;
    inputs.library_path = library;
    inputs.root_data_dir = root_ + "/data";
    inputs.temp_dir = root_ + "/tmp";
    inputs.app_publish_channel = "publish-channel";
    inputs.channel_id = "channel-7";
    inputs.vorn_branch = "main";
    inputs.vorn_job_id = "job-1";
    inputs.vorn_build_id = "build-2";
    inputs.vorn_repo_commit = "0123456789abcdef";
    inputs.app_version = "2.1.0";
    inputs.app_full_version = "2.1.0.7";
    inputs.app_short_version = "2.1";
    inputs.baseline = "baseline-3";
    inputs.package_type = "deb";
    inputs.login_policy_machine_file =
        root_ + "/etc/tavelin/policies/login.json";
    inputs.login_policy_user_file =
        root_ + "/config/tavelin/policies/login.json";
    inputs.second_instance_callback = [](const char*, uint32_t) {};
    return inputs;
  }

  // The text of every log file of the library under the tree, as the log
  // reader prints it.
  std::string ReadLogs() const {
    std::string text;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.path().extension() != ".dwelp")
        continue;
      const std::string out = root_ + "/reader_out.txt";
      const std::string command = std::string(DWELP_READER_FILE) + " '" +
                                  entry.path().string() + "' >'" + out +
                                  "' 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      std::ifstream file(out);
      std::stringstream read;
      read << file.rdbuf();
      text += read.str();
    }
    return text;
  }

 private:
  std::string root_;
  std::vector<std::unique_ptr<::util::ScopedEnvForTest>> variables_;
};

// The lines of `text` that contain `needle`.
inline std::vector<std::string> LinesWith(const std::string& text,
                                          const std::string& needle) {
  std::vector<std::string> found;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// What the stand-in models recorded at `path`, "<model> <method>
// <arguments>" per call.
inline std::vector<std::string> RecordedCalls(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line))
    lines.push_back(line);
  return lines;
}

// The recorded calls that contain `part`.
inline std::vector<std::string> RecordedCallsWith(const std::string& path,
                                                  const std::string& part) {
  std::vector<std::string> found;
  for (std::string& line : RecordedCalls(path)) {
    if (line.find(part) != std::string::npos)
      found.push_back(std::move(line));
  }
  return found;
}

// Runs `body` in a child process made by GoogleTest (the "threadsafe" death
// test style re-runs the calling test there, up to this call) and expects it
// to pass. The child's failures are collected and written to its standard
// error, which the parent shows (the child reports nothing else).
inline void RunInChildProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends with _Exit, past the race detector's exit code: make its
  // first report end the child instead.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  std::string tsan_options = tsan ? tsan : "";
  if (tsan_options.find("halt_on_error") == std::string::npos) {
    tsan_options += " halt_on_error=1";
    setenv("TSAN_OPTIONS", tsan_options.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::
                  INTERCEPT_ALL_THREADS,
              &results);
          body();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& result =
              results.GetTestPartResult(i);
          if (!result.failed())
            continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n",
                       result.file_name() ? result.file_name() : "?",
                       result.line_number(), result.message());
        }
        std::fflush(stdout);
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace tavelin::bridge::testing
