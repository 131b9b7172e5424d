// A keystroke in the chat input box to the recommendation strip's new state
// at the page, against the API peer on 127.0.0.1 answering suggestions at
// once:
//   ours   the page's text change through the exports (view model 43's
//          InputTextChanged as JSON) -> kChatInput's event -> view model 42
//          -> kRecommend -> the recommendation service's request to the
//          peer and its answer -> the strip's state written as the page's
//          JSON (view model 42's observer). The iteration's time.
//   peer   the recommendation service's own fetch of the same text from the
//          same peer, answered on kevda's main looper: the stand-in's
//          answer time with the network road the strip rides on.
// Each text is a case variant of the peer's one highlighted suggestion, so
// every keystroke changes the text (an unchanged one fires nothing), none is
// answered from the service's cache, and every answer is shown.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/log/log.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/recommend/recommend_biz_service.h"
#include "kevda/services/recommend/recommend_biz_service_impl.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_view_models_registration.h"
#include "quenmark/models/recommend/recommend_models_registration.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace {

constexpr char kWord[] = "weatherforecast";
constexpr char kSugPath[] = "/api/user/agent/conversation/promptSug";

// The n-th case variant of kWord (distinct for n below 2^15).
std::string Variant(unsigned n) {
  std::string text = kWord;
  for (size_t i = 0; i < text.size(); ++i) {
    if (n & (1u << i))
      text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
  return text;
}

// Counts the strip's states that show suggestions.
struct Strip {
  std::mutex lock;
  std::condition_variable changed;
  int shown = 0;

  static void OnText(const char* json, void* ctx) {
    auto* self = static_cast<Strip*>(ctx);
    const std::string text = json ? json : "";
    // The page's JSON is written styled: "type": 1.
    if (text.find("\"type\": 1") == std::string::npos ||
        text.find(kWord) == std::string::npos)
      return;
    std::lock_guard guard(self->lock);
    ++self->shown;
    self->changed.notify_all();
  }
  static void OnRelease(void*) {}
  bool WaitFor(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10),
                            [&] { return shown >= count; });
  }
};

class Stack {
 public:
  Stack() {
    env_.remote().Set(kevda::kPromptSugQueryDurationKey,
                      base::variant::Variant(static_cast<long long>(0)));
    tv::Chat::RegisterChatModels(runtime_.bindings());
    tv::Chat::RegisterChatViewModels(runtime_.bindings());
    tv::Recommend::RegisterRecommendModels(runtime_.bindings());
    runtime_.Init("");
    base::log::SetLogLevel(3);
    api_->peer.Script(std::string(R"({")") + kSugPath +
                      R"(": {"status": 200, "body": {"code": 0, "msg": "ok",)"
                      R"( "data": {"sessionId": "s", "sug": [{"sugId": "1",)"
                      R"( "sug": ")" +
                      kWord + R"(", "display": "<span>)" + kWord +
                      R"(</span>"}]}}}})");
    tv::RunOnMainLooperAndWait(FROM_HERE, [] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "bench-user";
      info["token"] = "bench-token";
      kevda::PlatformLoginSucceeded(info);
    });
    for (int i = 0; i < 200 && !SignedIn(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The box: focused once, web search on, suggestions enabled.
    tv::RunOnMainLooperAndWait(FROM_HERE, [] {
      auto input = tv::Chat::ChatInputBizModelProxy::Create();
      input->SetFirstAutoShowKeyboard({});
      tv::Chat::ChatInputBizModelStub::SetEnablePromptSugArgs sug;
      sug.value = true;
      input->SetEnablePromptSug(sug);
    });
    text_input_ = KEVDAViewModelOf(43, 3);
    power_ = KEVDAViewModelOf(44, 3);
    strip_vm_ = KEVDAViewModelOf(42, 3);
    KEVDAViewModelObserveState(
        strip_vm_, 0, &Strip::OnText,
        KEVDACreateArcDescriptor(&strip_, &Strip::OnRelease));
    KEVDAViewModelHandle(power_, 0, R"({"search_type":1})");
    KEVDAViewModelHandle(text_input_, 0, R"({"new_state":1})");
  }

  static bool SignedIn() {
    bool yes = false;
    tv::RunOnMainLooperAndWait(FROM_HERE, [&] {
      yes = kevda::utils::GetCurrentAccountToken() == "bench-token";
    });
    return yes;
  }

  // One keystroke to the strip's state at the page; false when the state
  // did not come.
  bool Keystroke(const std::string& text) {
    int target;
    {
      std::lock_guard guard(strip_.lock);
      target = strip_.shown + 1;
    }
    const std::string json = R"({"has_text":true,"text":")" + text +
                             R"(","is_not_confirmed_input":false})";
    KEVDAViewModelHandle(text_input_, 1, json.c_str());
    return strip_.WaitFor(target);
  }

  // The service's own fetch of `text`, answered on the main looper.
  bool ServiceFetch(const std::string& text) {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    tv::PostToMainLooper(FROM_HERE, [&] {
      kevda::QueryRecommendBizService()->FetchRecommendPromptSugs(
          text, [&](bool, const kevda::RecommendPromptSugsResult&) {
            std::lock_guard guard(lock);
            answered = true;
            done.notify_all();
          });
    });
    std::unique_lock guard(lock);
    return done.wait_for(guard, std::chrono::seconds(10),
                         [&] { return answered; });
  }

  unsigned NextVariant() { return next_++ % (1u << 15); }

 private:
  std::unique_ptr<tv::test::PeerAsApiBase> api_ =
      std::make_unique<tv::test::PeerAsApiBase>();
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  Strip strip_;
  void* text_input_ = nullptr;
  void* power_ = nullptr;
  void* strip_vm_ = nullptr;
  unsigned next_ = 1;
};

Stack& TheStack() {
  static Stack* stack = new Stack();
  return *stack;
}

void BM_KeystrokeToStrip(benchmark::State& state) {
  Stack& stack = TheStack();
  for (auto _ : state) {
    if (!stack.Keystroke(Variant(stack.NextVariant()))) {
      state.SkipWithError("the strip did not change");
      return;
    }
  }
}

void BM_ServiceFetch(benchmark::State& state) {
  Stack& stack = TheStack();
  for (auto _ : state) {
    if (!stack.ServiceFetch(Variant(stack.NextVariant()))) {
      state.SkipWithError("the service did not answer");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison strip{
      "KeystrokeToStrip",
      [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
      },
      {{"ours", BM_KeystrokeToStrip}, {"service", BM_ServiceFetch}}};
  alternated_runs::Add(strip);
  // The library stack is left to the process's end; its folders go first.
  return alternated_runs::Main(argc, argv, [] {
    util::file::RemoveFoldersBeforeExitForTest();
    std::_Exit(0);
  });
}
