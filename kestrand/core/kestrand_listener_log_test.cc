/*
 * Checks what the log writes and what a failed pull hands to its callback. The log tests send
 * messages through the KS_ macros or straight to a LogImpl and compare what arrives at its
 * outputs; the listener test does the same with a callback that fills an Outcome. The process-wide
 * log is shared state, so a test that sets it must not leave its own outputs behind for the next
 * one.
 */
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrand/core/kestrand_listener.h"
#include "kestrand/core/kestrand_manager.h"
#include "kestrand/core/log_impl.h"

namespace kestrand {
namespace {

// Each of the three outputs of a LogImpl, recorded.
struct RecordedLog {
  std::shared_ptr<LogImpl> log = std::make_shared<LogImpl>();
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::string>> level_lines;
  std::vector<std::string> details;

  // The three lambdas capture this, so a RecordedLog has to stay where it was built; a copy's
  // outputs would still fill the first object.
  explicit RecordedLog(int threshold) {
    log->SetLogLevel(threshold);
    log->SetLineFunc(
        [this](const std::string& line) { lines.push_back(line); });
    log->SetLevelLogFunc([this](int level, const std::string& line) {
      level_lines.emplace_back(level, line);
    });
    log->SetDetailFunc([this](int level, const std::string& file, int line,
                              const std::string& function,
                              const std::string& message) {
      details.push_back(std::to_string(level) + " " + file + ":" +
                        std::to_string(line) + " " + function + " " + message);
    });
    SetKestrandLog(log);
  }
  ~RecordedLog() { SetKestrandLog(nullptr); }
};

// Two conditions must both hold: the level reaches the threshold and lies in 0 to 4. With
// threshold 2, level 1 fails the first and level 5 the second; with threshold -5, level -1 passes
// the first and still writes nothing.
TEST(KestrandLogTest, LevelsBelowTheThresholdOrOutsideTheRangeWriteNothing) {
  struct Case {
    int threshold;
    int level;
    bool written;
  };
  const Case cases[] = {
      {2, 1, false}, {2, 2, true},    {2, 4, true},  {0, 0, true},
      {2, 5, false}, {-5, -1, false}, {0, 5, false}, {4, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.level));
    RecordedLog recorded(c.threshold);
    KS_LOG(c.level, "Init %s", "start");
    EXPECT_EQ(recorded.lines.size(), c.written ? 1u : 0u);
    EXPECT_EQ(recorded.level_lines.size(), c.written ? 1u : 0u);
    EXPECT_EQ(recorded.details.size(), c.written ? 1u : 0u);
  }
}

// The line output ends in a newline and the detail message does not. TestBody is the method gtest
// generates for a TEST, and the pattern holds this file's name, so renaming the file breaks the
// match, while moved lines do not.
TEST(KestrandLogTest, AWrittenMessageReachesAllThreeOutputsInItsForm) {
  RecordedLog recorded(2);
  KS_INFO("Init %s", "start");
  ASSERT_EQ(recorded.lines.size(), 1u);
  const std::string& line = recorded.lines[0];
  // Level, thread, UTC time on a 12-hour clock, base name and function.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[INFO\] tid:\d+ \d{4}-\d\d-\d\d (0[1-9]|1[0-2]):)"
                       R"([0-5]\d:[0-6]\d (AM|PM) kestrand_listener_log_test)"
                       R"(\.cc\(\d+\)::TestBody \[Kestrand\]->Init start\n)")))
      << line;
  ASSERT_EQ(recorded.level_lines.size(), 1u);
  EXPECT_EQ(recorded.level_lines[0], std::make_pair(2, line));
  ASSERT_EQ(recorded.details.size(), 1u);
  EXPECT_TRUE(
      recorded.details[0].starts_with("2 kestrand_listener_log_test.cc:"));
  EXPECT_TRUE(
      recorded.details[0].ends_with(" TestBody [Kestrand]->Init start"));
}

