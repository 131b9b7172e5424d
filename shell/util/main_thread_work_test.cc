/*
 * Checks that work handed over from another thread runs on the main thread and brings back its
 * result or the right kind of error, then checks the version, clock and point helpers of the same
 * header. The test's own thread is the main thread, so a case that needs a foreign caller starts
 * one through FromOtherThread, which runs the main loop until that caller has its answer. Cases
 * that expect the work to run call FillSlots first, because an empty utility slot ends each call
 * in InitFailed. The helper cases at the end are tables and need no application.
 */
#include "util/main_thread_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "util/app_test_fixture.h"
#include "util/emit_util.h"

namespace tavelin::util {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;
using webshell::testing::RunMainLoopUntil;

class MainThreadCallTest : public tavelin::testing::AppFixture {
 protected:
  // Runs `call` on a thread of its own while this (main) thread runs the
  // main loop, and answers its result.
  template <typename F>
  auto FromOtherThread(F call) {
    // Filled by the caller thread; being an optional, it needs no default constructor of the
    // result type.
    std::optional<decltype(call())> result;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      result.emplace(call());
      done = true;
    });
    // EXPECT rather than ASSERT: an ASSERT returns from the function, which does not fit a
    // value-returning one and would leave the thread unjoined, ending the process in its
    // destructor.
    EXPECT_TRUE(RunMainLoopUntil([&] { return done.load(); }));
    // The join also makes the caller's write to `result` visible here.
    caller.join();
    return std::move(*result);
  }
};

TEST_F(MainThreadCallTest, EveryCallNeedsTheUtilitySlot) {
  const ShellError expected = ShellError::InitFailed("get app handle");
  bool ran = false;
  EXPECT_EQ(run_on_main_thread([&] { ran = true; }).error(), expected);
  EXPECT_EQ(run_on_main_thread_and_wait<int>([] { return 1; }).error(),
            expected);
  // With a limit the empty slot is still InitFailed, not Timeout.
  EXPECT_EQ(run_on_main_thread_and_wait<void>([] {}, 100ms).error(), expected);
  EXPECT_EQ(post_sysmenu_show_event().error(), expected);
  EXPECT_EQ(post_sysmenu_hide_event().error(), expected);
  // Gives a task posted in spite of the error its chance to run; without this, `ran` would be
  // false either way.
  Drain();
  EXPECT_FALSE(ran);
}

TEST_F(MainThreadCallTest, WorkRunsOnTheMainThreadAndAnswersTheCaller) {
  FillSlots();
  ShellResult<std::string> answer = FromOtherThread([this] {
    return run_on_main_thread_and_wait<std::string>([this] {
      return std::string(app_->IsMainThread() ? "main" : "elsewhere");
    });
  });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value(), "main");

  std::atomic<bool> ran_on_main{false};
  ShellResult<void> posted = FromOtherThread([&] {
    // This call only posts, so it may answer before the flag is set. The flag lives in the test
    // body because the posting lambda can be gone by the time the work runs.
    return run_on_main_thread([&] { ran_on_main = app_->IsMainThread(); });
  });
  ASSERT_TRUE(posted);
  ASSERT_TRUE(RunMainLoopUntil([&] { return ran_on_main.load(); }));
}

TEST_F(MainThreadCallTest, OnTheMainThreadTheWorkRunsAtOnce) {
  FillSlots();
  // Waiting here for a task of this same thread would never end.
  ShellResult<int> answer =
      run_on_main_thread_and_wait<int>([] { return 7; }, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value(), 7);
  // A limit changes nothing here, as there is nothing to wait for.
  ShellResult<int> limited =
      run_on_main_thread_and_wait<int>([] { return 8; }, 100ms);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited.value(), 8);
}

TEST_F(MainThreadCallTest, SlowWorkTimesOutAndFailedWorkHasNoResult) {
  FillSlots();
  // Shared ownership, because the work goes on after the waiting call has given up.
  auto slow = std::make_shared<std::atomic<bool>>(false);
  // The work lasts until the caller has its answer: a caller that waited
  // past its limit would get the work's result instead of the time-out.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ShellResult<int> late = FromOtherThread([slow, answered] {
    // The work holds the main loop until `answered` is set, and that happens only after this call
    // returns. So the 100 ms pass first, the call answers Timeout, and the late 1 reaches nobody.
    ShellResult<int> result = run_on_main_thread_and_wait<int>(
        [slow, answered] {
          base::threading::test::WaitUntil([&] { return answered->load(); });
          *slow = true;
          return 1;
        },
        100ms);
    *answered = true;
    return result;
  });
  EXPECT_EQ(late.error().kind(), ShellError::Kind::kTimeout);
  // The work still ran to its end on the main thread.
  ASSERT_TRUE(RunMainLoopUntil([&] { return slow->load(); }));

  // The same throw is reported in two ways: OperationFailed when the call waits without a limit,
  // Timeout when it has one, even if the limit has not passed.
  ShellResult<int> thrown = FromOtherThread([] {
    return run_on_main_thread_and_wait<int>(
        []() -> int { throw std::runtime_error("no window"); });
  });
  EXPECT_EQ(thrown.error().kind(), ShellError::Kind::kOperationFailed);
  ShellResult<int> thrown_limited = FromOtherThread([] {
    return run_on_main_thread_and_wait<int>(
        []() -> int { throw std::runtime_error("no window"); }, 2s);
  });
  EXPECT_EQ(thrown_limited.error().kind(), ShellError::Kind::kTimeout);
}

