// A process that ends with the runtime still started: the host quits without
// its stop, or crashes out through exit(). The exit handlers then tear down
// the scope singletons and the statics while the services live on; nothing
// on that path may read what is already gone, nor make a service or
// singleton anew (which would read the start-up's folders and create
// folders of its own).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

constexpr char kChildRootVariable[] = "KEVDA_EXIT_CHILD_ROOT";

// The child of the test below: starts the runtime in the folders under the
// root it is given, the way the library's start does, and exits without
// stopping it. Does nothing when run as an ordinary test.
TEST(RuntimeExitChild, ExitsWithTheRuntimeStarted) {
  const char* root = getenv(kChildRootVariable);
  if (!root)
    return;  // an ordinary run: only the exit test's child starts it
  const std::string base(root);
  RuntimePrepareConfig prepare;
  prepare.log_level = 7;
  prepare.log_dir = base + "/log";
  Runtime::PrepareRuntime(prepare);
  RuntimeStartupConfig startup;
  startup.app_directory = base + "/app";
  startup.temp_directory = base + "/tmp";
  Runtime::StartupRuntime(startup);
  // What the shell's start-up reads at once: the configuration service,
  // which the anycast listener of the static domains follows.
  ASSERT_NE(QueryNetworkConfigReader(), nullptr);
  std::exit(0);
}

// Every entry below `dir`, relative to it.
std::vector<std::string> EntriesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    entries.push_back(
        std::filesystem::relative(entry.path(), dir).generic_string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(RuntimeExitTest, ExitWithoutStopReadsNothingFreedAndMakesNoFolders) {
  util::file::TempDirForTest temp;
  const std::filesystem::path root(temp.Path("root"));
  // The child's working folder: it must stay as it was.
  const std::filesystem::path work(temp.Path("work"));
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(work);
  std::ofstream(work / "kept.txt") << "kept";
  const std::string report = temp.Path("child.err");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(work.c_str()) != 0)
      _exit(126);
    const int err = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0 || dup2(err, STDOUT_FILENO) < 0)
      _exit(126);
    setenv(kChildRootVariable, root.c_str(), 1);
    // The child runs the one case its filter names, whatever shard, output
    // file or repeat the test runner gave this process: inherited, a shard
    // that lacks the case would run nothing and pass, and the child would
    // write over this process's report.
    for (const char* variable :
         {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE",
          "GTEST_OUTPUT", "GTEST_REPEAT", "GTEST_FILTER", "GTEST_SHUFFLE",
          "GTEST_RANDOM_SEED", "GTEST_BREAK_ON_FAILURE", "GTEST_FAIL_FAST"})
      unsetenv(variable);
    execl("/proc/self/exe", "kevda_tests",
          "--gtest_filter=RuntimeExitChild.ExitsWithTheRuntimeStarted",
          nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::stringstream errors;
  errors << std::ifstream(report).rdbuf();
  // The child ran the case (a runner's shard or filter could have left it
  // nothing to run, which passes as well).
  EXPECT_NE(errors.str().find(
                "[ RUN      ] RuntimeExitChild.ExitsWithTheRuntimeStarted"),
            std::string::npos)
      << errors.str();
  // Under the sanitizer a read of freed memory ends the child with its
  // report; without it the freed path may still make folders.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n"
      << errors.str();
  EXPECT_EQ(errors.str().find("AddressSanitizer"), std::string::npos)
      << errors.str();
  EXPECT_EQ(EntriesUnder(work), std::vector<std::string>{"kept.txt"});
}

}  // namespace
}  // namespace kevda
