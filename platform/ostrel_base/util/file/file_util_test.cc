/*
 * Checks the path, query, change, read and resource functions against real entries in temporary
 * folders, and then the folder helper itself. Most cases compare a table of inputs with expected
 * results; values such as 77 or 9 are planted beforehand to show that a failing call leaves its
 * output alone. The query cases share a fixture that builds one entry of each kind, while the
 * others create their own TempDirForTest. The last cases need a process to end: one uses a death
 * test, the other starts this same program again, filtered to a single helper case, and reads the
 * folder names it reports through a file.
 */
#include "util/file/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "util/file/app_res.h"
#include "util/file/temp_dir_for_test.h"

// The final case copies these variables, with some left out, into the environment of the program
// it starts.
extern char** environ;

namespace util::file {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a caller for whom that matters has to
// check for it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Built from iterators, so zero bytes survive the conversion.
std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The functions under test run while the table is built; `got` is a std::string so that it owns
// each returned text until the loop compares it.
TEST(FilePathTest, JoinsAndSplitsPathTexts) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {EnsureDirPathWithSlash(""), ""},
      {EnsureDirPathWithSlash("/a"), "/a/"},
      {EnsureDirPathWithSlash("/a/"), "/a/"},
      {MakeFilePath("/a", "b"), "/a/b"},
      {MakeFilePath("/a/", "b"), "/a/b"},
      {MakeFilePath("/a//", "/b"), "/a/b"},
      {MakeFilePath("/", "b"), "/b"},
      {MakeFilePath("", "b"), "b"},
      {MakeFilePath("/a", ""), "/a"},
      {MakeChildDirPath("/a", "b"), "/a/b/"},
      {MakeChildDirPath("/a/", "b/"), "/a/b/"},
      {MakeChildDirPath("", "b"), "b/"},
      {GetParentDir("/a/b/c"), "/a/b"},
      {GetParentDir("/a/b/c/"), "/a/b"},
      {GetParentDir("/a//b"), "/a"},
      {GetParentDir("a/b"), "a"},
      {GetParentDir("/a"), "/"},
      {GetParentDir("/"), "/"},
      {GetParentDir("a"), ""},
      {GetFileExtName("/p/tavelin_1.log"), "log"},
      {GetFileExtName("a/x.Log.ZIP"), "ZIP"},
      {GetFileExtName("a.b/c"), ""},
      {GetFileExtName("noext"), ""},
      {GetFileExtName("file."), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

// One of each kind of entry that the queries must tell apart.
class FileQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no case works on paths without a folder.
    ASSERT_FALSE(dir_.path().empty());
    dir_.Write("file", "12345");
    dir_.Write("empty", "");
    fs::create_directory(dir_.Path("dir"));
    // Both links point to absolute paths, one existing and one not. They separate the queries that
    // follow links from EnumDir, which does not.
    fs::create_symlink(dir_.Path("file"), dir_.Path("link"));
    fs::create_symlink(dir_.Path("missing"), dir_.Path("dangling"));
  }

  // Each case gets a fresh fixture and thus a fresh folder, so a chmod or an extra file in one
  // does not reach another.
  TempDirForTest dir_;
};

