/*
 * Checks the blocking digest function directly and then the two asynchronous jobs built on it. The
 * direct tests compare digests and errno values from tables of cases. The job tests pass the
 * answer from the callback to the test thread through a small mutex-guarded waiter, since the
 * callback runs on the looper. The last part covers lifetimes: jobs stopped before they start, and
 * a job destroyed by its own callback.
 */
#include "base/file/file_checksum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/file/file_looper_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace base::file::file_checksum_test {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

// The first word that a shell command prints.
std::string FirstWordOf(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    ::pclose(pipe);
  }
  // If the output has neither a space nor a newline, find_first_of gives npos and the whole text
  // is returned. A command that prints nothing gives "", which the length check in the caller
  // catches.
  return out.substr(0, out.find_first_of(" \n"));
}

// Waits for the one answer of an asynchronous job.
template <typename Answer>
class AnswerWaiter {
 public:
  // Notifying under the lock means Wait cannot return, and the waiter cannot go out of scope,
  // while notify_all is still running.
  void Set(const Answer& answer) {
    std::lock_guard lock(mutex_);
    ++calls_;
    answer_ = answer;
    changed_.notify_all();
  }
  // The predicate also covers an answer that came before the wait began. On a timeout the result
  // is an empty optional, so callers assert on it before they read it.
  std::optional<Answer> Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kTimeout, [&] { return calls_ > 0; });
    return answer_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::optional<Answer> answer_;
};

// The jobs run on the file looper.
class FileChecksumTest : public ::testing::Test {
 protected:
  FileLooperForTest file_looper_;
};

TEST_F(FileChecksumTest, Md5OfFilesMatchesKnownDigests) {
  util::file::TempDirForTest dir;
  // Larger than the read chunk, and not a multiple of it.
  std::string big(3 * (1 << 20) + 17, '\0');
  // The shifted term makes neighbouring 512-byte blocks differ: byte 0 is 0, while byte 512 has a
  // low byte of 0 from the product and becomes 1 through 512 >> 9.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 31) ^ (i >> 9));
  const std::string big_path = dir.Write("big", big);
  // The file has 3145745 bytes, so the loop under test needs at least four reads that return data.
  // The expected value comes from an independent tool because the content is generated.
  const std::string big_md5 = FirstWordOf("md5sum '" + big_path + "'");
  ASSERT_EQ(big_md5.size(), 32u) << "md5sum did not run";

  const struct {
    std::string path;
    std::string md5;
  } cases[] = {
      {dir.Write("empty", ""), "d41d8cd98f00b204e9800998ecf8427e"},
      {dir.Write("abc", "abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {big_path, big_md5},
  };
  for (const auto& c : cases) {
    std::map<int, std::string> results;
    EXPECT_EQ(ComputeFileChecksums(c.path, kChecksumMd5, results), 0);
    EXPECT_EQ(results, (std::map<int, std::string>{{kChecksumMd5, c.md5}}))
        << c.path;
  }
}

TEST_F(FileChecksumTest, RefusesBadRequests) {
  util::file::TempDirForTest dir;
  const std::string file = dir.Write("f", "x");
  // Already true before the call, so the loop stops at its first check, before it reads a byte.
  const std::atomic<bool> cancelled{true};
  const struct {
    std::string path;
    int types;
    const std::atomic<bool>* cancel;
    int error;
  } cases[] = {
      {dir.Path("missing"), kChecksumMd5, nullptr, ENOENT},
      {dir.path(), kChecksumMd5, nullptr, EISDIR},
      {"", kChecksumMd5, nullptr, ENOENT},
      {file, 0, nullptr, EINVAL},
      {file, 2, nullptr, EINVAL},  // no such kind
      {file, kChecksumMd5, &cancelled, ECANCELED},
  };
  for (const auto& c : cases) {
    std::map<int, std::string> results;
    EXPECT_EQ(ComputeFileChecksums(c.path, c.types, results, c.cancel), c.error)
        << c.path;
    // A refused call must not leave a partial entry behind.
    EXPECT_TRUE(results.empty());
  }
}

TEST_F(FileChecksumTest, GeneratorAnswersOnce) {
  util::file::TempDirForTest dir;
  const struct {
    std::string path;
    int status;
    std::map<int, std::string> results;
  } cases[] = {
      {dir.Write("abc", "abc"),
       0,
       {{kChecksumMd5, "900150983cd24fb0d6963f7d28e17f72"}}},
      {dir.Path("missing"), ENOENT, {}},
  };
  for (const auto& c : cases) {
    // Declared before the generator, so it is destroyed after it and the callback's reference
    // stays valid.
    AnswerWaiter<FileChecksumGenerator::Response> waiter;
    auto request = std::make_unique<FileChecksumGenerator::Request>();
    request->path = c.path;
    request->types = kChecksumMd5;
    auto generator = CreateFileChecksumGenerator(
        std::move(request),
        [&](FileChecksumGenerator*,
            const FileChecksumGenerator::Response* response) {
          waiter.Set(*response);
        });
    ASSERT_TRUE(generator->Start());
    // The second Start must be refused even if the first job has already finished.
    EXPECT_FALSE(generator->Start());
    const auto answer = waiter.Wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->results, c.results);
    // The count is read after the generator is gone, so that a second answer delivered up to then
    // would show.
    generator.reset();
    EXPECT_EQ(waiter.calls(), 1);
  }
}

TEST_F(FileChecksumTest, DigestAnswersOnce) {
  util::file::TempDirForTest dir;
  const std::string abc = dir.Write("abc", "abc");
  const struct {
    std::string path;
    int type;
    int result;
    const char* digest;
  } cases[] = {
      {abc, kChecksumMd5, 0, "900150983cd24fb0d6963f7d28e17f72"},
      {dir.Path("missing"), kChecksumMd5, ENOENT, ""},
      {abc, 3, EINVAL, ""},  // a set of kinds is not one digest
  };
  for (const auto& c : cases) {
    AnswerWaiter<FileDigest::Response> waiter;
    auto request = std::make_unique<FileDigest::Request>();
    request->path = c.path;
    request->type = c.type;
    auto digest = CreateFileDigest(
        std::move(request),
        [&](FileDigest*, const FileDigest::Response* response) {
          waiter.Set(*response);
        });
    // The bad set of kinds is also started like the others: its EINVAL arrives through the
    // callback, as RunDigest makes that check inside the job.
    digest->Start();
    const auto answer = waiter.Wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, c.result);
    EXPECT_EQ(answer->digest, c.digest);
  }
}

