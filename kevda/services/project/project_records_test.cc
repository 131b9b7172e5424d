// The project records on their own: the query key against an independent
// FNV-1a, the recency labels with the calendar of a fixed time zone, and the
// result texts.
#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kevda/services/project/project_biz_service.h"
#include "util/time/time_util.h"

namespace kevda::project {
namespace {

using Params = ProjectBizService::GetConversationListParams;

// Gives the command's standard output without its final line ends, or an empty string if the
// command couldn't be started or printed nothing.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"),
                                             ::pclose);
  std::string out;
  if (!pipe)
    return out;
  std::array<char, 256> buffer{};
  // fgets fits here because the commands print text; a line longer than the buffer simply arrives
  // in pieces.
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()))
    out += buffer.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// FNV-1a as published, written out again in Python.
std::string PythonFnv1a(const std::string& text) {
  // The text travels as hex, so the shell sees only the characters 0-9 and a-f. It needs no
  // quoting, and UTF-8 bytes arrive unchanged.
  std::string hex;
  for (unsigned char c : text) {
    char byte[3];
    std::snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  // Python's integers don't overflow, so the mask does what uint64_t does by itself.
  return RunCommand(
      "python3 -c 'import sys\n"
      "h = 0xcbf29ce484222325\n"
      "for b in bytes.fromhex(sys.argv[1]):\n"
      "    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff\n"
      "print(\"%016x\" % h)' " +
      hex);
}

TEST(ProjectRecordsTest, HashIsFnv1aOfTheKeyTextWhateverTheDirection) {
  struct Case {
    const char* agent;
    const char* project;
    uint64_t last_replied_at;
    uint64_t top_time;
    int32_t limit;
    // The key text Hash is expected to build. The last row covers the largest uint64_t, a negative
    // limit and bytes above 0x7f.
    const char* text;
  } cases[] = {
      {"", "", 0, 0, 20, "__0_0_20"},
      {"agent-1", "p1", 1700000000, 0, 40, "agent-1_p1_1700000000_0_40"},
      {"a", "项目", 18446744073709551615ull, 7, -3,
       "a_项目_18446744073709551615_7_-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Params params;
    params.agent_id = c.agent;
    params.project_id = c.project;
    params.last_replied_at = c.last_replied_at;
    params.top_time = c.top_time;
    params.limit = c.limit;
    const std::string expected = PythonFnv1a(c.text);
    // Without python3 the expected value is empty; stopping here names the cause instead of
    // showing a mismatched hash.
    ASSERT_EQ(expected.size(), 16u) << "python3 did not answer";
    EXPECT_EQ(params.Hash(), expected);
    params.direction = true;
    EXPECT_EQ(params.Hash(), expected);
  }
}

TEST(ProjectRecordsTest, DefaultsAndResultTexts) {
  Params params;
  EXPECT_FALSE(params.direction);
  EXPECT_EQ(params.limit, 20);
  EXPECT_EQ(params.last_replied_at, 0u);
  EXPECT_EQ(params.top_time, 0u);

  CommonProjectResult common;
  EXPECT_EQ(common.ToString(), "err code:0, msg:, data:null");
  common.code = -1;
  common.message = "m";
  common.data = base::variant::Variant(base::variant::kVariantTypeMap);
  common.data.Set("k", 1);
  // Compared with the variant's own text, so this test doesn't fix how a map is printed.
  EXPECT_EQ(common.ToString(),
            "err code:-1, msg:m, data:" + common.data.ToString());
  GetProjectListResult list;
  EXPECT_EQ(list.ToString(), "from db:0,err code:0, msg:, data:null");
  list.from_db = true;
  EXPECT_EQ(list.ToString(), "from db:1,err code:0, msg:, data:null");
  CommonProjectKnowledgeResult knowledge;
  EXPECT_EQ(knowledge.ToString(), "err code:0, msg:, data:null");
}

// Runs with a fixed time zone, because the labels depend on local dates. TZ belongs to the whole
// process, so the earlier value is put back for the tests that follow.
class LastRepliedTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TZ");
    // Kept apart from the value, since a TZ that is unset and one that is empty are different
    // things.
    had_tz_ = old != nullptr;
    if (had_tz_)
      old_tz_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Seconds of a local time in the fixed zone.
  static int64_t Local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Leaves it to mktime to find out whether summer time applies. The table has dates on both
    // sides of the change, so a fixed 0 would move the April times by an hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&tm));
  }

  // Asks the system's date command, so the weeks are checked by code independent of ToTm and its
  // tables.
  static std::string IsoWeek(int64_t seconds) {
    return RunCommand("TZ=Europe/Berlin date +%G-%V -d @" +
                      std::to_string(seconds));
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LastRepliedTagTest, LabelsByCalendar) {
  struct Case {
    int64_t now;
    int64_t replied;
    // The rows cross a year's end in both directions: 31 December 2024 already belongs to week
    // 2025-01, and 1 January 2027 still belongs to 2026-53. The week of 31 March 2025 shows that
    // "thisWeek" also wins across a month's end.
    const char* label;
  } cases[] = {
      {Local(2025, 4, 14, 12, 0), Local(2025, 4, 14, 9, 5), "09:05"},
      {Local(2025, 4, 14, 8, 0), Local(2025, 4, 14, 23, 59), "23:59"},
      {Local(2025, 1, 2, 12, 0), Local(2024, 12, 31, 18, 0), "thisWeek"},
      {Local(2025, 4, 1, 12, 0), Local(2025, 3, 31, 10, 0), "thisWeek"},
      {Local(2025, 4, 14, 12, 0), Local(2025, 4, 13, 22, 0), "thisMonth"},
      {Local(2025, 4, 14, 12, 0), Local(2025, 3, 31, 10, 0), "earlier"},
      {Local(2027, 1, 1, 12, 0), Local(2026, 12, 28, 10, 0), "thisWeek"},
      {Local(2025, 4, 14, 12, 0), 0, "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + std::to_string(c.replied));
    const std::string label = MakeLastRepliedTag(
        util::time::MakeTime(c.now), util::time::MakeTime(c.replied));
    EXPECT_EQ(label, c.label);
    // The ISO-week rows, by the system's own calendar.
    const bool same_week = IsoWeek(c.now) == IsoWeek(c.replied);
    // Together these checks catch an ISO week that is wrong either way. Rows labelled with a time
    // of day are left out, as the week plays no part in them.
    if (label == "thisWeek") {
      EXPECT_TRUE(same_week);
    }
    if (label == "thisMonth" || label == "earlier") {
      EXPECT_FALSE(same_week);
    }
  }
}

}  // namespace
}  // namespace kevda::project
