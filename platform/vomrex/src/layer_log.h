// The library's own log: lines at a level (1 errors .. 6 detail) written as
// the base layer's ".dwelp" blocks into the file "log-path" (the start
// dictionary) or "logger.log-path" names; until a file is named, and after
// a file cannot be written, lines go to standard error. A line never holds
// an auth buffer, a token, a key, a media byte or a frame's payload: callers
// write names, sizes and codes only.
//
// Threads: any; lines of different threads are kept whole and in the order
// they were written.
#pragma once

#include <string>
#include <string_view>

namespace vomrex::internal {

void LayerLog(int level, std::string_view line);

// Lines of a level above this one are dropped (1 to 6; 4 at first).
void SetLayerLogLevel(int level);
int LayerLogLevel();
bool LayerLogEnabled(int level);

// Moves the log to `path` (empty: back to standard error). False when the
// file cannot be opened for appending; the log then stays where it was.
bool SetLayerLogPath(const std::string& path);
std::string LayerLogPath();

}  // namespace vomrex::internal
