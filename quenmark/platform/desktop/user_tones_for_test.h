// Tests of the tones start each from a new process-wide holder.
#pragma once

#include "quenmark/platform/desktop/user_tones.h"

namespace tv {

class UserTonesTestPeer {
 public:
  // Ends the process-wide holder; the next GetInstance makes a new one.
  static void ResetInstance() { UserTones::EndInstance(); }
};

}  // namespace tv
