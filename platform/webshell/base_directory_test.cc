/*
 * Runs the resolver against a throwaway home directory and an environment cleared of the variables
 * it reads, so the results do not depend on the machine's settings. The fixture saves and clears
 * those variables before each test; a test then sets the ones it needs, and the old values return
 * at the end. The environment belongs to the whole process, so these tests must not run at the
 * same time in one process.
 */
#include "webshell/base_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"

namespace webshell {
namespace {

const std::string kId = "com.example.app";

// Points HOME and the XDG variables at a temporary folder for one test and
// puts them back afterwards.
class BaseDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      // Copied before unsetenv(), since the pointer from getenv() may not outlive a change of the
      // environment. nullopt records a variable that was unset, which TearDown() must tell from an
      // empty one.
      saved_.emplace_back(name,
                          v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    home_ = temp_.path() + "/home";
    util::file::EnsureDirExist(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

  // Every variable a test sets has to be listed here, or its value would stay behind for later
  // tests.
  static constexpr const char* kNames[] = {
      "HOME",           "XDG_DATA_HOME",   "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_BIN_HOME",
      "TMPDIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  util::file::TempDirForTest temp_;
  std::string home_;
};

// The trailing slash of XDG_CONFIG_HOME must vanish from the results, and the relative
// XDG_CACHE_HOME must give way to .cache under the home directory. No user-dirs.dirs exists here,
// so kDesktop shows its default.
TEST_F(BaseDirectoryTest, FoldersFollowTheXdgVariablesAndTheirDefaults) {
  ::setenv("XDG_CONFIG_HOME", (temp_.path() + "/cfg/").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  struct {
    BaseDirectory dir;
    std::string expected;
  } cases[] = {
      {BaseDirectory::kAppData, home_ + "/.local/share/" + kId},
      {BaseDirectory::kAppLocalData, home_ + "/.local/share/" + kId},
      {BaseDirectory::kAppConfig, temp_.path() + "/cfg/" + kId},
      {BaseDirectory::kAppCache, home_ + "/.cache/" + kId},
      {BaseDirectory::kAppLog, home_ + "/.local/share/" + kId + "/logs"},
      {BaseDirectory::kData, home_ + "/.local/share"},
      {BaseDirectory::kConfig, temp_.path() + "/cfg"},
      {BaseDirectory::kHome, home_},
      {BaseDirectory::kDesktop, home_ + "/Desktop"},
      {BaseDirectory::kFont, home_ + "/.local/share/fonts"},
      {BaseDirectory::kExe, home_ + "/.local/bin"},
  };
  for (const auto& c : cases) {
    auto got = ResolveBaseDirectory(c.dir, kId);
    // Stops before an empty optional is dereferenced; the printed number is the enum value that
    // failed.
    ASSERT_TRUE(got) << static_cast<int>(c.dir);
    EXPECT_EQ(*got, c.expected) << static_cast<int>(c.dir);
  }
  // kRuntime has no default, and SetUp() cleared its variable.
  EXPECT_FALSE(ResolveBaseDirectory(BaseDirectory::kRuntime, kId));
  EXPECT_FALSE(ResolveBaseDirectory(BaseDirectory::kAppData, ""));
  EXPECT_FALSE(ResolveBaseDirectory(BaseDirectory::kAppData, "../escape"));
}

TEST_F(BaseDirectoryTest, UserDirectoriesComeFromUserDirsFile) {
  // XDG_CONFIG_HOME is unset here, so the resolver looks for the file under the home directory.
  util::file::EnsureDirExist(home_ + "/.config");
  std::ofstream(home_ + "/.config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
      << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      << "XDG_MUSIC_DIR=\"/srv/music\"\n"
      << "XDG_VIDEOS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(ResolveBaseDirectory(BaseDirectory::kDownload, kId),
            home_ + "/Downloads");
  EXPECT_EQ(ResolveBaseDirectory(BaseDirectory::kAudio, kId), "/srv/music");
  // Switched off (the home folder itself) and unconfigured: nothing.
  EXPECT_FALSE(ResolveBaseDirectory(BaseDirectory::kVideo, kId));
  EXPECT_FALSE(ResolveBaseDirectory(BaseDirectory::kPicture, kId));
}

TEST_F(BaseDirectoryTest, TempIsAPrivateFolderNeverTheSharedOne) {
  std::string runtime = temp_.path() + "/run";
  util::file::EnsureDirExist(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto temp = ResolveBaseDirectory(BaseDirectory::kTemp, kId);
  ASSERT_TRUE(temp);
  EXPECT_EQ(*temp, runtime + "/" + kId);
  struct stat st;
  ASSERT_EQ(::stat(temp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a runtime directory: a folder of our own in the temp directory.
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string shared = temp_.path() + "/shared-tmp";
  util::file::EnsureDirExist(shared);
  ::setenv("TMPDIR", shared.c_str(), 1);
  auto fallback = ResolveBaseDirectory(BaseDirectory::kTemp, kId);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, shared + "/" + kId + "-" + std::to_string(::getuid()));
  EXPECT_NE(*fallback, shared);

  // A folder of that name that is not a plain directory is not taken over.
  util::file::RemoveDir(*fallback);
  // The link leads to a real directory of the same user, so following it would pass the type and
  // owner checks; the refusal depends on looking at the link itself.
  ASSERT_EQ(::symlink(home_.c_str(), fallback->c_str()), 0);
  EXPECT_FALSE(ResolveBaseDirectory(BaseDirectory::kTemp, kId));
}

TEST_F(BaseDirectoryTest, PathVariablesHeadScopePatterns) {
  EXPECT_EQ(ResolvePathVariable("$APPDATA/**", kId),
            home_ + "/.local/share/" + kId + "/**");
  EXPECT_EQ(ResolvePathVariable("$HOME", kId), home_);
  EXPECT_EQ(ResolvePathVariable("/plain/path/*", kId), "/plain/path/*");
  // $LOG and $APP fail in the table lookup, while $RUNTIME is known and fails for lack of a
  // directory.
  EXPECT_FALSE(ResolvePathVariable("$LOG/*", kId));
  EXPECT_FALSE(ResolvePathVariable("$APP/**", kId));
  EXPECT_FALSE(ResolvePathVariable("$RUNTIME/x", kId));  // no runtime dir
  // One name is a prefix of the other, so this fails if the lookup stops comparing whole names.
  EXPECT_EQ(BaseDirectoryFromVariable("$TEMPLATE"), BaseDirectory::kTemplate);
  EXPECT_EQ(BaseDirectoryFromVariable("$TEMP"), BaseDirectory::kTemp);
  EXPECT_FALSE(BaseDirectoryFromVariable("$temp"));
}

}  // namespace
}  // namespace webshell