TEST_F(FileChecksumTest, StoppedOrDestroyedJobsStaySilent) {
  util::file::TempDirForTest dir;
  const std::string abc = dir.Write("abc", "abc");
  // A plain int is enough, because it is read after reset() has waited for the job's thread.
  int calls = 0;
  auto request = std::make_unique<FileDigest::Request>();
  request->path = abc;
  auto digest = CreateFileDigest(
      std::move(request),
      [&](FileDigest*, const FileDigest::Response*) { ++calls; });
  // Stop comes before Start here, so the test shows that a stopped job stays silent even when it
  // is started later.
  digest->Stop();
  digest->Start();
  digest.reset();  // waits for the job's thread
  EXPECT_EQ(calls, 0);

  // Destroyed from inside its own callback: nothing of it may be touched
  // afterwards (AddressSanitizer watches).
  AnswerWaiter<int> waiter;
  std::mutex mutex;
  std::unique_ptr<FileChecksumGenerator> generator;
  {
    std::lock_guard lock(mutex);  // the callback waits until `generator` is set
    auto generator_request = std::make_unique<FileChecksumGenerator::Request>();
    generator_request->path = abc;
    generator = CreateFileChecksumGenerator(
        std::move(generator_request),
        [&](FileChecksumGenerator*,
            const FileChecksumGenerator::Response* response) {
          // Copied out first, because the response must not be relied on once the generator is
          // destroyed.
          const int status = response->status;
          {
            std::lock_guard inner(mutex);
            generator.reset();
          }
          // Set comes last and after `inner` is released: it lets the test thread return, which
          // destroys `mutex` and the other locals.
          waiter.Set(status);
        });
    generator->Start();
  }
  const auto status = waiter.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(FileChecksumTest, CreateNeedsARequest) {
  EXPECT_EQ(CreateFileChecksumGenerator(nullptr, nullptr), nullptr);
  EXPECT_EQ(CreateFileDigest(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace base::file::file_checksum_test