// Midnight and noon are the edge cases, since hour 0 and hour 12 both print as 12. 13 * 3600 + 5 *
// 60 + 7 is 13:05:07 and prints as 01:05:07 PM. In the zone set below, second 0 would read
// 09:00:00 AM if local time were used.
TEST(KestrandLogTest, TimeTextIsUtcOnATwelveHourClock) {
  struct Case {
    std::time_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 12:00:00 AM"},
      {13 * 3600 + 5 * 60 + 7, "1970-01-01 01:05:07 PM"},
      {12 * 3600, "1970-01-01 12:00:00 PM"},
      {1797724800 + 15 * 3600, "2026-12-20 03:00:00 PM"},
  };
  // A zone nine hours east: a local-time text would show another hour.
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "XYZ-9", 1);
  tzset();
  for (const Case& c : cases)
    EXPECT_EQ(KestrandTimeText(c.seconds), c.text);
  // An unset TZ and an empty one mean different things, so each is restored as it was found, and
  // tzset makes the C library read it again.
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(KestrandLogTest, WithoutALogOrAfterItWentNothingIsWritten) {
  SetKestrandLog(nullptr);
  KS_ERROR("nobody hears %d", 1);
  std::vector<std::string> lines;
  {
    auto log = std::make_shared<LogImpl>();
    log->SetLineFunc([&](const std::string& line) { lines.push_back(line); });
    SetKestrandLog(log);
  }
  // The process's reference is weak: the log's owner decides its life.
  KS_ERROR("nobody hears %d", 2);
  EXPECT_TRUE(lines.empty());
}

// Just the level output is set, so "a" and "b" vanish and only the call with level 3 leaves a
// trace, "3c".
TEST(KestrandLogTest, ANewLogImplLetsEverythingThroughToItsSetOutputOnly) {
  LogImpl log;
  EXPECT_EQ(log.GetLogLevel(), 0);
  log.LogLine("x");  // nothing set: nothing happens
  std::vector<std::string> got;
  log.SetLevelLogFunc([&](int level, const std::string& line) {
    got.push_back(std::to_string(level) + line);
  });
  log.LogLine("a");
  log.LogDetail(2, "f", 1, "g", "b");
  log.LogLevelLine(3, "c");
  EXPECT_EQ(got, std::vector<std::string>{"3c"});
}

TEST(KestrandLogTest, JoinWithCommaHasNoSpaces) {
  EXPECT_EQ(JoinWithComma(std::vector<std::string>{"a", "", "b"}), "a,,b");
  EXPECT_EQ(JoinWithComma(std::vector<int64_t>{5, -7}), "5,-7");
  EXPECT_EQ(JoinWithComma(std::vector<std::string>{}), "");
}

// A pull listener's outcome, as its callback saw it.
struct Outcome {
  // The start values differ from what the test expects, so a field the callback left alone shows
  // up as a failure.
  int calls = 0;
  int32_t code = -1;
  int32_t value = -1;
  size_t items = 99;
};

// The callback keeps a bare pointer: the Outcome must outlive the listener's last call.
PullCallback Recording(Outcome* outcome) {
  return [outcome](int32_t code, int32_t value, const DataList& items) {
    ++outcome->calls;
    outcome->code = code;
    outcome->value = value;
    outcome->items = items.size();
  };
}

TEST(KestrandRequestListenerTest, OnFailGivesTheCodeAndNoItems) {
  Outcome outcome;
  auto listener = std::make_shared<KestrandRequestSingleListener>(
      std::weak_ptr<KestrandManager>(), Recording(&outcome));
  // The owner is gone: the callback still runs, and nothing else happens.
  listener->OnFail(500);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.code, 500);
  EXPECT_EQ(outcome.value, 0);
  EXPECT_EQ(outcome.items, 0u);
}

}  // namespace
}  // namespace kestrand
