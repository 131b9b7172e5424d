// Tests of the signposts read what they write for the kernel's tracer from a
// file of their own.
#pragma once

#include <string>

#include "util/signpost/signpost.h"

namespace util::signpost {

class TraceMarkerTestPeer {
 public:
  static void SetPath(const std::string& path) { TraceMarker::SetPath(path); }
};

// Writes trace sections to `path` from now on (a path that does not open:
// nowhere).
inline void SetTraceMarkerPathForTest(const std::string& path) {
  TraceMarkerTestPeer::SetPath(path);
}

}  // namespace util::signpost
