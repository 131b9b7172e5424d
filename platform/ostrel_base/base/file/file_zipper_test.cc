/*
 * Checks the zipper at two levels. The blocking function is called directly, and its archives are
 * read back by unzip and Python, so the format is judged by programs other than the library that
 * wrote it; its failures are matched by errno value and by what is left on disk. The looper job is
 * then tested for its single callback, its reduced result and its silence once stopped. Each test
 * works in a temporary directory of its own.
 */
#include "base/file/file_zipper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/file/file_looper_for_test.h"
#include "util/crypto/crypto.h"
#include "util/file/temp_dir_for_test.h"

namespace base::file {
namespace file_zipper_test {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

struct CommandResult {
  // Exit code of the command; stays -1 when it could not be launched or did not exit normally.
  int status = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // The shell sends standard error into the same pipe, so the output shown with a failed check
  // includes the tool's complaints.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
      result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// Python's zipfile lists each entry as "name method bytes md5-of-content"
// after checking every CRC.
std::string ListWithPython(const std::string& zip_path) {
  // The script is passed to the shell in single quotes, so it must contain none itself; its Python
  // strings use double quotes.
  const std::string script =
      "import hashlib, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
      "    data = z.read(i)\n"
      "    print(i.filename, i.compress_type, len(data), "
      "hashlib.md5(data).hexdigest())\n";
  const CommandResult result = RunCommand(
      std::string(TAVELIN_PYTHON) + " -c '" + script + "' '" + zip_path + "'");
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwriting is on by default here, unlike in the request itself, so a test can write to the same
// path repeatedly.
FileZipper::Request MakeRequest(const std::string& zip_path,
                                std::vector<std::string> files,
                                bool overwrite = true) {
  FileZipper::Request request;
  request.overwrite = overwrite;
  request.zip_path = zip_path;
  request.files = std::move(files);
  return request;
}

// The jobs run on the file looper.
class FileZipperTest : public ::testing::Test {
 protected:
  FileLooperForTest file_looper_;
};

TEST_F(FileZipperTest, WritesArchivesThatOutsideToolsAccept) {
  util::file::TempDirForTest dir;
  const std::string log =
      dir.Write("logs/tavelin_1.log", std::string(5000, 'a'));
  // The explicit length keeps the zero byte and what follows; without it the content would end
  // after the first letter.
  const std::string nested =
      dir.Write("logs/vomrex/v_2.log", std::string("b\0c", 3));
  const std::string empty = dir.Write("logs/empty.log", "");

  const std::string a5000 = util::crypto::Md5(std::string(5000, 'a'));
  // The parents of the first list are logs, logs/vomrex and logs again, so entries are named from
  // logs and the nested file keeps its vomrex/ prefix. The single file in the second list gets its
  // bare name. Rows follow the order of names, as the Python script sorts them.
  const struct {
    bool store_only;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      // Names are relative to the deepest common directory; deflate is 8,
      // store 0. A file listed twice is stored once.
      {false,
       {log, nested, empty, log},
       "empty.log 8 0 d41d8cd98f00b204e9800998ecf8427e\n"
       "tavelin_1.log 8 5000 " +
           a5000 +
           "\n"
           "vomrex/v_2.log 8 3 " +
           util::crypto::Md5(std::string("b\0c", 3)) + "\n"},
      {true, {log}, "tavelin_1.log 0 5000 " + a5000 + "\n"},
  };
  for (const auto& c : cases) {
    const std::string zip_path = dir.Path("out.zip");
    // Both cases write to the same out.zip, so the second run also replaces the archive of the
    // first.
    FileZipper::Request request = MakeRequest(zip_path, c.files);
    request.store_only = c.store_only;
    ASSERT_EQ(ZipFiles(request), 0);
    const CommandResult unzip = RunCommand("unzip -tq '" + zip_path + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_EQ(ListWithPython(zip_path), c.want);
  }
}

TEST_F(FileZipperTest, FailuresLeaveNoArchiveAndKeepAnOldOne) {
  util::file::TempDirForTest dir;
  const std::string file = dir.Write("a.log", "x");
  const std::string old_zip = dir.Write("old.zip", "not a zip, but kept");
  const std::atomic<bool> cancelled{true};
  // The missing file comes after a good one, which shows that one bad source fails the whole zip.
  // The cancel flag is already true at the call, so the loop over the sources ends before it adds
  // an entry, and the old file must survive even though overwriting is allowed.
  const struct {
    FileZipper::Request request;
    const std::atomic<bool>* cancel;
    int error;
  } cases[] = {
      {MakeRequest(old_zip, {file}, /*overwrite=*/false), nullptr, EEXIST},
      {MakeRequest(dir.Path("new.zip"), {file, dir.Path("missing")}), nullptr,
       ENOENT},
      {MakeRequest(dir.Path("new.zip"), {dir.path()}), nullptr, EISDIR},
      {MakeRequest(dir.Path("new.zip"), {}), nullptr, EINVAL},
      {MakeRequest("", {file}), nullptr, EINVAL},
      {MakeRequest(dir.Path("no/such/dir/new.zip"), {file}), nullptr, EIO},
      {MakeRequest(old_zip, {file}), &cancelled, ECANCELED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.zip_path);
    EXPECT_EQ(ZipFiles(c.request, c.cancel), c.error);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("new.zip")));
    EXPECT_EQ(ReadAll(old_zip), "not a zip, but kept");
  }
  // Allowed to, it replaces the old file.
  EXPECT_EQ(ZipFiles(MakeRequest(old_zip, {file})), 0);
  // The old content was no zip archive, so unzip accepting the file shows that it was replaced.
  EXPECT_EQ(RunCommand("unzip -tq '" + old_zip + "'").status, 0);
}

TEST_F(FileZipperTest, ZipperAnswersOnceWithResultAndPath) {
  util::file::TempDirForTest dir;
  const std::string file = dir.Write("a.log", "x");
  // The missing source gives ENOENT inside, but the callback sees just 1. The path is returned on
  // failure too.
  const struct {
    std::string zip_path;
    std::vector<std::string> files;
    int result;
  } cases[] = {
      {dir.Path("a.log.zip"), {file}, 0},
      {dir.Path("b.zip"), {dir.Path("missing")}, 1},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<FileZipper::Response> answer;
    int calls = 0;
    auto zipper = CreateFileZipper(
        std::make_unique<FileZipper::Request>(MakeRequest(c.zip_path, c.files)),
        [&](FileZipper*, const FileZipper::Response* response) {
          std::lock_guard lock(mutex);
          ++calls;
          // Copies the response under the mutex, so the test thread does not depend on the pointer
          // after the callback.
          answer = *response;
          changed.notify_all();
        });
    ASSERT_TRUE(zipper->Start());
    EXPECT_FALSE(zipper->Start());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          changed.wait_for(lock, kTimeout, [&] { return answer.has_value(); }));
    }
    // The zipper goes before the checks below, which read the count and the answer without the
    // lock.
    zipper.reset();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answer->result, c.result);
    EXPECT_EQ(answer->zip_path, c.zip_path);
  }
}

TEST_F(FileZipperTest, StoppedZipperStaysSilent) {
  util::file::TempDirForTest dir;
  const std::string file = dir.Write("a.log", "x");
  for (bool wait : {false, true}) {
    int calls = 0;
    auto zipper = CreateFileZipper(
        std::make_unique<FileZipper::Request>(
            MakeRequest(dir.Path("a.zip"), {file})),
        [&](FileZipper*, const FileZipper::Response*) { ++calls; });
    // Stops before starting, with and without waiting. The result of Start is left unchecked; what
    // matters is that no callback runs and no archive appears.
    zipper->Stop(wait);
    zipper->Start();
    zipper.reset();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("a.zip")));
  }
  EXPECT_EQ(CreateFileZipper(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace file_zipper_test
}  // namespace base::file
