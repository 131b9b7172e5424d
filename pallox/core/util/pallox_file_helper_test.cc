#include "pallox/core/util/pallox_file_helper.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pallox/core/pallox_test_support.h"
#include "util/file/temp_dir_for_test.h"

namespace {

namespace fs = std::filesystem;
using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::ScopedCenter;

class FileHelperTest : public ::testing::Test {
 protected:
  util::file::TempDirForTest dir_;
  LineSink sink_;
  ScopedCenter center_{MakeParam(dir_.path())};
};

TEST_F(FileHelperTest, EmptyPathsAnswerFalseSilently) {
  EXPECT_FALSE(PalloxFileHelper::removeFileAtPath(""));
  EXPECT_FALSE(PalloxFileHelper::removeFolder(""));
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(FileHelperTest, MissingPathsAreLogged) {
  const std::string missing = dir_.Path("gone");
  EXPECT_FALSE(PalloxFileHelper::removeFileAtPath(missing));
  EXPECT_EQ(sink_.CountLine("[Error]", "PalloxFileHelper::removeFileAtPath",
                            "File or directory does not exist: " + missing),
            1u);
  EXPECT_FALSE(PalloxFileHelper::removeFolder(missing));
  EXPECT_EQ(sink_.Count("Error: Folder does not exist: " + missing), 1u);
  EXPECT_EQ(PalloxFileHelper::fileModificationTime(missing), 0);
}

TEST_F(FileHelperTest, AFolderTreeGoesWithoutFileLines) {
  dir_.Write("tree/a.txt", "a");
  dir_.Write("tree/sub/b.txt", "b");
  EXPECT_TRUE(PalloxFileHelper::removeFileAtPath(dir_.Path("tree")));
  EXPECT_FALSE(fs::exists(dir_.Path("tree")));
  EXPECT_EQ(sink_.Count("delete file:"), 0u);

  const std::string file = dir_.Write("plain.txt", "x");
  EXPECT_TRUE(PalloxFileHelper::removeFileAtPath(file));
  EXPECT_EQ(sink_.CountLine("[Info]", "PalloxFileHelper::removeFileAtPath",
                            "delete file:" + file),
            1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileHelperTest, RemoveFolderTakesAPlainFileAndALinkAsALink) {
  const std::string file = dir_.Write("plain.txt", "x");
  EXPECT_TRUE(PalloxFileHelper::removeFolder(file));
  EXPECT_FALSE(fs::exists(file));

  const std::string outside = dir_.Path("outside");
  dir_.Write("outside/keep.txt", "keep");
  fs::create_directory_symlink(outside, dir_.Path("link"));
  EXPECT_TRUE(PalloxFileHelper::removeFileAtPath(dir_.Path("link")));
  EXPECT_FALSE(fs::is_symlink(dir_.Path("link")));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

  fs::create_directory_symlink(outside, dir_.Path("link2"));
  EXPECT_TRUE(PalloxFileHelper::removeFolder(dir_.Path("link2")));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

// A file the system refuses to delete (also to root): the Info line, then
// the Error line with errno and its text; the file stays.
TEST_F(FileHelperTest, AFileThatCannotGoIsLoggedWithItsErrno) {
  const std::string file = "/proc/self/status";
  EXPECT_FALSE(PalloxFileHelper::removeFileAtPath(file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(sink_.Count("delete file:" + file), 1u);
  std::string failure;
  for (const auto& line : sink_.Lines()) {
    if (line.find("delete file fail:") != std::string::npos) {
      failure = line;
    }
  }
  const std::string head = "delete file fail:" + file + ", error code: ";
  const size_t at = failure.find(head);
  ASSERT_NE(at, std::string::npos) << failure;
  const int code = std::atoi(failure.c_str() + at + head.size());
  EXPECT_NE(code, 0);
  EXPECT_NE(failure.find(", error msg: " + std::string(std::strerror(code))),
            std::string::npos)
      << failure;
}

TEST_F(FileHelperTest, EnsureDirectoryMakesMissingParents) {
  const std::string file = dir_.Path("one/two/f.txt");
  EXPECT_TRUE(PalloxFileHelper::ensureDirectoryExist(file, false));
  EXPECT_TRUE(fs::is_directory(dir_.Path("one/two")));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(PalloxFileHelper::ensureDirectoryExist(file, false));
  EXPECT_TRUE(sink_.Lines().empty());

  EXPECT_FALSE(PalloxFileHelper::ensureDirectoryExist("", true));
  EXPECT_EQ(sink_.CountLine("[Error]", "PalloxFileHelper::ensureDirectoryExist",
                            "Error : 无法创建目录  - "),
            1u);
  const std::string plain = dir_.Write("plain", "x");
  EXPECT_FALSE(PalloxFileHelper::createFolder(plain));
  EXPECT_FALSE(PalloxFileHelper::ensureDirectoryExist("bare", false));
}

TEST_F(FileHelperTest, ContentsAreNamesOnly) {
  dir_.Write("list/f.txt", "x");
  fs::create_directories(dir_.Path("list/sub"));
  auto names = PalloxFileHelper::contentsOfDirectory(dir_.Path("list"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub"}));
  EXPECT_THROW(PalloxFileHelper::contentsOfDirectory(dir_.Path("none")),
               fs::filesystem_error);
}

TEST_F(FileHelperTest, ModificationTimeIsTheFiles) {
  const std::string file = dir_.Write("t.txt", "x");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(PalloxFileHelper::fileModificationTime(file), info.st_mtime);
}

// HOME is read once: a later change is not seen.
TEST(FileHelperHomeTest, HomeIsReadOnce) {
  const std::string first = PalloxFileHelper::homeDirectory();
  const char* env = std::getenv("HOME");
  EXPECT_EQ(first, env ? env : "");
  const std::string saved = env ? env : "";
  ::setenv("HOME", "/changed/home", 1);
  EXPECT_EQ(PalloxFileHelper::homeDirectory(), first);
  if (env) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
