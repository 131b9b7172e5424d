#include "path/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/core_test_support.h"

namespace tavelin::path {
namespace {

using tavelin::testing::LogLines;
using tavelin::testing::PrivateXdgTree;

std::string ExecutableFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

TEST(AppDirTest, EveryKindResolvesBelowItsXdgBase) {
  PrivateXdgTree tree;
  {
    std::ofstream dirs(tree.Env("XDG_CONFIG_HOME") + "/user-dirs.dirs");
    dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  }
  const std::string root = tree.Env("XDG_DATA_HOME") + "/com.halvenor.tavelin";
  const std::string exe = ExecutableFolder();
  const struct {
    AppDirKind kind;
    const char* user;
    std::string expected;
  } cases[] = {
      {AppDirKind::kDownloads, "", tree.Env("HOME") + "/Fetched"},
      {AppDirKind::kProgramDir, "", exe},
      {AppDirKind::kVersionDir, "", exe + "/2.33.1.612"},
      {AppDirKind::kAppRoot, "", root},
      {AppDirKind::kGlobal, "", root + "/Global"},
      {AppDirKind::kGlobalPackages, "", root + "/Global/Packages"},
      {AppDirKind::kGlobalAssets, "", root + "/Global/Assets"},
      {AppDirKind::kGlobalDatabase, "", root + "/Global/Database"},
      {AppDirKind::kGlobalLogs, "", root + "/Global/Logs"},
      {AppDirKind::kGlobalCaches, "", root + "/Global/Caches"},
      {AppDirKind::kGlobalPreferences, "", root + "/Global/Preferences"},
      {AppDirKind::kUsers, "", root + "/Users"},
      {AppDirKind::kUser, "", root + "/Users"},
      {AppDirKind::kUser, "42", root + "/Users/42"},
      {AppDirKind::kUserDatabase, "", root + "/Users/Database"},
      {AppDirKind::kUserDatabase, "42", root + "/Users/42/Database"},
      {AppDirKind::kTemp, "",
       tree.Env("XDG_RUNTIME_DIR") + "/com.halvenor.tavelin"},
  };
  for (const auto& c : cases) {
    ShellResult<std::string> dir = resolve_app_dir(c.kind, c.user);
    ASSERT_TRUE(dir) << static_cast<int>(c.kind) << " " << dir.error();
    EXPECT_EQ(dir.value(), c.expected) << static_cast<int>(c.kind);
  }
  // Only the private temporary folder is made, for the user alone.
  struct stat st;
  ASSERT_EQ(
      ::stat((tree.Env("XDG_RUNTIME_DIR") + "/com.halvenor.tavelin").c_str(),
             &st),
      0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(AppDirTest, MissingBasesAndHostileUserIdsAreErrors) {
  PrivateXdgTree tree;
  // No download folder configured, no runtime directory owned by us.
  EXPECT_EQ(resolve_app_dir(AppDirKind::kDownloads).error(),
            ShellError::UnknownPath());
  for (const char* id : {"..", ".", "a/b", "../../etc"}) {
    EXPECT_EQ(resolve_app_dir(AppDirKind::kUserDatabase, id).error(),
              ShellError::InvalidParamWithNameValue("user_id", id))
        << id;
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(resolve_app_dir(AppDirKind::kGlobalDatabase).error(),
            ShellError::UnknownPath());
}

TEST(AppDirTest, ProgramFoldersLogEachResolution) {
  LogLines lines;
  const std::string exe = ExecutableFolder();
  ASSERT_TRUE(resolve_app_dir(AppDirKind::kProgramDir));
  ASSERT_TRUE(resolve_app_dir(AppDirKind::kProgramDir));
  ShellResult<std::string> locales = resources_dir("locales");
  ASSERT_TRUE(locales);
  EXPECT_EQ(locales.value(), exe + "/locales");
  EXPECT_EQ(lines.With("resources_dir:"),
            (std::vector<std::string>{"3 resources_dir:" + exe,
                                      "3 resources_dir:" + exe,
                                      "3 resources_dir:" + exe + "/locales"}));
}

TEST(AppDirTest, VersionDirectoryBecomesTheCurrentDirectoryWhenItExists) {
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path versioned =
      std::filesystem::path(ExecutableFolder()) / "2.33.1.612";
  // The build lays it out beside the programs, as an installation does:
  // the crash agent's library lives there. It is left in place, as other
  // test programs load that library while this one runs.
  ASSERT_TRUE(std::filesystem::is_directory(versioned));
  set_version_dll_directory();
  EXPECT_EQ(std::filesystem::current_path(), versioned);
  std::filesystem::current_path(before);
}

TEST(LoginPolicyFileTest, TheMachineFileIsTheFirstThatExists) {
  PrivateXdgTree tree;
  const std::string root = tree.Env("HOME");
  const std::string first = root + "/etc-a";
  const std::string second = root + "/etc-b";
  std::filesystem::create_directories(second + "/tavelin/policies");
  std::ofstream(second + "/tavelin/policies/login.json") << "{}";
  const struct {
    std::string dirs;
    std::string expected;
  } cases[] = {
      {"relative:" + first + ":" + second,
       second + "/tavelin/policies/login.json"},
      {first, first + "/tavelin/policies/login.json"},
      {"", "/etc/xdg/tavelin/policies/login.json"},
      {"only/relative", "/etc/xdg/tavelin/policies/login.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs);
    setenv("XDG_CONFIG_DIRS", c.dirs.c_str(), 1);
    ShellResult<std::string> file =
        login_policy_file(LoginPolicyScope::kMachine);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value(), c.expected);
  }
  unsetenv("XDG_CONFIG_DIRS");

  ShellResult<std::string> user = login_policy_file(LoginPolicyScope::kUser);
  ASSERT_TRUE(user);
  EXPECT_EQ(user.value(),
            tree.Env("XDG_CONFIG_HOME") + "/tavelin/policies/login.json");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  user = login_policy_file(LoginPolicyScope::kUser);
  ASSERT_TRUE(user);
  EXPECT_EQ(user.value(), root + "/.config/tavelin/policies/login.json");
}

}  // namespace
}  // namespace tavelin::path
