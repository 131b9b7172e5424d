/*
 * Builds the one-line texts of project results, the recency label of a reply and the hash key of a
 * conversation query, and defines the records' special members. Two result types share ResultText,
 * and the project list's text puts its source in front of its base class's. The label compares
 * calendar fields and then ISO weeks, which Format gets from strftime through the std::tm that
 * ToTm fills. Both times must therefore be broken down in the same time zone beforehand. None of
 * this code keeps state between calls.
 */
#include <cstdio>
#include <ctime>
#include <set>

#include "base/variant/variant_util.h"
#include "kevda/services/project/project_biz_service.h"
#include "util/time/time_util.h"

namespace kevda::project {

namespace {

// A record with nothing set reads "err code:0, msg:, data:null".
std::string ResultText(int32_t code,
                       const std::string& message,
                       const base::variant::Variant& data) {
  return "err code:" + std::to_string(code) + ", msg:" + message +
         ", data:" + base::variant::VariantToStringWithout(&data, {}, false);
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// strftime reads the day of the year and the weekday for "%G-%V"; the
// calendar fields carry neither the first nor a checked second.
std::tm ToTm(const util::time::TimeStruct& t) {
  // Days before each month in a common year; the leap day is added separately below.
  static constexpr int kDaysBefore[] = {0,   31,  59,  90,  120, 151,
                                        181, 212, 243, 273, 304, 334};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so April 2025 becomes 125 and 3.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // Keeps both table lookups in range: a month outside 1 to 12 is looked up as January.
  const int month = t.month >= 1 && t.month <= 12 ? t.month : 1;
  // Counts from 0. 14 April 2025 gives 90 + 14 - 1 = 103; 31 December 2024 gives 334 + 31 - 1 + 1
  // = 365, the last 1 being the leap day.
  tm.tm_yday = kDaysBefore[month - 1] + t.day - 1 +
               (month > 2 && IsLeapYear(t.year) ? 1 : 0);
  // Sakamoto's weekday, so that the label does not trust a field the
  // conversion may have left at its default.
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count to the year before, so that a leap day affects only the dates after
  // it.
  int y = t.year - (month < 3 ? 1 : 0);
  // 0 is Sunday. 14 April 2025: 2025 + 506 - 20 + 5 + 5 + 14 = 2535, and 2535 % 7 = 1, a Monday.
  // Adding 7 and reducing again keeps a negative remainder within 0 to 6.
  tm.tm_wday =
      ((y + y / 4 - y / 100 + y / 400 + kOffsets[month - 1] + t.day) % 7 + 7) %
      7;
  return tm;
}

std::string Format(const util::time::TimeStruct& t, const char* format) {
  std::tm tm = ToTm(t);
  char text[32] = {};
  // Returns the length without the terminator, or 0 if the text doesn't fit, which makes the
  // result empty.
  size_t n = std::strftime(text, sizeof(text), format, &tm);
  return std::string(text, n);
}

}  // namespace

// The special members of the records are defaulted here, outside the classes, and still work
// member by member, so a new field needs no edit. The noexcept moves let std::vector move records
// when it grows instead of copying them.
CommonProjectResult::CommonProjectResult() = default;
CommonProjectResult::CommonProjectResult(const CommonProjectResult&) = default;
CommonProjectResult::CommonProjectResult(CommonProjectResult&&) noexcept =
    default;
CommonProjectResult& CommonProjectResult::operator=(
    const CommonProjectResult&) = default;
CommonProjectResult& CommonProjectResult::operator=(
    CommonProjectResult&&) noexcept = default;
CommonProjectResult::~CommonProjectResult() = default;

std::string CommonProjectResult::ToString() const {
  return ResultText(code, message, data);
}

GetProjectListResult::GetProjectListResult() = default;
GetProjectListResult::GetProjectListResult(const GetProjectListResult&) =
    default;
GetProjectListResult::GetProjectListResult(GetProjectListResult&&) noexcept =
    default;
GetProjectListResult& GetProjectListResult::operator=(
    const GetProjectListResult&) = default;
GetProjectListResult& GetProjectListResult::operator=(
    GetProjectListResult&&) noexcept = default;
GetProjectListResult::~GetProjectListResult() = default;

std::string GetProjectListResult::ToString() const {
  // The base class's name is needed: a plain ToString() would call this method again without end.
  return std::string("from db:") + (from_db ? "1" : "0") + "," +
         CommonProjectResult::ToString();
}

GetConversationListResult::GetConversationListResult() = default;
GetConversationListResult::GetConversationListResult(
    const GetConversationListResult&) = default;
GetConversationListResult::GetConversationListResult(
    GetConversationListResult&&) noexcept = default;
GetConversationListResult& GetConversationListResult::operator=(
    const GetConversationListResult&) = default;
GetConversationListResult& GetConversationListResult::operator=(
    GetConversationListResult&&) noexcept = default;
GetConversationListResult::~GetConversationListResult() = default;

CommonProjectKnowledgeResult::CommonProjectKnowledgeResult() = default;
CommonProjectKnowledgeResult::CommonProjectKnowledgeResult(
    const CommonProjectKnowledgeResult&) = default;
CommonProjectKnowledgeResult::CommonProjectKnowledgeResult(
    CommonProjectKnowledgeResult&&) noexcept = default;
CommonProjectKnowledgeResult& CommonProjectKnowledgeResult::operator=(
    const CommonProjectKnowledgeResult&) = default;
CommonProjectKnowledgeResult& CommonProjectKnowledgeResult::operator=(
    CommonProjectKnowledgeResult&&) noexcept = default;
CommonProjectKnowledgeResult::~CommonProjectKnowledgeResult() = default;

std::string CommonProjectKnowledgeResult::ToString() const {
  return ResultText(code, message, data);
}

CommonProjectNotify::CommonProjectNotify() = default;
CommonProjectNotify::CommonProjectNotify(const CommonProjectNotify&) = default;
CommonProjectNotify::CommonProjectNotify(CommonProjectNotify&&) noexcept =
    default;
CommonProjectNotify& CommonProjectNotify::operator=(
    const CommonProjectNotify&) = default;
CommonProjectNotify& CommonProjectNotify::operator=(
    CommonProjectNotify&&) noexcept = default;
CommonProjectNotify::~CommonProjectNotify() = default;

// Goes from the narrowest label to the widest and returns the first that fits. The order matters,
// since two days of one week usually share their month too.
std::string MakeLastRepliedTag(const util::time::TimeStruct& now,
                               const util::time::TimeStruct& replied) {
  // Compares dates, not elapsed time: at 08:00, a reply stamped 23:59 of the same day still shows
  // "23:59".
  if (now.year == replied.year && now.month == replied.month &&
      now.day == replied.day) {
    return Format(replied, "%H:%M");
  }
  // %G is the year the ISO week belongs to, which may differ from the calendar year: 31 December
  // 2024 and 2 January 2025 both give "2025-01". With %Y they would fall apart.
  if (Format(now, "%G-%V") == Format(replied, "%G-%V"))
    return "thisWeek";
  if (now.year == replied.year && now.month == replied.month)
    return "thisMonth";
  return "earlier";
}

}  // namespace kevda::project

namespace kevda {

using Params = ProjectBizService::GetConversationListParams;

Params::GetConversationListParams() = default;
Params::GetConversationListParams(const GetConversationListParams&) = default;
Params::GetConversationListParams(GetConversationListParams&&) noexcept =
    default;
Params& Params::operator=(const GetConversationListParams&) = default;
Params& Params::operator=(GetConversationListParams&&) noexcept = default;
Params::~GetConversationListParams() = default;

// 64-bit FNV-1a over the fields joined by "_", such as "agent-1_p1_1700000000_0_40". The direction
// is not part of the key, so queries that differ only in it share a hash.
std::string Params::Hash() const {
  const std::string key =
      agent_id + "_" + project_id + "_" + std::to_string(last_replied_at) +
      "_" + std::to_string(top_time) + "_" + std::to_string(limit);
  uint64_t hash = 14695981039346656037ull;
  // Unsigned, because a signed char would sign-extend bytes from 0x80 up, as in UTF-8 ids, and
  // change the hash's upper bits.
  for (unsigned char byte : key) {
    // FNV-1a mixes the byte in before multiplying; the product wraps modulo 2^64, which is well
    // defined for unsigned integers.
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits and the terminator. The zero padding keeps the length the same for small
  // values.
  char text[17] = {};
  std::snprintf(text, sizeof(text), "%016llx",
                static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace kevda
