// kRecommend: the chat input box's recommendations (hot words, prompt
// suggestions for the typed text, prompt hints for a message), a thin
// asynchronous layer over the recommendation service. All state (caches,
// running requests, timers) lives in the service.
#pragma once

#include "quenmark/generated/recommend/recommend_type_models.h"

namespace tv::Recommend {

class RecommendBizModelImpl : public RecommendBizModelStub {
 public:
  // What an asynchronous call answers at once when the service is missing:
  // the caller must not wait for an answer that never comes.
  static constexpr int32_t kNoServiceCode = -1;
  static constexpr const char* kNoServiceMsg = "recommend service not found";

  RecommendBizModelImpl();
  ~RecommendBizModelImpl() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;

  ClearRecommendPromptSugsResult OnInvokeCallClearRecommendPromptSugs(
      ClearRecommendPromptSugsArgs&& args) override;
  ClearGetRecommendPromptHintsResult OnInvokeCallClearGetRecommendPromptHints(
      ClearGetRecommendPromptHintsArgs&& args) override;
  CancelGetRecommendHotWordsResult OnInvokeCallCancelGetRecommendHotWords(
      CancelGetRecommendHotWordsArgs&& args) override;
  void OnInvokeAsyncCallGetRecommendHotWords(
      kevda::AsyncCall<GetRecommendHotWordsArgs, GetRecommendHotWordsResult&&>
          call) override;
  void OnInvokeAsyncCallGetRecommendPromptSugs(
      kevda::AsyncCall<GetRecommendPromptSugsArgs,
                       GetRecommendPromptSugsResult&&> call) override;
  void OnInvokeAsyncCallGetRecommendPromptHints(
      kevda::AsyncCall<GetRecommendPromptHintsArgs,
                       GetRecommendPromptHintsResult&&> call) override;
};

}  // namespace tv::Recommend
