#include "util/time/time_util.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace util::time {
namespace {

std::atomic<int64_t> g_server_offset_ms{0};

TimeStruct FromTm(const std::tm& tm) {
  TimeStruct t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.day_of_week = tm.tm_wday;
  return t;
}

}  // namespace

int64_t GetTimestampMsec() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch())
      .count();
}

int64_t GetTimestamp() {
  return GetTimestampMsec() / 1000;
}

int64_t GetTickTimestampNanoseconds() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch())
      .count();
}

int64_t GetTickTimestampMsec() {
  return GetTickTimestampNanoseconds() / 1000000;
}

void SetServerTimestamp(int64_t server_seconds) {
  g_server_offset_ms.store(server_seconds * 1000 - GetTimestampMsec(),
                           std::memory_order_relaxed);
}

int64_t GetServerTimestampMsec(int /*clock_type*/) {
  return GetTimestampMsec() +
         g_server_offset_ms.load(std::memory_order_relaxed);
}

int64_t GetServerTimestamp(int clock_type) {
  return GetServerTimestampMsec(clock_type) / 1000;
}

TimeStruct MakeTime(int64_t seconds) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return FromTm(tm);
}

TimeStruct MakeTimeZoneTime(int64_t seconds, int offset_minutes) {
  std::time_t tt =
      static_cast<std::time_t>(seconds + int64_t{offset_minutes} * 60);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return FromTm(tm);
}

TimeStruct MakeBeijingTime(int64_t seconds) {
  return MakeTimeZoneTime(seconds, 8 * 60);
}

}  // namespace util::time
