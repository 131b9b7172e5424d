// The call media service (business service 7): it keeps the signed-in user
// in the audio/video channel and hands out the controllers of voice and
// video calls, reading answers aloud and speech input.
//
// Reached with QueryMediaService on kevda's main looper, where every
// operation runs. The getters answer pointers the service owns until the
// runtime shuts down; a controller that this build does not have yet is
// null, so callers test what they get.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class ASRController;
class AudioController;
class CallController;
class IChannelController;
class TonesController;
class TTSController;
class VideoController;

class MediaService : public BizService {
 public:
  ~MediaService() override = default;

  virtual ASRController* GetASRController() = 0;
  virtual TTSController* GetTTSController() = 0;
  virtual CallController* GetCallController() = 0;
  virtual AudioController* GetAudioController() = 0;
  virtual VideoController* GetVideoController() = 0;
  // Null when the service holds no channel controller.
  virtual IChannelController* GetChannelController() = 0;
  virtual TonesController* GetTonesController() = 0;

  // The audio/video library's media configuration file, the configuration
  // path of every join. A sign-in that waits for it is released by it.
  virtual void SetMediaConfigInfo(const std::string& path) = 0;
  // Logs only; false.
  virtual bool AppWillSuspend() = 0;
  // The latest fatal network error the library reported; 0 before one.
  virtual int32_t GetLatestNetworkFatalError() = 0;
};

void RegisterMediaServices();

}  // namespace kevda
