// What the call media service hands out of the audio/video channel: whether
// it is connected. Implemented by kevda::av::ChannelController.
#pragma once

namespace kevda {

class IChannelController {
 public:
  virtual ~IChannelController() = default;
  virtual bool IsChannelConnected() = 0;
};

}  // namespace kevda
