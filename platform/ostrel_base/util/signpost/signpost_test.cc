/*
 * Checks process creation times and trace sections through their entry points, reading marker
 * output back from a file of the tests' own. Sections live in one process-wide SignpostData, so
 * tests count relative to what is already open or end what they began. The marker tests point the
 * marker at a temporary file, run begin and end pairs, and compare the whole text, so a missing,
 * extra or altered line fails. They finish by pointing it at a path that cannot open.
 */
#include "util/signpost/signpost.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/file/temp_dir_for_test.h"
#include "util/signpost/trace_marker_for_test.h"

namespace util::signpost {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(GetProcessCreateTimeTest, IsWhenTheKernelStartedTheProcess) {
  const uint64_t ours = GetProcessCreateTime();
  EXPECT_GT(ours, 0u);
  EXPECT_LE(ours, NowMs());
  EXPECT_EQ(GetProcessCreateTime(), ours);

  // A child made between two readings of the clock was created between them,
  // within the kernel's tick (10 ms at most on Linux, doubled for rounding).
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const uint64_t before = NowMs();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A value remembered by the parent before the fork and returned unchanged here would fail the
    // check against `before` once the parent is more than 20 ms old.
    uint64_t created = GetProcessCreateTime();
    (void)!::write(pipe_fds[1], &created, sizeof created);
    ::_exit(0);
  }
  // Taken once fork has returned, so it bounds the child's creation from above; the read below may
  // block without widening the interval.
  const uint64_t after = NowMs();
  uint64_t created = 0;
  ASSERT_EQ(::read(pipe_fds[0], &created, sizeof created),
            static_cast<ssize_t>(sizeof created));
  ::waitpid(child, nullptr, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // The tolerance is added because subtracting from unsigned values could wrap: with `before` at
  // 1000, a child reported at 990 passes, as 1010 >= 1000.
  EXPECT_GE(created + 20, before);
  EXPECT_LE(created, after + 20);
  EXPECT_GE(created, ours);
}

TEST(SignpostDataTest, SectionsEndOnceAndByTheirFullName) {
  auto* data = SignpostData::GetInstance();
  EXPECT_EQ(SignpostData::GetInstance(), data);
  const size_t open = data->OpenSections();
  ATraceBeginSection("tag", "start", "window", 1);
  ATraceBeginSection("tag", "start", "window", 2);
  EXPECT_EQ(data->OpenSections(), open + 2);
  // Another code, name or category is another section.
  EXPECT_EQ(data->End("tag", "start", "window", 3), -1);
  EXPECT_EQ(data->End("tag", "start", "page", 1), -1);
  EXPECT_GE(data->End("tag", "start", "window", 1), 0);
  EXPECT_EQ(data->End("tag", "start", "window", 1), -1);
  ATraceEndSection("tag", "start", "window", 2);
  EXPECT_EQ(data->OpenSections(), open);
}

TEST(SignpostDataTest, SectionsNeverEndedAreBoundedOldestFirst) {
  auto* data = SignpostData::GetInstance();
  const size_t extra = SignpostData::kMaxOpenSections + 10;
  // Begins codes 0 to 265; the bound of 256 keeps the newest, 10 to 265, so code 0 is gone and 265
  // can still be ended.
  for (uint32_t i = 0; i < extra; ++i)
    data->Begin("tag", "leak", "s", i);
  EXPECT_EQ(data->OpenSections(), SignpostData::kMaxOpenSections);
  EXPECT_EQ(data->End("tag", "leak", "s", 0), -1);
  EXPECT_GE(data->End("tag", "leak", "s", extra - 1), 0);
  // Clears the shared instance for other tests; End merely returns -1 for sections already dropped
  // or ended.
  for (uint32_t i = 0; i < extra; ++i)
    data->End("tag", "leak", "s", i);
}

TEST(SignpostDataTest, SectionsReachTheTraceMarkerAsAsynchronousPairs) {
  const util::file::TempDirForTest temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string path = dir + "/trace_marker";
  std::ofstream(path).close();
  SetTraceMarkerPathForTest(path);
  ATraceBeginSection("tag", "start", "window", 7);
  ATraceEndSection("tag", "start", "window", 8);  // never begun: no mark
  ATraceEndSection("tag", "start", "window", 7);
  // The directory `absent` is never made, so this path cannot open and the pair with code 9 must
  // add nothing to the file compared below.
  SetTraceMarkerPathForTest(dir + "/absent/trace_marker");
  ATraceBeginSection("tag", "start", "window", 9);  // no marker: no harm
  ATraceEndSection("tag", "start", "window", 9);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(text.str(), "S|" + pid + "|tag:start/window|7\n" + "F|" + pid +
                            "|tag:start/window|7\n");
}

// Category and name come from pages: whatever they hold, each section gives
// exactly one marker line per end, of three fields, with the names bounded.
TEST(SignpostDataTest, NamesCannotForgeTraceLinesOrFields) {
  const util::file::TempDirForTest temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string path = dir + "/trace_marker";
  const std::string pid = std::to_string(::getpid());
  const std::string long_name(5000, 'n');
  // 129 bytes: a cut at 128 would keep the first half of the two-byte character, so the whole
  // character is dropped and 127 bytes remain.
  const std::string accented = std::string(127, 'a') + "\xc3\xa9";
  // The doubled backslashes in `marked` stand for literal text such as \x7c. A backslash in the
  // input is escaped too, so a caller's own "\x0a" stays distinct from an escaped newline.
  const struct {
    const char* what;
    std::string category;
    std::string name;
    std::string marked;  // tag:category/name as marked
  } cases[] = {
      {"plain", "start", "window", "tag:start/window"},
      {"newline forging a line", "start", "w|7\nF|1|tag:evil/x",
       "tag:start/w\\x7c7\\x0aF\\x7c1\\x7ctag\\x3aevil\\x2fx"},
      {"carriage return and nul", std::string("a\r\0b", 4), "n",
       "tag:a\\x0d\\x00b/n"},
      {"slash moving the name", "cat/egory", "name", "tag:cat\\x2fegory/name"},
      {"backslash", "a\\x0a", "n", "tag:a\\x5cx0a/n"},
      {"very long", "start", long_name,
       "tag:start/" + std::string(kMaxTraceFieldBytes, 'n')},
      {"cut before a split character", "start", accented,
       "tag:start/" + std::string(127, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::trunc).close();
    SetTraceMarkerPathForTest(path);
    ATraceBeginSection("tag", c.category, c.name, 3);
    ATraceEndSection("tag", c.category, c.name, 3);
    // The marker still points at this file here, so both lines must have reached it by the time
    // ATraceEndSection returns.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "S|" + pid + "|" + c.marked + "|3\n" + "F|" + pid +
                              "|" + c.marked + "|3\n");
  }
  SetTraceMarkerPathForTest(dir + "/absent/trace_marker");
}

}  // namespace
}  // namespace util::signpost
