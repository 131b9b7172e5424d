// Tests only: runs the process logger into a fresh directory and reads back
// what it wrote.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log/dwelp_format.h"
#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/runtime.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::test {

// Every line the logger wrote into `dir`, in the order written: a run that
// crosses the hour writes a second file, and the hourly names sort by time
// where the directory's order need not.
inline std::string ReadLogText(const std::string& dir) {
  base::log::Flush();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) {
    base::log::dwelp::ReadFile(file.string(), nullptr,
                               [&](std::string_view t) { text += t; });
  }
  return text;
}

class LogCaptureForTest {
 public:
  // With `start`, the logger is started here; otherwise the caller starts it
  // (e.g. through Runtime::PrepareRuntime with dir()).
  explicit LogCaptureForTest(bool start = true) {
    dir_ = temp_.Path("logs");
    std::filesystem::create_directories(dir_);
    base::log::UnInitializeLogger();
    // Lines printed while no logger ran belong to no case, and would land
    // here.
    base::log::internal::DropWaitingLinesForTesting();
    if (start) {
      base::log::SetLogLevel(7);
      base::log::SetLogPrintf(false);
      base::log::SetLogDir(dir_);
      base::log::InitializeLogger();
    }
  }
  // The folders of a start-up stay recorded after its runtime ended, and
  // each getter makes its folder again: with no runtime left they are
  // forgotten, so that nothing later (another case, the exit handlers)
  // makes them again once this capture's folder is gone. A runtime still
  // running (one for a whole suite) keeps its own.
  ~LogCaptureForTest() {
    base::log::UnInitializeLogger();
    if (Runtime::StartupConfig().app_directory.empty())
      InitEnvironmentDirs("", "");
  }

  const std::string& dir() const { return dir_; }
  const util::file::TempDirForTest& temp() const { return temp_; }

  // Everything written so far, over all files of the directory.
  std::string Text() const { return ReadLogText(dir_); }

  size_t Count(const std::string& needle) const {
    std::string text = Text();
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      ++count;
    }
    return count;
  }

 private:
  util::file::TempDirForTest temp_;
  std::string dir_;
};

}  // namespace kevda::test
