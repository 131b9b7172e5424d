// The media player service's implementation: stateless, it makes a
// KEVDAAudioPlayer on every request.
#pragma once

#include <memory>

#include "kevda/platform/desktop/av/linux/audio_player.h"

namespace kevda {

class MediaPlayerServiceImpl : public MediaPlayerService {
 public:
  void OnInit() override;
  void OnUnInit() override;
  std::unique_ptr<AudioPlayer> CreateAudioPlayer() override;
  std::unique_ptr<AudioPlayer> CreateLocalAudioPlayer() override;
};

// Registers MediaPlayerServiceImpl as core service 9.
void RegisterMediaPlayerServices();

}  // namespace kevda
