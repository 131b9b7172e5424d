// The call page's short list of recommended prompts and whether it shows:
// only while the recommendation switch is on, the call is connected, the
// video is off, the call runs on the Miravel-O model, the list is not empty,
// and the user has neither picked a prompt nor asked a question of their
// own (once either happened the list stays hidden for the view model's
// life). Its exposure, a click on a prompt and a swipe of the list are
// reported through the typed "kCall".
//
// It reads the typed "kCall" (switch, model, list) and the legacy "kCall"
// (call status, video), and re-evaluates on the typed model's list event,
// the legacy model's status and video events and, when a subtitle model
// "kSubtitle" is found, its update that carries a question.
//
// Lives on kevda's main looper: it is made, driven and released there, and
// both call models fire their events there.
#pragma once

#include <cstdint>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallRecommendViewModelImpl : public CallRecommendViewModelStub {
 public:
  static constexpr char kExposureEvent[] =
      "OnPageMod#VoiceCallPage#main_mod#recommend_prompt_exposure";
  static constexpr char kClickEvent[] =
      "OnPageClick#VoiceCallPage#main_mod#recommend_prompt_click";
  static constexpr char kSwipeEvent[] =
      "OnPageClick#VoiceCallPage#main_mod#recommend_prompt_swipe";
  // The report key of the prompt texts.
  static constexpr char kTextsKey[] = "MV58";
  // The kind of subtitle update that carries a question the user asked.
  static constexpr int64_t kSubtitleKindQuestion = 1;

  CallRecommendViewModelImpl();
  ~CallRecommendViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;
  void HandleClickItem(ClickItemArgs&& args) override;
  void HandleSwipeList(SwipeListArgs&& args) override;

 private:
  void UpdateRecommendList();
  void UpdateRecommendVisible();
  // The first rule that hides the list, or null when it shows.
  const char* HiddenCause() const;

  void OnCallStatusChanged(const base::variant::Variant* params);
  void OnVideoStateChanged(const base::variant::Variant* params);
  void OnRecommendListChanged();
  void OnSubtitleInfoUpdate(int64_t kind);

  base::threading::LooperChecker checker_{"CallRecommendViewModelImpl"};
  // Both only ever go from false to true.
  bool clicked_ = false;
  bool question_received_ = false;
};

}  // namespace tv::Call
