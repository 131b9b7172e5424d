/*
 * Removes real files in a temporary directory through the loopers and checks the code, the thread
 * it arrives on and what is left on disk. Calls are made on the main looper through OnMain, so
 * that it is the looper the answers return to. One test blocks the file looper to fix the order of
 * events, another starts the loopers again without a file looper.
 */
#include "base/async/file_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "util/file/temp_dir_for_test.h"

namespace base::async {
namespace {

namespace fs = std::filesystem;
using threading::LooperOptions;
using threading::LooperThread;
using threading::test::RunLooperUntilIdle;
using threading::test::WaitUntil;

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LooperThread::InitializeLoopers(
        "fileops", LooperOptions{true, false, true, false, false, false, 1});
    main_ = LooperThread::MainLooper();
    dir_.Write("file", "x");
    dir_.Write("tree/a/b", "y");
    dir_.Write("tree/c", "z");
  }
  void TearDown() override { LooperThread::UnInitializeLoopers(); }

  template <typename F>
  void OnMain(F f) {
    main_->PostTask(FROM_HERE, std::move(f));
    ASSERT_TRUE(RunLooperUntilIdle(main_));
  }

  std::shared_ptr<threading::Looper> main_;
  util::file::TempDirForTest dir_;
};

TEST_F(FileOpsTest, RemovalsAnswerTheirCodeOnTheCallingLooper) {
  using Remove = void (*)(AsyncTaskScope&, const std::string&, RemoveDone,
                          const Location&);
  // The order matters: the two mismatched removals come first and must leave "file" and "tree" in
  // place for the later cases that remove them. `gone_after` is also true for a path that never
  // existed.
  const struct {
    const char* name;
    Remove remove;
    std::string path;
    int code;
    bool gone_after;
  } cases[] = {
      {"dir on a file", &RemoveDir, dir_.Path("file"), ENOTDIR, false},
      {"file on a directory", &RemoveFile, dir_.Path("tree"), EISDIR, false},
      {"file", &RemoveFile, dir_.Path("file"), 0, true},
      {"missing file", &RemoveFile, dir_.Path("none"), ENOENT, true},
      {"tree", &RemoveDir, dir_.Path("tree"), 0, true},
      {"missing dir", &RemoveDir, dir_.Path("none"), ENOENT, true},
  };
  AsyncTaskScope scope;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -1 marks "no answer yet"; an answer is 0 or a positive errno.
    std::atomic<int> code{-1};
    std::atomic<bool> on_main{false};
    OnMain([&] {
      c.remove(
          scope, c.path,
          [&](int result) {
            // Stored before `code`, which is what the test thread waits for.
            on_main = main_->IsCurrent();
            code = result;
          },
          FROM_HERE);
    });
    ASSERT_TRUE(WaitUntil([&] { return code.load() != -1; }));
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(on_main);
    // symlink_status looks at the entry itself, so even a dangling link would count as still
    // there.
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.gone_after);
  }
}

TEST_F(FileOpsTest, RemovalRunsOnTheFileLooperAndResetDropsTheAnswer) {
  std::atomic<bool> release{false};
  // Occupies the file looper, so the removal posted next has to queue behind it and is still
  // pending when the scope is reset.
  LooperThread::FileLooper()->PostTask(FROM_HERE, [&] {
    while (!release)
      std::this_thread::yield();
  });
  AsyncTaskScope scope;
  std::atomic<bool> answered{false};
  OnMain([&] {
    RemoveDir(scope, dir_.Path("tree"), [&](int) { answered = true; });
  });
  // The file looper is busy: nothing has happened yet.
  EXPECT_TRUE(fs::exists(dir_.Path("tree")));
  OnMain([&] { scope.Reset(); });
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(dir_.Path("tree")); }));
  // The order of these two waits matters. An idle file looper has finished the removal task and so
  // has posted its answer; after that an idle main looper has handled the answer and dropped it.
  // The other way round, the answer could arrive after the check.
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
  ASSERT_TRUE(RunLooperUntilIdle(main_));
  EXPECT_FALSE(answered);
}

TEST_F(FileOpsTest, WithoutAFileLooperNothingIsRemoved) {
  // Replaces the loopers from SetUp, so main_ has to be fetched again; TearDown then ends the new
  // set.
  LooperThread::UnInitializeLoopers();
  LooperThread::InitializeLoopers(
      "nofile", LooperOptions{true, false, false, false, false, false, 1});
  main_ = LooperThread::MainLooper();
  AsyncTaskScope scope;
  std::atomic<int> code{-1};
  OnMain([&] {
    RemoveFile(scope, dir_.Path("file"), [&](int result) { code = result; });
  });
  ASSERT_TRUE(WaitUntil([&] { return code.load() != -1; }));
  EXPECT_EQ(code, ECANCELED);
  EXPECT_TRUE(fs::exists(dir_.Path("file")));
}

}  // namespace
}  // namespace base::async