TEST_F(MainThreadCallTest, SysmenuEventsReachTheSysmenuWindowOnly) {
  OpenWindow("sysmenu");
  OpenWindow("main");
  FillSlots();
  std::vector<std::string> got;
  // Both windows listen to both events, so an event sent to every window would add "main ..."
  // entries to `got`.
  for (const char* label : {"sysmenu", "main"}) {
    for (const char* event :
         {"bridge_api://window_show", "bridge_api://window_hide"}) {
      app_->Listen(label, event, [&got, label](const webshell::Event& e) {
        got.push_back(std::string(label) + " " + e.name);
      });
    }
  }
  ASSERT_TRUE(post_sysmenu_show_event());
  ASSERT_TRUE(post_sysmenu_hide_event());
  ASSERT_TRUE(RunMainLoopUntil([&] { return got.size() == 2; }));
  // The wait above ends at the second entry; running the loop a little longer lets a stray third
  // one show up.
  webshell::testing::RunMainLoopFor(50);
  EXPECT_EQ(got,
            (std::vector<std::string>{"sysmenu bridge_api://window_show",
                                      "sysmenu bridge_api://window_hide"}));
}

TEST(VersionTest, ComparesPartByPart) {
  const struct {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  } cases[] = {
      {"1.2.3", "1.2.3.0", std::strong_ordering::less},
      {"1.10", "1.9", std::strong_ordering::greater},
      {"2.33.1.612", "2.33.1", std::strong_ordering::greater},
      {"2.33.1.612", "2.34", std::strong_ordering::less},
      {"2.x", "2.0", std::strong_ordering::equal},
      {"+3", "3", std::strong_ordering::equal},
      {"-1", "0", std::strong_ordering::equal},
      {"4294967295", "4294967294", std::strong_ordering::greater},
      {"4294967296", "0", std::strong_ordering::equal},
      {"1..2", "1.0.2", std::strong_ordering::equal},
      {"", "0", std::strong_ordering::equal},
      {"1.2", "1.2", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(compare_versions(c.a, c.b) == c.expected)
        << c.a << " vs " << c.b;
  }
  EXPECT_EQ(AppVersion("2.33.1.612").ToString(), "version=2.33.1.612");
  EXPECT_EQ(AppVersion("1.+2.x").parts(), (std::vector<uint32_t>{1, 2, 0}));
}

TEST(UnixMillisTest, WholeMillisecondsSinceTheEpoch) {
  using std::chrono::system_clock;
  // Fractions are cut, not rounded: 1999 microseconds give "1". Times before the epoch give "0"
  // instead of a negative number.
  const struct {
    system_clock::duration since_epoch;
    const char* expected;
  } cases[] = {
      {0ms, "0"},
      {1999us, "1"},
      {std::chrono::seconds(1700000000) + 123ms, "1700000000123"},
      {-1ms, "0"},
      {-std::chrono::hours(24), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_millis_text(system_clock::time_point(c.since_epoch)),
              c.expected);
  }
  // Millisecond counts have had 13 digits since 2001, so this holds on a machine whose clock is
  // roughly right.
  EXPECT_GT(current_unix_millis_text().size(), 12u);
}

TEST(ReadPointTest, ObjectsAndPairsOfWhole32BitNumbers) {
  // Key order and extra keys do not matter, but an array needs exactly two elements. Both ends of
  // the 32-bit range pass and 2147483648, one above, does not. 18446744073709551615 would turn
  // into -1 if it were merely narrowed, so it must be refused by range.
  const struct {
    const char* json;
    std::optional<Point> expected;
  } cases[] = {
      {R"({"x": -1, "y": 2})", Point{-1, 2}},
      {R"({"y": 5, "x": 4, "z": 9})", Point{4, 5}},
      {R"([3, -4])", Point{3, -4}},
      {R"({"x": 2147483647, "y": -2147483648})",
       Point{2147483647, -2147483648}},
      {R"({"x": 1})", std::nullopt},
      {R"({"x": 2147483648, "y": 0})", std::nullopt},
      {R"({"x": 1.5, "y": 0})", std::nullopt},
      {R"({"x": "1", "y": 0})", std::nullopt},
      {R"({"x": null, "y": 0})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1, 2, 3])", std::nullopt},
      {R"({"x": 18446744073709551615, "y": 0})", std::nullopt},
      {R"("1,2")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    JsonValue json;
    // Stops on a text that does not parse; otherwise an expected nullopt could come from bad JSON
    // rather than from read_point.
    ASSERT_EQ(json.ParseFromJson(c.json, std::strlen(c.json)), 0) << c.json;
    EXPECT_EQ(read_point(json), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace tavelin::util
