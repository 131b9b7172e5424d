#include "quenmark/models/recommend/recommend_biz_model_impl.h"

#include <memory>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/recommend/recommend_biz_service.h"
#include "quenmark/platform/desktop/main_looper_call.h"

#define RECOMMEND_LOG(level)                  \
  if (::base::log::GetLogLevel() < (level)) { \
  } else                                      \
    __logwriter((level),                      \
                "quenmark/models/recommend/"  \
                "recommend_biz_model_impl",   \
                __LINE__, __func__, ::base::log::PrintLog, 1024)

namespace tv::Recommend {
namespace {

bool OnMainLooper() {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  return !main || base::threading::LooperThread::IsCurrentLooper(main);
}

template <typename Call, typename Result>
void Answer(Call& call, Result&& result) {
  if (call.callback)
    std::exchange(call.callback, nullptr)(std::forward<Result>(result));
}

// Completes `held` with `result` on the main looper unless the model is gone
// or the caller cancelled; `what` names the call in the cancelled line.
template <typename Call, typename Result>
void Deliver(std::weak_ptr<kevda::Model> model,
             std::shared_ptr<Call> held,
             Result result,
             const char* what) {
  auto run = [model, held, what, result = std::move(result)]() mutable {
    if (!model.lock())
      return;
    if (held->token && held->token->IsCancelled()) {
      RECOMMEND_LOG(6) << what << " cancelled";
      return;
    }
    Answer(*held, std::move(result));
  };
  if (OnMainLooper())
    return run();
  PostToMainLooper(FROM_HERE, std::move(run));
}

template <typename Call, typename Result>
void AnswerNoService(Call& call, Result result) {
  RECOMMEND_LOG(1) << RecommendBizModelImpl::kNoServiceMsg;
  result.success = false;
  result.code = RecommendBizModelImpl::kNoServiceCode;
  result.msg = RecommendBizModelImpl::kNoServiceMsg;
  Answer(call, std::move(result));
}

}  // namespace

RecommendBizModelImpl::RecommendBizModelImpl() = default;
RecommendBizModelImpl::~RecommendBizModelImpl() = default;

void RecommendBizModelImpl::OnInitialize() {
  RECOMMEND_LOG(6) << "init";
  RecommendBizModelStub::OnInitialize();
}

void RecommendBizModelImpl::OnUnInitialize() {
  RECOMMEND_LOG(6) << "unInit";
  RecommendBizModelStub::OnUnInitialize();
}

void RecommendBizModelImpl::OnInvokeAsyncCallGetRecommendHotWords(
    kevda::AsyncCall<GetRecommendHotWordsArgs, GetRecommendHotWordsResult&&>
        call) {
  kevda::RecommendBizService* service = kevda::QueryRecommendBizService();
  if (!service)
    return AnswerNoService(call, GetRecommendHotWordsResult{});
  int count = call.args.count;
  auto held = std::make_shared<decltype(call)>(std::move(call));
  service->FetchRecommendHotWords(
      count, [model = weak_from_this(), held](
                 bool success, const kevda::RecommendHotWordsResult& answer) {
        GetRecommendHotWordsResult result;
        result.success = success;
        result.code = answer.code;
        result.msg = answer.message;
        RECOMMEND_LOG(6) << "get hot words success: " << (success ? 1 : 0)
                         << " code: " << answer.code
                         << " msg: " << answer.message;
        if (success) {
          for (const kevda::RecommendHotWord& word : answer.hot_words) {
            HotWord item;
            item.id = word.id;
            item.text = word.text;
            result.hot_words.push_back(std::move(item));
          }
        }
        Deliver(model, held, std::move(result), "get hot words");
      });
}

void RecommendBizModelImpl::OnInvokeAsyncCallGetRecommendPromptSugs(
    kevda::AsyncCall<GetRecommendPromptSugsArgs, GetRecommendPromptSugsResult&&>
        call) {
  kevda::RecommendBizService* service = kevda::QueryRecommendBizService();
  if (!service)
    return AnswerNoService(call, GetRecommendPromptSugsResult{});
  std::string prompt = call.args.prompt;
  auto held = std::make_shared<decltype(call)>(std::move(call));
  service->FetchRecommendPromptSugs(
      prompt,
      [model = weak_from_this(), held](
          bool success, const kevda::RecommendPromptSugsResult& answer) {
        GetRecommendPromptSugsResult result;
        result.success = success;
        result.code = answer.code;
        result.msg = answer.message;
        result.session_id = answer.session_id;
        RECOMMEND_LOG(6) << "get prompt sugs success: " << (success ? 1 : 0)
                         << " code: " << answer.code
                         << " msg: " << answer.message;
        if (success) {
          for (const kevda::RecommendPromptSug& sug : answer.prompt_sugs) {
            PromptSug item;
            item.sug_id = sug.sug_id;
            item.sug = sug.sug;
            item.display = sug.display;
            result.prompt_sugs.push_back(std::move(item));
          }
        }
        Deliver(model, held, std::move(result), "get prompt sugs");
      });
}

void RecommendBizModelImpl::OnInvokeAsyncCallGetRecommendPromptHints(
    kevda::AsyncCall<GetRecommendPromptHintsArgs,
                     GetRecommendPromptHintsResult&&> call) {
  if (call.args.conversation_id.empty() || call.args.msg_id.empty()) {
    RECOMMEND_LOG(1) << "get recommend prompt hints params error";
    GetRecommendPromptHintsResult result;
    result.success = false;
    result.code = -2;
    result.msg = "param error";
    return Answer(call, std::move(result));
  }
  kevda::RecommendBizService* service = kevda::QueryRecommendBizService();
  if (!service)
    return AnswerNoService(call, GetRecommendPromptHintsResult{});
  std::string conversation_id = call.args.conversation_id;
  std::string msg_id = call.args.msg_id;
  int speech_index = call.args.speech_index;
  auto held = std::make_shared<decltype(call)>(std::move(call));
  service->FetchRecommendPromptHints(
      conversation_id, msg_id, speech_index,
      [model = weak_from_this(), held](
          bool success, const kevda::RecommendPromptHintsResult& answer) {
        GetRecommendPromptHintsResult result;
        result.success = success;
        result.code = answer.code;
        result.msg = answer.message;
        result.type = answer.type;
        result.title = answer.title;
        if (success) {
          for (const kevda::RecommendPromptHint& hint : answer.prompt_hints) {
            PromptHint item;
            item.prompt = hint.prompt;
            item.prompt_trace_id = hint.prompt_trace_id;
            item.hint_type = hint.hint_type;
            item.params_attach_prompt = hint.params_attach_prompt;
            item.jump_data = hint.jump_data;
            result.prompt_hints.push_back(std::move(item));
          }
        }
        Deliver(model, held, std::move(result), "get prompt hints");
      });
}

RecommendBizModelStub::ClearRecommendPromptSugsResult
RecommendBizModelImpl::OnInvokeCallClearRecommendPromptSugs(
    ClearRecommendPromptSugsArgs&&) {
  ClearRecommendPromptSugsResult result;
  if (kevda::RecommendBizService* service = kevda::QueryRecommendBizService())
    result.success = service->ClearRecommentPromptSugs();
  return result;
}

RecommendBizModelStub::ClearGetRecommendPromptHintsResult
RecommendBizModelImpl::OnInvokeCallClearGetRecommendPromptHints(
    ClearGetRecommendPromptHintsArgs&&) {
  ClearGetRecommendPromptHintsResult result;
  if (kevda::RecommendBizService* service = kevda::QueryRecommendBizService())
    result.success = service->ClearRecommentPromptHints();
  return result;
}

RecommendBizModelStub::CancelGetRecommendHotWordsResult
RecommendBizModelImpl::OnInvokeCallCancelGetRecommendHotWords(
    CancelGetRecommendHotWordsArgs&&) {
  CancelGetRecommendHotWordsResult result;
  if (kevda::RecommendBizService* service = kevda::QueryRecommendBizService())
    result.success = service->CancelFetchRecommendHotWords();
  return result;
}

}  // namespace tv::Recommend
