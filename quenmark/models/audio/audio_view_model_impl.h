// The read-aloud player of one answer (or one piece of text) on the chat
// page: plays it through "kTTS", pauses, resumes and stops it, changes the
// speed, and shows the player's status and errors for the session it
// started. Several players may exist at once while "kTTS" plays one session
// at a time: a player that starts pauses the session of the player that
// started last, found through a weak reference so that a player that is gone
// (or a new one made at its address) is never taken for it.
//
// Lives on kevda's main looper: the page's actions and the model's events
// both arrive there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/audio/audio_records.h"
#include "quenmark/generated/audio/audio_view_models.h"

namespace tv {
class TTSBizModel;
}  // namespace tv

namespace tv::Audio {

class AudioViewModelImpl : public AudioViewModelStub {
 public:
  AudioViewModelImpl();
  ~AudioViewModelImpl() override;

  // The player that started last, or null when it is gone.
  static std::shared_ptr<kevda::ViewModel> LastPlayViewModel();

  const std::string& session_id() const { return session_id_; }

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleSetAgentId(SetAgentIdArgs&& args) override;
  void HandlePlay(PlayArgs&& args) override;
  void HandlePause(PauseArgs&& args) override;
  void HandleStop(StopArgs&& args) override;
  void HandleUpdatePlaySpeed(UpdatePlaySpeedArgs&& args) override;
  void HandlePlayText(PlayTextArgs&& args) override;

 private:
  enum class PlayKind { kHistory, kRealTime, kText };

  void OnStateChanged(const base::variant::Variant* params);
  // Pauses the model's current session when another player started last
  // and that session is in one of the states that `text` selects.
  void PauseOtherPlayer(TTSBizModel* tts, bool text);
  void MarkLastPlayer(const std::string& key);
  // What the same key again does: pause, resume or a new playback.
  void PlayOrToggle(TTSBizModel* tts,
                    const std::string& key,
                    PlayKind kind,
                    base::variant::Variant args);
  void Pause(const std::string& session_id);
  void Resume();
  void Stop(const std::string& session_id);
  void StartPlay(TTSBizModel* tts, PlayKind kind, base::variant::Variant args);
  void UpdateVoice(TTSBizModel* tts, const std::string& type, int32_t source);
  void InvokeStateChanged(int32_t status, int32_t code);

  base::threading::LooperChecker checker_{"AudioViewModelImpl"};
  std::string session_id_;
  std::string current_play_key_;
};

}  // namespace tv::Audio
