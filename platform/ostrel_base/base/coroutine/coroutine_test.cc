#include "base/coroutine/coroutine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "util/file/temp_dir_for_test.h"

namespace base::coroutine {
namespace {

Lazy<int> Twice(int v) {
  co_return v * 2;
}

Lazy<int> Throws() {
  throw std::runtime_error("bad");
  co_return 0;
}

// Runs `make` through ExecuteLazyFun and waits (bounded) for its end.
template <typename Make>
bool RunToEnd(Make make) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  ExecuteLazyFun([make, done]() -> Lazy<void> {
    struct Signal {
      std::shared_ptr<std::promise<void>> done;
      ~Signal() { done->set_value(); }
    } signal{done};
    co_await make();
  });
  return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST(LazyTest, StartsWhenAwaitedAndPassesResultsAndExceptions) {
  int got = 0;
  bool caught = false;
  ASSERT_TRUE(RunToEnd([&]() -> Lazy<void> {
    got = co_await Twice(co_await Twice(5));
    try {
      co_await Throws();
    } catch (const std::runtime_error&) {
      caught = true;
    }
  }));
  EXPECT_EQ(got, 20);
  EXPECT_TRUE(caught);
  // A coroutine that lets an exception out is logged and dropped.
  ASSERT_TRUE(RunToEnd([]() -> Lazy<void> { co_await Throws(); }));
}

TEST(GetFolderSizeTest, SumsRegularFilesOfTheWholeTreeWithoutFollowingLinks) {
  util::file::TempDirForTest dir;
  dir.Write("root/a", std::string(100, 'a'));
  dir.Write("root/sub/b", std::string(20, 'b'));
  dir.Write("root/sub/deep/er/c", std::string(3, 'c'));
  dir.Write("root/other/d", "");
  dir.Write("root/e", std::string(7, 'e'));
  const std::string outside = dir.Write("outside", std::string(5000, 'x'));
  ASSERT_EQ(::symlink(outside.c_str(), dir.Path("root/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("").c_str(), dir.Path("root/sub/loop").c_str()),
            0);

  struct Case {
    std::string folder;
    int parallelism;
    int result;
    uint64_t size;
  };
  const Case cases[] = {
      {dir.Path("root"), 1, 0, 130},   {dir.Path("root"), 8, 0, 130},
      {dir.Path("root"), 0, 0, 130},   {dir.Path("root/other"), 8, 0, 0},
      {dir.Path("missing"), 8, -1, 0}, {dir.Path("root/a"), 8, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.parallelism));
    uint64_t size = 12345;
    int result = 99;
    ASSERT_TRUE(RunToEnd([&]() -> Lazy<void> {
      result = co_await GetFolderSize(c.folder, &size, c.parallelism);
    }));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace
}  // namespace base::coroutine
