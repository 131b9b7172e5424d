// Finding the log files that cover a span of time, for log upload. The upload
// code describes the logs once: fixed files (collected whenever they exist)
// and hourly rules (a file per hour, named <prefix>_<time text><suffix>).
// CollectLogFile then lists the existing files of a span, off the main
// looper, and hands the full paths back on it. Zipping and uploading belong
// to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace base {
class AsyncTaskScope;
}  // namespace base

namespace kevda::utils::log_collection {

// How an hourly rule writes the time of its hour (Beijing time).
enum FileRuleKind : int32_t {
  kLogFileNameTime = 0,  // the base logger's hourly text, e.g. "2026121708"
  kDateOnly = 1,  // "20261217"; any other value reads as kLogFileNameTime
};

// Both registrations run on the main looper, and not while a collection is
// being prepared; entries are kept for the process, duplicates included. An
// empty `dir` means the log directory.
void AddCollectFile(const std::string& name, const std::string& dir);
void AddCollectFileRule(const std::string& prefix,
                        const std::string& suffix,
                        const std::string& dir,
                        int32_t kind);
// The same registration under the name the log-upload code uses.
inline void AddCollectPrefixFiles(const std::string& prefix,
                                  const std::string& suffix,
                                  const std::string& dir,
                                  int32_t kind) {
  AddCollectFileRule(prefix, suffix, dir, kind);
}

// The existing log files of [begin, end] (seconds since the epoch): the fixed
// files first, in registration order, then the hourly files hour by hour
// (rules in registration order, each path once). A span longer than 12 hours
// keeps its last 12; an end before the begin gives an empty list.
//
// Call on the main looper; elsewhere it only logs and `callback` never runs.
// `callback` runs later on the main looper, unless `scope` was reset or
// destroyed first.
void CollectLogFile(
    base::AsyncTaskScope& scope,
    uint64_t begin,
    uint64_t end,
    const std::function<void(std::vector<std::string>&)>& callback);

}  // namespace kevda::utils::log_collection
