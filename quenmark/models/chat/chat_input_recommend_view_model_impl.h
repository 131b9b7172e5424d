// View model 42: the recommendation strip under the chat input box. Hot
// words while the focused box is empty, suggestions for the typed text while
// the user types; hidden while the box has no focus, net search is off, an
// attachment is pending or the conversation is a project one. Every fact
// about the box is asked of kChatInput when needed; hot words and
// suggestions come from kRecommend.
#pragma once

#include <cstdint>
#include <string>

#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatInputRecommendViewModelImpl : public ChatInputRecommendViewModelStub {
 public:
  // The highlighted text of a suggestion's display form (empty, logged at
  // level 1, when it holds no span element).
  static std::string HighlightStrFromDisplayStyle(
      const std::string& display_style);

 protected:
  void OnCreate() override;
  void HandleRefreshHotRecommend(RefreshHotRecommendArgs&& args) override;
  void HandleClickInputRecommend(ClickInputRecommendArgs&& args) override;
  void HandleShowTemporaryChatIfNeed(
      ShowTemporaryChatIfNeedArgs&& args) override;
  void HandleClosekKyboard(ClosekKyboardArgs&& args) override;

 private:
  void ShowRecommendIfNeeded();
  void ShowHotRecommendIfNeeded();
  void ShowSearchRecommendIfNeeded();
  void RefreshSearchRecommend(const std::string& text);
  void HandleHotRecommendRequestResult(InputRecommendItems items);
  void HandleSearchRecommendRequestResult(InputRecommendItems items);
  bool CommonRecommendStateChecker();
  void HideRecommend(int64_t type);
  bool IsCurrentInputHasText();
  void ReportSugLatency();

  // The first hot-word refresh withdraws the service's running fetch, which
  // would otherwise refuse this one.
  bool first_hot_refresh_ = true;
  // Clock reading (ms) at the last text event that carried text.
  uint64_t input_change_time_ms_ = 0;
};

}  // namespace tv::Chat
