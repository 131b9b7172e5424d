// The media configuration step: the audio/video library's settings file
// "vomrex.conf" lies beside libquenmark.so, and the media service asks for
// the channel's authorisation only once it has been given that file. The
// first read-aloud view model and the call model's Init both run the step;
// it runs once per process, whichever comes first.
#pragma once

#include <string>

namespace kevda {
class MediaService;
class TTSController;
}  // namespace kevda

namespace tv {

// "vomrex.conf" in the directory of the library that holds this code; empty
// when that directory cannot be found.
std::string MediaConfigFilePath();

// The step, once per process under one flag: without the file it logs at
// level 3; otherwise it hands the path to "kTTS" (method 0,
// "media_config_path") when that model exists, else to ApplyMediaConfig
// itself. The flag stays set whatever happened, so a missing file is not
// looked for again. Runs on kevda's main looper (a model's Init or a view
// model's creation).
void RunMediaConfigStepOnce();

// What the step and "kTTS"'s method 0 both do, the one place that gives the
// media service its configuration: SetMediaConfigInfo with `path`, then the
// share-voice switch of `tts` when there is one. Sets the step's flag, so
// that a configuration a page gave first is not replaced by the step.
void ApplyMediaConfig(kevda::MediaService* media,
                      kevda::TTSController* tts,
                      const std::string& path,
                      bool share_voice);

// Whether RunMediaConfigStepOnce ran. Only the tests' peer
// (media_config_for_test.h) makes the next one run the step again.
class MediaConfigStep {
 private:
  friend class MediaConfigStepTestPeer;
  static void Forget();
};

}  // namespace tv
