// Shared by the shell foundation's tests: the shell log's lines (the sink is
// installed once per process and kept), and a private XDG tree.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "log/shell_log.h"
#include "util/file/temp_dir_for_test.h"
#include "util/thread_name.h"

namespace tavelin::testing {

class LogLines {
 public:
  // Starts recording (installs the process's sink on first use) and forgets
  // what was recorded before.
  LogLines() {
    static const bool installed = [] {
      log::install_log_sink(
          [](uint16_t level, std::optional<std::string_view> file,
             std::optional<uint32_t>, std::optional<std::string_view> message) {
            std::lock_guard<std::mutex> lock(Mutex());
            Lines().push_back(std::to_string(level) + " " +
                              std::string(message.value_or("")));
            Files().push_back(std::string(file.value_or("")));
            Threads().push_back(util::current_thread_name());
          });
      return true;
    }();
    (void)installed;
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
    Files().clear();
    Threads().clear();
  }
  // "<level> <message>" per line.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& line : All()) {
      if (line.find(part) != std::string::npos)
        out.push_back(line);
    }
    return out;
  }
  // The names of the threads that wrote the lines that contain `part`.
  std::vector<std::string> ThreadsWith(const std::string& part) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (size_t i = 0; i < Lines().size(); ++i) {
      if (Lines()[i].find(part) != std::string::npos)
        out.push_back(Threads()[i]);
    }
    return out;
  }
  // "<source file> <level> <message>" of the lines that contain `part`.
  std::vector<std::string> FromWith(const std::string& part) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (size_t i = 0; i < Lines().size(); ++i) {
      if (Lines()[i].find(part) != std::string::npos)
        out.push_back(Files()[i] + " " + Lines()[i]);
    }
    return out;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  // The source file of each line of Lines(), in the same order.
  static std::vector<std::string>& Files() {
    static std::vector<std::string> files;
    return files;
  }
  // The thread that wrote each line of Lines(), in the same order.
  static std::vector<std::string>& Threads() {
    static std::vector<std::string> threads;
    return threads;
  }
};

// HOME and the XDG variables point into a fresh folder for the object's
// life.
class PrivateXdgTree {
 public:
  // In a death test's child the tree goes where its parent removes it.
  PrivateXdgTree() : root_(::util::file::MakeTempDirForTest("shell_core_")) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* old = getenv(name);
      saved_.push_back(
          {name, old ? std::optional<std::string>(old) : std::nullopt});
      std::string folder = root_ + "/" + name;
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      setenv(name, folder.c_str(), 1);
    }
  }
  ~PrivateXdgTree() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    if (!root_.empty())
      ::util::file::RemoveTreeForTest(root_);
  }
  PrivateXdgTree(const PrivateXdgTree&) = delete;
  PrivateXdgTree& operator=(const PrivateXdgTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Env(const char* name) const { return root_ + "/" + name; }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavelin::testing
