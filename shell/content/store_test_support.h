// The real library bound in a child process (bridge/bridge_test_support.h)
// with its data root at the shell's AppRoot, so that the library's
// key-value stores open the shell's files. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bridge/bridge_test_support.h"
#include "bridge/kevda_functions.h"
#include "bridge/mod.h"
#include "path/path.h"
#include "util/core_test_support.h"

namespace tavelin::testing {

// HOME and XDG_* below `root`, which outlives the object.
inline void PointXdgAt(const std::string& root) {
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const std::string folder = root + "/" + name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    setenv(name, folder.c_str(), 1);
  }
}

// Binds QUENMARK_LIBRARY_FILE with the shell's folders; stops it at the end.
// The shell log's lines stay with LogLines (its sink is in first).
class BoundLibrary {
 public:
  explicit BoundLibrary(const bridge::testing::PrivateTree& tree) {
    LogLines keep_lines_here;
    bridge::KevdaBindInputs inputs = tree.Inputs(QUENMARK_LIBRARY_FILE);
    inputs.root_data_dir =
        path::resolve_app_dir(path::AppDirKind::kAppRoot).value();
    inputs.temp_dir = path::resolve_app_dir(path::AppDirKind::kTemp).value();
    bound_ = bridge::bind_kevda(inputs);
  }
  ~BoundLibrary() { bridge::shutdown_kevda(); }
  BoundLibrary(const BoundLibrary&) = delete;
  BoundLibrary& operator=(const BoundLibrary&) = delete;

  bool ok() const { return bridge::kevda_functions() != nullptr; }

 private:
  ShellResult<void> bound_;
};

}  // namespace tavelin::testing
