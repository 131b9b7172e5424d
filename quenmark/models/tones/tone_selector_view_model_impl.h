// View model 39: the voice selector outside the call, where the user picks
// the assistant's voice for the main agent. It lists the user's own voices,
// then the general ones, marks the voice the user chose and describes it, and
// sends a new choice to the tones model for the main agent. It loads the
// tones and the user's saved choice when it is made, and again, at most three
// times in its life, when the network or the tones model's connection comes
// back while they are still missing.
//
// The main agent and the chosen voice live in the process-wide
// tv::UserTones, which other threads write too: the view model reads and
// writes them only through its locked accessors.
//
// Lives on kevda's main looper: the page's actions, the models' events and
// the answers of its requests arrive there.
#pragma once

#include <cstdint>

#include "base/threading/looper_checker.h"
#include "quenmark/generated/tones/tones_view_models.h"

namespace tv::Tones {

class ToneSelectorViewModelImpl : public ToneSelectorViewModelStub {
 public:
  // Reloads the network and the connection's return may start, together.
  static constexpr int32_t kMaxRetries = 3;

  ToneSelectorViewModelImpl();
  ~ToneSelectorViewModelImpl() override;

 protected:
  void OnCreate() override;

  void HandleSelectTone(SelectToneArgs&& args) override;
  // Accepted, and nothing to do: the selector keeps no sound of its own.
  void HandleDispose(DisposeArgs&& args) override;

 private:
  void RequestTonesInfo();
  void RequestUserAgentDetail();
  // Publishes the chosen voice when one of the lists holds it.
  void UpdateSelectedToneInfo();
  // Publishes both lists, the chosen voice checked; first the voice.
  void UpdateToneList();
  void OnNetworkConnectivityChanged();
  void OnPbConnected(bool connected);

  base::threading::LooperChecker checker_{"ToneSelectorViewModelImpl"};
  // Reloads started by the network and the connection together.
  int32_t tones_retry_count_ = 0;
};

}  // namespace tv::Tones
