/*
 * Finds the media settings file beside the library and passes its path to the media service,
 * through the read-aloud model when that accepts it and directly otherwise. One flag under one
 * mutex links the automatic step with explicit configuration: either sets it, and a set flag turns
 * later runs of the step into no-ops.
 */
#include "quenmark/models/audio/media_config.h"

#include <filesystem>
#include <mutex>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/tts_controller.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/platform/desktop/kevda_startup.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv {

// Named: the unity build puts several files into one unit.
namespace media_config {
namespace {

constexpr char kMediaConfigFile[] = "vomrex.conf";
// The argument of the read-aloud model's InitConfig.
constexpr char kMediaConfigPathKey[] = "media_config_path";

// A function-local static is built on first use, so a call made during static initialization finds
// a ready mutex.
std::mutex& StepMutex() {
  static std::mutex mutex;
  return mutex;
}
bool step_done = false;

}  // namespace
}  // namespace media_config

std::string MediaConfigFilePath() {
  const std::string dir = LibraryDirectory();
  if (dir.empty())
    return std::string();
  return (std::filesystem::path(dir) / media_config::kMediaConfigFile).string();
}

void RunMediaConfigStepOnce() {
  {
    // The lock is held for the flag alone. The call to "kTTS" below ends in ApplyMediaConfig,
    // which takes the same non-recursive mutex, so holding it longer would deadlock.
    std::lock_guard<std::mutex> lock(media_config::StepMutex());
    if (media_config::step_done)
      return;
    media_config::step_done = true;
  }
  const std::string path = MediaConfigFilePath();
  // With ec, a path that cannot be examined counts as no file instead of throwing.
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    KLOG(3) << "vomrex.conf file not found. config_file_path: " << path;
    return;
  }
  if (kevda::BaseModel* tts = BizModelOf("kTTS")) {
    kevda::Variant args;
    args.Set(media_config::kMediaConfigPathKey, kevda::Variant(path));
    // A false answer, as the model gives without a controller, falls through to the direct
    // hand-over below.
    if (tts->Call(biz_methods::TTS::Sync::kInitConfig, &args, nullptr))
      return;
  } else {
    KLOG(3) << "tts_model is null";
  }
  // Without the read-aloud model (or its controller) nobody else would hand
  // the file over, and a call would wait for the channel for ever.
  kevda::MediaService* media = kevda::QueryMediaService();
  if (!media) {
    KLOG(3) << "media service is null, media config not set";
    return;
  }
  ApplyMediaConfig(media, nullptr, path, false);
}

void ApplyMediaConfig(kevda::MediaService* media,
                      kevda::TTSController* tts,
                      const std::string& path,
                      bool share_voice) {
  {
    std::lock_guard<std::mutex> lock(media_config::StepMutex());
    media_config::step_done = true;
  }
  if (media)
    media->SetMediaConfigInfo(path);
  if (tts)
    tts->UpdateShareVoice(share_voice);
}

void MediaConfigStep::Forget() {
  std::lock_guard<std::mutex> lock(media_config::StepMutex());
  media_config::step_done = false;
}

}  // namespace tv
