/*
 * Collects what the process can still tell about itself and prints it to standard error as tagged
 * lines. write_exit_report asks the library for a fixed list of data strings, then reads the names
 * of the remaining threads from /proc, and closes with an end line that shows the report is
 * complete.
 */
#include "startup/exit_report.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge/kevda_functions.h"

namespace tavelin::startup {

std::vector<std::string> read_back_data_strings() {
  static constexpr const char* kKeys[] = {
      "dkey_root_data_dir",    "dkey_temp_dir",   "dkey_app_version",
      "dkey_app_full_version", "dkey_channel_id", "dkey_os_type",
      "dkey_webview_version",  "dkey_env",        "cgi-env",
  };
  std::vector<std::string> lines;
  for (const char* key : kKeys) {
    ShellResult<std::string> value = bridge::get_data_string(key);
    if (value.ok())
      lines.push_back(std::string(key) + "=" + value.value());
  }
  return lines;
}

std::vector<std::string> other_thread_names() {
  // The entries of /proc/self/task are named by kernel thread id, so the caller's id is turned
  // into text to compare with them.
  const std::string self = std::to_string(syscall(SYS_gettid));
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self)
      continue;
    // A thread may end between the listing and this read; its name then comes back empty and is
    // reported as "<unnamed>".
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name.empty() ? "<unnamed>" : name);
  }
  return names;
}

void write_exit_report() {
  for (const std::string& line : read_back_data_strings())
    std::fprintf(stderr, "[exit report] data string %s\n", line.c_str());
  for (const std::string& name : other_thread_names())
    std::fprintf(stderr, "[exit report] thread %s\n", name.c_str());
  std::fprintf(stderr, "[exit report] end\n");
  std::fflush(stderr);
}

}  // namespace tavelin::startup
