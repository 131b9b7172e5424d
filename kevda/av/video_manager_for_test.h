// Tests make video managers of their own.
#pragma once

#include <memory>

#include "kevda/av/video_manager.h"

namespace kevda::av {

class VideoManagerTestPeer {
 public:
  // A manager of the caller's own, made on the main looper, with the same
  // stream as the process's; the test also sees it destroyed.
  static std::shared_ptr<VideoManager> Create() { return VideoManager::Make(); }
};

}  // namespace kevda::av
