// The library stack started through its exports in a private folder tree
// (HOME, the XDG folders, the data and temporary folders), as the shell
// starts it; stopped when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "quenmark/include/quenmark_exports.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "util/file/temp_dir_for_test.h"

namespace bench {

class PrivateStack {
 public:
  PrivateStack() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const std::string path = dir_.Path(name);
      std::filesystem::create_directories(path);
      setenv(name, path.c_str(), 1);
    }
    SetDataString("dkey_root_data_dir", dir_.Path("data").c_str());
    SetDataString("dkey_temp_dir", dir_.Path("tmp").c_str());
    InitKevda([](const char*, uint32_t) {});
  }
  ~PrivateStack() { UnInitKevda(); }
  PrivateStack(const PrivateStack&) = delete;
  PrivateStack& operator=(const PrivateStack&) = delete;

  // Below the tree: "data" is the library's data folder.
  std::string Path(const std::string& name) const { return dir_.Path(name); }

 private:
  util::file::TempDirForTest dir_;
};

}  // namespace bench
