#include "update_tasks/version_tidy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/core_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace tavelin::update_tasks {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Versions(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root + "/versions")) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.')
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The versions a start keeps: itself, the one before it, and a newer one it
// was started in place of (a user going back); the rest go, and the log
// says which.
TEST(VersionTidyTest, AStartKeepsItselfThePreviousAndNewerVersions) {
  ::util::file::TempDirForTest dir;
  const std::string root = dir.Path("opt");
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "2.0.0", "3.0.0"})
    fs::create_directories(root + "/versions/" + v + "/bin");
  fs::create_symlink("versions/3.0.0", root + "/current");
  testing::LogLines log;

  // 2.0.0 runs (3.0.0 was just switched to, or the user went back).
  const app_update::TidyResult tidy =
      tidy_installed_versions(root + "/versions/2.0.0/bin/tavelin");
  EXPECT_TRUE(tidy.failed.empty());
  EXPECT_EQ(Versions(root),
            (std::vector<std::string>{"1.2.0", "2.0.0", "3.0.0"}));
  EXPECT_EQ(log.With("removed the older version").size(), 2u);
  EXPECT_EQ(log.With("removed the older version 1.0.0").size(), 1u);

  // A second start of the same version has nothing left to remove.
  EXPECT_TRUE(tidy_installed_versions(root + "/versions/2.0.0/bin/tavelin")
                  .removed.empty());
}

// A build tree or a system package is no installation of ours: nothing in
// its neighbourhood is touched.
TEST(VersionTidyTest, OutsideAnInstallationNothingIsTouched) {
  ::util::file::TempDirForTest dir;
  const std::string root = dir.Path("opt");
  for (const char* v : {"1.0.0", "1.1.0", "2.0.0"})
    fs::create_directories(root + "/versions/" + v + "/bin");
  // No "current" link: not an updatable layout.
  const app_update::TidyResult tidy =
      tidy_installed_versions(root + "/versions/2.0.0/bin/tavelin");
  EXPECT_TRUE(tidy.removed.empty());
  EXPECT_EQ(Versions(root),
            (std::vector<std::string>{"1.0.0", "1.1.0", "2.0.0"}));
}

}  // namespace
}  // namespace tavelin::update_tasks
