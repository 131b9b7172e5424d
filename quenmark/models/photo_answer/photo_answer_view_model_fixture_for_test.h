// Tests only: the kevda runtime and the module runtime with recording
// stand-ins for the photo-answer models, so that the question list and its
// conversations can be driven and watched on kevda's main looper. A load
// request stays unanswered until the test answers it, as a slow history
// load would.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::PhotoAnswer::test {

using Chat::test::OnMain;

// kPhotoAnswer as the question list sees it: writes down every request,
// keeps load requests pending until AnswerLoads, and answers the current
// chat conversation a test sets.
class PhotoAnswerStandIn : public PhotoAnswerBizModelStub {
 public:
  // `method` is "load", "clear" or "reselect", the names to pass to Count. A "clear" is recorded
  // with default options.
  struct Request {
    std::string method;
    std::string conversation_id;
    ChatOptions options;
    // Taken on the thread that delivers the request, so a test can check that it came on the main
    // looper.
    bool on_main_looper = false;
  };

  // Null when the model found as kPhotoAnswer is of another type.
  static PhotoAnswerStandIn* Get() {
    return dynamic_cast<PhotoAnswerStandIn*>(TypeModelOf("kPhotoAnswer"));
  }

  // Call on kevda's main looper.
  void AnswerLoads(bool success) {
    // Taken out first: a callback may ask for another load, which is then added to pending_loads_
    // without disturbing this loop and waits for the next AnswerLoads.
    auto loads = std::move(pending_loads_);
    // Has to come before the callbacks, or it would drop the loads they ask for.
    pending_loads_.clear();
    for (auto& load : loads) {
      InitialOrLoadPhotoAnswerResult result;
      result.success = success;
      result.code = success ? 0 : -1;
      load.callback(std::move(result));
    }
  }
  // Goes through the handler below, so listeners get the change event just as when the id is set
  // through the model's call.
  void SetCurrent(const std::string& id) {
    SetCurrentChatConversationIdArgs args;
    args.conversation_id = id;
    OnInvokeCallSetCurrentChatConversationId(std::move(args));
  }
  // A copy made under the lock, so the caller can walk it while further requests are recorded.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  // Works on the copy from Requests and must not hold lock_ around that call, as the mutex is not
  // recursive.
  size_t Count(const std::string& method) {
    size_t n = 0;
    for (const Request& r : Requests())
      n += r.method == method ? 1 : 0;
    return n;
  }

 protected:
  void OnInvokeAsyncCallInitialOrLoadPhotoAnswer(
      kevda::AsyncCall<InitialOrLoadPhotoAnswerArgs,
                       InitialOrLoadPhotoAnswerResult&&> call) override {
    // Recorded before the move below, which takes call.args away with the call.
    Record("load", call.args.conversation_id, call.args.chat_options);
    pending_loads_.push_back(std::move(call));
  }
  void OnInvokeAsyncCallClearPhotoAnswerCache(
      kevda::AsyncCall<ClearPhotoAnswerCacheArgs, ClearPhotoAnswerCacheResult&&>
          call) override {
    // Written down and nothing more: the callback gets no result from here.
    Record("clear", call.args.conversation_id, ChatOptions());
  }
  void OnInvokeAsyncCallReSelectQuestionAndGenerateAnswer(
      kevda::AsyncCall<ReSelectQuestionAndGenerateAnswerArgs,
                       ReSelectQuestionAndGenerateAnswerResult&&> call)
      override {
    // Answered within the call and with success, unlike a load, which waits for the test.
    Record("reselect", call.args.conversation_id, call.args.chat_options);
    ReSelectQuestionAndGenerateAnswerResult result;
    result.success = true;
    call.callback(std::move(result));
  }
  SetCurrentChatConversationIdResult OnInvokeCallSetCurrentChatConversationId(
      SetCurrentChatConversationIdArgs&& args) override {
    // Stored before the event goes out, so a listener that asks for the current id gets the new
    // one. The event is fired even when the id stays the same.
    current_ = args.conversation_id;
    auto event = std::make_unique<CurrentChatConversationChangedEvent>();
    event->conversation_id = current_;
    FireEvent(kEventCurrentChatConversationChangedEvent, std::move(event));
    return {};
  }
  GetCurrentChatConversationIdResult OnInvokeCallGetCurrentChatConversationId(
      GetCurrentChatConversationIdArgs&&) override {
    GetCurrentChatConversationIdResult result;
    result.conversation_id = current_;
    return result;
  }
  DetailViewTouchPointResult OnInvokeCallDetailViewTouchPoint(
      DetailViewTouchPointArgs&&) override {
    return {};
  }
  UpdateVoiceStateResult OnInvokeCallUpdateVoiceState(
      UpdateVoiceStateArgs&&) override {
    return {};
  }

