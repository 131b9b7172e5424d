/*
 * Binds MediaPlayerService to its Linux implementation and hands out audio players that belong to
 * the caller alone.
 */
#include "kevda/platform/desktop/av/linux/media_player_service_impl.h"

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/platform/desktop/av/linux/kevda_audio_player.h"

namespace kevda {

void RegisterMediaPlayerServices() {
  RegisterService<MediaPlayerService, MediaPlayerServiceImpl>();
}

// Nothing is set up here; the logged address lets this line be paired with the same object's
// uninit line.
void MediaPlayerServiceImpl::OnInit() {
  KLOG(6) << "[media player service] on init, this = "
          << static_cast<const void*>(this);
}

void MediaPlayerServiceImpl::OnUnInit() {
  KLOG(6) << "[media player service] on uninit, this = "
          << static_cast<const void*>(this);
}

std::unique_ptr<AudioPlayer> MediaPlayerServiceImpl::CreateAudioPlayer() {
  return std::make_unique<KEVDAAudioPlayer>();
}

// Local players are the same type; the call is virtual, so overriding CreateAudioPlayer changes
// both.
std::unique_ptr<AudioPlayer> MediaPlayerServiceImpl::CreateLocalAudioPlayer() {
  return CreateAudioPlayer();
}

}  // namespace kevda
