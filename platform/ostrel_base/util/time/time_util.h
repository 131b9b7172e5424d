// Wall-clock and monotonic time, and calendar break-down.
#pragma once

#include <cstdint>

namespace util::time {

// A broken-down calendar time. `year` is the full year, `month` 1..12,
// `day` 1..31, `day_of_week` 0 = Sunday.
struct TimeStruct {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int day_of_week = 4;
};

// Seconds / milliseconds since 1970-01-01 UTC.
int64_t GetTimestamp();
int64_t GetTimestampMsec();

// Monotonic clock, unaffected by changes of the wall clock.
int64_t GetTickTimestampMsec();
int64_t GetTickTimestampNanoseconds();

// Server time: the local clock corrected by the offset learnt from the last
// server answer (SetServerTimestamp). `clock_type` is accepted for callers
// that name one; every type reads the same corrected clock.
void SetServerTimestamp(int64_t server_seconds);
int64_t GetServerTimestamp(int clock_type = 1);
int64_t GetServerTimestampMsec(int clock_type = 1);

// Calendar fields of `seconds` since the epoch in the local time zone.
TimeStruct MakeTime(int64_t seconds);
// Calendar fields of `seconds` at a fixed offset from UTC.
TimeStruct MakeTimeZoneTime(int64_t seconds, int offset_minutes);
// Calendar fields in Beijing time (UTC+8, no daylight saving).
TimeStruct MakeBeijingTime(int64_t seconds);

}  // namespace util::time