 private:
  // Call it straight from a handler: the looper check looks at the thread that runs Record.
  void Record(const std::string& method,
              const std::string& id,
              const ChatOptions& options) {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back({method, id, options,
                         base::threading::LooperThread::IsCurrentLooper(
                             base::threading::LooperThread::MainLooper())});
  }

  // Guards requests_ alone; pending_loads_ and current_ are used without it.
  std::mutex lock_;
  std::vector<Request> requests_;
  // Whole calls, callbacks included, kept until AnswerLoads takes them out.
  std::vector<kevda::AsyncCall<InitialOrLoadPhotoAnswerArgs,
                               InitialOrLoadPhotoAnswerResult&&>>
      pending_loads_;
  std::string current_;
};

// kPhotoAnswerReport holding what the page last set.
class PhotoAnswerReportStandIn : public PhotoAnswerReportBizModelStub {
 public:
  static PhotoAnswerReportStandIn* Get() {
    return dynamic_cast<PhotoAnswerReportStandIn*>(
        TypeModelOf("kPhotoAnswerReport"));
  }
  // Public, so a test can prepare what is read back or look at what was set.
  ReportData data;

 protected:
  SetReportDataResult OnInvokeCallSetReportData(
      SetReportDataArgs&& args) override {
    data.agent_id = args.agent_id;
    data.chat_model_id = args.chat_model_id;
    data.source = args.source;
    data.page_id = args.page_id;
    data.refer_page_id = args.refer_page_id;
    data.trid = args.trid;
    return {};
  }
  GetReportDataResult OnInvokeCallGetReportData(GetReportDataArgs&&) override {
    GetReportDataResult result;
    result.report_data = data;
    return result;
  }
  // Events are accepted and dropped, without a trace in data.
  ReportEventResult OnInvokeCallReportEvent(ReportEventArgs&&) override {
    return {};
  }
};

// kParentalVerify writing down the mask states it is given.
class ParentalVerifyStandIn : public ParentalVerifyBizModelStub {
 public:
  static ParentalVerifyStandIn* Get() {
    return dynamic_cast<ParentalVerifyStandIn*>(TypeModelOf("kParentalVerify"));
  }
  // One entry for each call, repeats included, so a test sees every set and not just the changes.
  std::vector<bool> masks;

 protected:
  SetAnswerMaskStateResult OnInvokeCallSetAnswerMaskState(
      SetAnswerMaskStateArgs&& args) override {
    masks.push_back(args.show_answer_mask);
    return {};
  }
  // Answers with the default result whatever masks holds; a state that was set is not played back.
  GetAnswerMaskStateResult OnInvokeCallGetAnswerMaskState(
      GetAnswerMaskStateArgs&&) override {
    return {};
  }
};

// A question of conversation `cid` with a picture at `url`.
inline Question QuestionOf(const std::string& cid,
                           const std::string& url = "https://img.test/q.png") {
  // Only the conversation id and the picture's url vary; the rest is fixed, so tests can expect
  // these values word for word.
  Question question;
  question.conversation_id = cid;
  question.params.agent_id = "agent";
  question.params.model_id = "model";
  question.params.display_prompt = "what is x";
  question.params.medias.url = url;
  question.params.medias.width = 640;
  question.params.medias.height = 480;
  return question;
}

class PhotoAnswerViewModelTest : public ::testing::Test {
 protected:
  // `bind` false leaves every photo-answer row unbound.
  explicit PhotoAnswerViewModelTest(bool bind = true) {
    if (bind) {
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<PhotoAnswerStandIn>());
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<PhotoAnswerReportStandIn>());
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<ParentalVerifyStandIn>());
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<Chat::test::ChatMsgItemContentStandIn>());
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<Chat::test::ChatSelectedStandIn>());
    }
    runtime_.Init("");
    base::log::SetLogLevel(6);
  }

  PhotoAnswerStandIn* model() {
    PhotoAnswerStandIn* m = nullptr;
    OnMain([&] { m = PhotoAnswerStandIn::Get(); });
    return m;
  }

  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  // Declared before runtime_, so it is built first and destroyed last: the log is still there
  // while the runtime goes down.
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
};

}  // namespace tv::PhotoAnswer::test
