// Tests of the crash agent, and the probe program they run, take a folder
// of their own as the program's.
#pragma once

#include <string>

#include "quenmark/platform/desktop/crash_agent.h"

namespace tv {

class CrashAgentProgramDirTestPeer {
 public:
  static void Set(const std::string& dir) { CrashAgentProgramDir::Set(dir); }
};

// The folder taken as the program's (empty restores the real one).
inline void SetProgramDirForTesting(const std::string& dir) {
  CrashAgentProgramDirTestPeer::Set(dir);
}

}  // namespace tv
