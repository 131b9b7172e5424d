// Tests of the models that run the media configuration step run it again.
#pragma once

#include "quenmark/models/audio/media_config.h"

namespace tv {

class MediaConfigStepTestPeer {
 public:
  static void Forget() { MediaConfigStep::Forget(); }
};

namespace test {
// The next RunMediaConfigStepOnce runs the step again.
inline void ResetMediaConfigStepForTest() {
  MediaConfigStepTestPeer::Forget();
}
}  // namespace test

}  // namespace tv