TEST_F(FileQueryTest, TellsEntriesApart) {
  const struct {
    const char* name;
    bool exists;
    bool is_dir;
    int64_t length;  // or -errno
  } cases[] = {
      {"file", true, false, 5},
      {"empty", true, false, 0},
      {"dir", true, true, -EISDIR},
      {"link", true, false, 5},
      {"dangling", false, false, -ENOENT},
      {"missing", false, false, -ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Path(c.name);
    EXPECT_EQ(IsFileExist(path), c.exists);
    EXPECT_EQ(IsDirectory(path), c.is_dir);
    EXPECT_EQ(GetFileLength(path), c.length);
    // A planted value: for "dir" it must still be 77 after the failure, for "file" it must have
    // become 5.
    uint64_t length = 77;
    EXPECT_EQ(GetFileLength(path, length), c.length >= 0);
    EXPECT_EQ(length, c.length >= 0 ? static_cast<uint64_t>(c.length) : 77u);
  }
  EXPECT_FALSE(IsFileExist(""));
  EXPECT_LT(GetFileLength(""), 0);
}

TEST_F(FileQueryTest, AccessAndChmod) {
  const std::string path = dir_.Path("file");
  EXPECT_TRUE(AccessFile(path, 0));
  // 6 is 4 + 2, read and write.
  EXPECT_TRUE(AccessFile(path, 6));
  EXPECT_FALSE(AccessFile(dir_.Path("missing"), 0));
  EXPECT_FALSE(AccessFile(path, 8));  // not a mode

  ASSERT_TRUE(ChmodFile(path, 0));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0u);
  if (::geteuid() != 0) {
    EXPECT_FALSE(AccessFile(path, 6));  // root may do anything
  }

  ASSERT_TRUE(ChmodFile(path, 0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(AccessFile(path, 6));
  EXPECT_FALSE(ChmodFile(dir_.Path("missing"), 0600));
}

TEST_F(FileQueryTest, GetFileInformationReportsSizeAndTimes) {
  const std::string path = dir_.Path("file");
  // Taken before the times are set, as the lower bound for the change time. The file itself was
  // created in SetUp, a moment earlier, hence the five seconds of slack in the birth-time check.
  const time_t before = ::time(nullptr);
  // Two distinct past times, so that mixing up access and modification time would show. The change
  // time cannot be set this way; the kernel stamps it during the call.
  const struct timespec times[2] = {{1000000000, 0},
                                    {1200000000, 0}};  // atime, mtime
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  BasicFileInfo info;
  ASSERT_EQ(GetFileInformation(path, info), 0);
  EXPECT_EQ(info.file_size, 5u);
  EXPECT_EQ(info.access_time, 1000000000u);
  EXPECT_EQ(info.modify_time, 1200000000u);
  EXPECT_GE(info.change_time,
            static_cast<uint64_t>(before));  // utimensat changed it
  // The birth time where the file system keeps one, else the modify time.
  EXPECT_TRUE(info.create_time >= static_cast<uint64_t>(before) - 5 ||
              info.create_time == info.modify_time)
      << info.create_time;

  // The 9 survives only if a failing call writes nothing to the struct.
  BasicFileInfo untouched;
  untouched.file_size = 9;
  EXPECT_EQ(GetFileInformation(dir_.Path("missing"), untouched), -ENOENT);
  EXPECT_EQ(untouched.file_size, 9u);
}

TEST_F(FileQueryTest, EnumDirListsOneLevelAndStops) {
  // This entry lies one level down and is absent from `want`, so a walk that descended would fail
  // the comparison.
  dir_.Write("dir/inner", "x");
  std::map<std::string, bool> seen;
  // Collected in a map because the order of the entries is not fixed.
  ASSERT_TRUE(EnumDir(dir_.path(), [&](const std::string& path, bool is_file,
                                       bool&) { seen[path] = is_file; }));
  const std::map<std::string, bool> want = {
      {dir_.Path("file"), true},      {dir_.Path("empty"), true},
      {dir_.Path("dir"), false},      {dir_.Path("link"), false},
      {dir_.Path("dangling"), false},
  };
  EXPECT_EQ(seen, want);

  // The folder holds five entries, so a single visit proves that `stop` took effect. The added
  // slash checks that a path ending in '/' is accepted too.
  int visits = 0;
  EXPECT_TRUE(
      EnumDir(dir_.path() + "/", [&](const std::string&, bool, bool& stop) {
        ++visits;
        stop = true;
      }));
  EXPECT_EQ(visits, 1);
  EXPECT_FALSE(
      EnumDir(dir_.Path("missing"), [](const std::string&, bool, bool&) {}));
  EXPECT_FALSE(
      EnumDir(dir_.Path("file"), [](const std::string&, bool, bool&) {}));
}

TEST(FileChangeTest, EnsureDirExistCreatesParents) {
  TempDirForTest dir;
  // Passed with a trailing '/', the form that MakeChildDirPath produces.
  const std::string nested = dir.Path("a/b/c/");
  EXPECT_TRUE(EnsureDirExist(nested));
  EXPECT_TRUE(IsDirectory(nested));
  EXPECT_TRUE(EnsureDirExist(nested));  // already there
  // A regular file stands where a parent directory would be needed, so creation has to fail.
  dir.Write("plain", "x");
  EXPECT_FALSE(EnsureDirExist(dir.Path("plain/sub")));
  EXPECT_FALSE(EnsureDirExist(""));
}

// Two links lead to "outside", one at the top and one within "tree". Its file must survive both
// the refused removal of the first link and the recursive removal around the second.
TEST(FileChangeTest, RemoveFileAndRemoveDir) {
  TempDirForTest dir;
  const std::string target = dir.Write("tree/target", "keep");
  dir.Write("tree/sub/deep", "x");
  const std::string file = dir.Write("file", "x");
  fs::create_symlink(target, dir.Path("file_link"));
  fs::create_directory(dir.Path("outside"));
  dir.Write("outside/precious", "x");
  fs::create_directory_symlink(dir.Path("outside"), dir.Path("tree/dir_link"));
  fs::create_directory_symlink(dir.Path("outside"), dir.Path("top_dir_link"));

  EXPECT_EQ(RemoveFile(dir.Path("file_link")), 0);
  EXPECT_TRUE(IsFileExist(target));  // the link went, not its target
  EXPECT_EQ(RemoveFile(file), 0);
  EXPECT_FALSE(IsFileExist(file));
  EXPECT_EQ(RemoveFile(file), ENOENT);
  // unlink on Linux refuses a directory with EISDIR, even one that could be emptied.
  EXPECT_EQ(RemoveFile(dir.Path("tree")), EISDIR);

  EXPECT_EQ(RemoveDir(dir.Path("top_dir_link")), ENOTDIR);
  // A regular file is refused as well, which leaves "tree" complete for the recursive removal that
  // follows.
  EXPECT_EQ(RemoveDir(dir.Path("tree/target")), ENOTDIR);
  EXPECT_EQ(RemoveDir(dir.Path("tree")), 0);
  EXPECT_FALSE(IsFileExist(dir.Path("tree")));
  EXPECT_TRUE(IsFileExist(dir.Path("outside/precious")));  // links not followed
  // Removing the same tree again reports ENOENT, so a caller can tell "already gone" from "removed
  // now".
  EXPECT_EQ(RemoveDir(dir.Path("tree")), ENOENT);
  EXPECT_EQ(RemoveDir(""), ENOENT);
}

TEST(FileChangeTest, FileCopyTakesDestinationFirst) {
  TempDirForTest dir;
  // The explicit length of 3 keeps the zero byte and what follows; built from the literal alone,
  // the string would end after "a".
  const std::string src = dir.Write("src", std::string("a\0b", 3));
  // Longer than the source, so bytes left behind by a copy that failed to truncate would show.
  const std::string dst = dir.Write("dst", "old and longer");
  EXPECT_TRUE(FileCopy(dst, src));
  EXPECT_EQ(ReadAll(dst), std::string("a\0b", 3));
  EXPECT_EQ(ReadAll(src), std::string("a\0b", 3));

  // A missing source must not cost the destination its content.
  EXPECT_FALSE(FileCopy(dst, dir.Path("missing")));
  EXPECT_EQ(ReadAll(dst), std::string("a\0b", 3));
  EXPECT_FALSE(FileCopy(dir.Path("no/such/dir/dst"), src));
}

TEST(FileContentTest, ReadFileContentFollowsOffsetAndSize) {
  TempDirForTest dir;
  const std::string path = dir.Write("digits", "0123456789");
  // A size of 0 makes an empty vector and thus asks for everything from the offset on; 10 and 20
  // are at and past the end of the ten bytes. Offset 8 with size 3 finds only two bytes, hence
  // EIO; its `want` is null because part of the buffer may have been overwritten.
  const struct {
    int64_t offset;
    size_t size;  // 0: read to the end
    int result;
    const char* want;
  } cases[] = {
      {0, 0, 0, "0123456789"}, {3, 0, 0, "3456789"}, {10, 0, 0, ""},
      {20, 0, 0, ""},          {2, 3, 0, "234"},     {7, 3, 0, "789"},
      {8, 3, EIO, nullptr},    {-1, 0, EINVAL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> out(c.size, 'x');
    EXPECT_EQ(ReadFileContent(path, c.offset, out), c.result);
    if (c.want) {
      EXPECT_EQ(AsText(out), c.want);  // sized to the rest when it was empty
    } else {
      EXPECT_EQ(out.size(), c.size);  // kept on failure
    }
  }
  // One vector serves all three calls: each fails and leaves it empty, so the next again asks for
  // the whole file.
  std::vector<uint8_t> out;
  EXPECT_EQ(ReadFileContent(dir.Path("missing"), 0, out), ENOENT);
  EXPECT_EQ(ReadFileContent(dir.path(), 0, out), EISDIR);
  // No writer ever opens this FIFO, so a blocking open would wait here forever.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadFileContent(dir.Path("fifo"), 0, out),
            EINVAL);  // and does not hang
}

TEST(FileContentTest, StreamsOverPaths) {
  TempDirForTest dir;
  const std::string path = dir.Write("f", "previous content");
  {
    // The inner scope destroys the stream, which flushes and closes the file before ReadAll looks
    // at it.
    std::ofstream out = CreateOfStream(path, std::ios::binary);
    ASSERT_TRUE(out.is_open());
    out << std::string("a\0b", 3);
  }
  EXPECT_EQ(ReadAll(path), std::string("a\0b", 3));  // started empty
  {
    // Append mode has to keep the three bytes written before, so the file grows to four.
    std::ofstream out = CreateOfStream(path, std::ios::app | std::ios::binary);
    out << "c";
  }
  EXPECT_EQ(ReadAll(path), std::string("a\0bc", 4));

  std::ifstream in = CreateIfStream(path, std::ios::binary);
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            std::string("a\0bc", 4));
  // Failing to open gives a closed stream, not an exception.
  EXPECT_FALSE(CreateIfStream(dir.Path("missing"), std::ios::binary).is_open());
  EXPECT_FALSE(
      CreateOfStream(dir.Path("no/such/dir/f"), std::ios::binary).is_open());
}

// The build embeds util/file/testdata/embedded_sample.bin in the tests under
// this name (platform/ostrel_base/CMakeLists.txt): every byte value, quotes,
// backslashes, '?' runs and digits after a NUL.
constexpr char kEmbeddedName[] = "test/embedded_sample.bin";

TEST(AppResTest, EmbeddedBytesMatchTheirSourceFile) {
  const std::string source =
      ReadAll(TAVELIN_SOURCE_DIR
              "/platform/ostrel_base/util/file/testdata/embedded_sample.bin");
  // ReadAll returns an empty string for a missing file, and comparing against that would hide a
  // wrong path.
  ASSERT_FALSE(source.empty());

  std::span<const uint8_t> bytes;
  // Nothing in this case registers the name: the generated static objects did so while the program
  // was loading.
  ASSERT_TRUE(FindAppRes(kEmbeddedName, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), source);

  uint64_t length = 0;
  EXPECT_EQ(GetAppResFileLength(kEmbeddedName, length), 0);
  EXPECT_EQ(length, source.size());
  std::vector<uint8_t> all;
  EXPECT_EQ(ReadAppResFileContent(kEmbeddedName, 0, all), 0);
  EXPECT_EQ(AsText(all), source);
  std::vector<uint8_t> part(4);
  // The sample must hold at least 258 bytes for this read, 254 + 4.
  EXPECT_EQ(ReadAppResFileContent(kEmbeddedName, 254, part), 0);
  EXPECT_EQ(AsText(part), source.substr(254, 4));
  // Starting at the last byte leaves one byte for a buffer of four, so the copy from memory
  // answers EIO just as a read from disk would.
  EXPECT_EQ(ReadAppResFileContent(
                kEmbeddedName, static_cast<int64_t>(source.size()) - 1, part),
            EIO);
}

// No resource is registered under these paths, so both calls fall through to the file system.
TEST(AppResTest, UnregisteredNamesAreReadFromDisk) {
  TempDirForTest dir;
  const std::string path = dir.Write("resources.fb", "on disk");
  uint64_t length = 0;
  EXPECT_EQ(GetAppResFileLength(path, length), 0);
  EXPECT_EQ(length, 7u);
  // Sized from the reported length, so the read takes the exact-size form and would fail if the
  // two calls disagreed.
  std::vector<uint8_t> out(length);
  EXPECT_EQ(ReadAppResFileContent(path, 0, out), 0);
  EXPECT_EQ(AsText(out), "on disk");

  // Planted to show that a failed query leaves `length` alone.
  length = 5;
  EXPECT_EQ(GetAppResFileLength(dir.Path("missing"), length), ENOENT);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(GetAppResFileLength("", length), ENOENT);
}

TEST(AppResTest, RegistrationLastsAsLongAsItsObject) {
  // The registry keeps a view and copies no bytes, so the arrays are static and outlive every
  // registration. The sizes given below, 5 and 7, leave out the terminating zero.
  static const char kFirst[] = "first";
  static const char kSecond[] = "second!";
  std::span<const uint8_t> bytes;
  {
    AppResRegistration first("test/scoped", kFirst, 5);
    ASSERT_TRUE(FindAppRes("test/scoped", bytes));
    EXPECT_EQ(bytes.size(), 5u);
    {
      // The name is taken, so this registration adds nothing. Its destructor then finds an entry
      // with another data pointer and leaves it in place.
      AppResRegistration second("test/scoped", kSecond,
                                7);  // the first keeps the name
      ASSERT_TRUE(FindAppRes("test/scoped", bytes));
      // Comparing addresses, not contents, shows whose entry was found.
      EXPECT_EQ(static_cast<const void*>(bytes.data()), kFirst);
    }
    ASSERT_TRUE(
        FindAppRes("test/scoped", bytes));  // and the second's end leaves it
    EXPECT_EQ(static_cast<const void*>(bytes.data()), kFirst);
  }
  EXPECT_FALSE(FindAppRes("test/scoped", bytes));
}

// A program that ends with _exit while it still holds folders (the
// benchmarks that leave their runtime to the process's end) removes them
// first; a folder given back before is left to its own destructor.
TEST(TempDirForTestTest, FoldersStillHeldAtExitAreRemovedFirst) {
  // In this style the child runs the test program anew up to this statement instead of continuing
  // from a bare fork, so it does not inherit the state of threads that were running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { TempDirForTest gone; }
        auto* held = new TempDirForTest();  // never destroyed, as at _exit
        held->Write("tree/deep", "x");
        const fs::path path = held->path();
        const bool made = fs::exists(path);
        RemoveFoldersBeforeExitForTest();
        std::_Exit(made && !fs::exists(path) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The program run by the case below: holds a folder it never gives back and
// ends as a test program does, past main. Nothing in an ordinary run.
TEST(TempDirForTestHeldToTheEnd, WritesWhereItsFoldersAre) {
  // The variable names the report file and is set only by the case that starts this program again;
  // without it the case passes at once.
  const char* said = std::getenv("TEMP_DIR_HELD_TO_THE_END");
  if (said == nullptr)
    return;
  // A suite's folder never deleted (kept reachable for the leak check).
  static auto* held = new TempDirForTest();
  held->Write("tree/deep", "x");
  // The temporary stream closes at the end of the statement, so both lines are on disk before the
  // program ends. The folder comes first, then the home, and the reader relies on that order.
  std::ofstream(said) << held->path() << "\n"
                      << internal::PrivateHomeForTest::Get().root() << "\n";
}

// A program that ends while it still holds folders removes them with its
// home: nothing of its run is left in the temporary folder.
TEST(TempDirForTestTest, FoldersStillHeldAtTheProgramsEndAreRemoved) {
  // Serves as the child's whole temporary folder, so whatever the child leaves behind can be
  // listed here.
  TempDirForTest run;
  const std::string said = run.Path("said.txt");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. GTEST_
    // variables could pass on this run's own test settings, and TMPDIR is dropped because a new
    // value is added below.
    const std::string entry = *e;
    // The program is a test program of its own, not this one's child.
    if (entry.rfind("TAVELIN_TEST_HOME_OWNER=", 0) != 0 &&
        entry.rfind("GTEST_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back("TMPDIR=" + run.path());
  env.push_back("TEMP_DIR_HELD_TO_THE_END=" + said);
  // /proc/self/exe names the running program wherever it was built. The filter spells out the
  // helper case's full name, so renaming that case means changing it here too.
  std::vector<std::string> args = {
      "/proc/self/exe",
      "--gtest_filter=TempDirForTestHeldToTheEnd.WritesWhereItsFoldersAre"};
  // These arrays point into the strings of `args` and `env`, so neither vector may change until
  // the spawn is done. Both lists must end with a null pointer.
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Descriptor 1 is standard output: the child's test report is discarded, while its errors stay
  // visible.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawn returns its error number directly instead of setting errno.
  ASSERT_EQ(spawned, 0);
  int status = 0;
  // The folders are removed as the child ends, so nothing can be checked before it has been waited
  // for.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream lines(said);
  std::string held;
  std::string home;
  ASSERT_TRUE(std::getline(lines, held) && std::getline(lines, home));
  for (const std::string& path : {held, home}) {
    // Shows that the reported path really lay in this run's folder; otherwise a wrong or empty
    // line would pass the check for absence below.
    EXPECT_EQ(path.rfind(run.path() + "/", 0), 0u) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // Listing the folder also catches leftovers that the child did not report; only the report file
  // may remain.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(run.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"said.txt"});
}

}  // namespace
}  // namespace util::file
