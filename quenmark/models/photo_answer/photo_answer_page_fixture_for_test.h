// Tests only: the photo-answer page as a page drives it, through the
// exported view-model functions, on the kevda runtime with the real kChat,
// conversation services and photo-answer type models. The selection,
// suitability and selected-content models are not built: the chat view
// models' recording stand-ins take their rows in the test runtime only, and
// fire their events when a test asks; kAnalytics is the recording one of the
// type models' tests. With a peer, the API base is the API peer on 127.0.0.1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"
#include "quenmark/models/photo_answer/photo_answer_fixture_for_test.h"
#include "quenmark/models/photo_answer/photo_answer_models_registration.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::PhotoAnswer::test {

using Chat::test::ChatMsgItemContentStandIn;
using Chat::test::ChatSelectedStandIn;
using Chat::test::ChatSuitableStandIn;

// One state of one view model as the page sees it: every value's JSON
// member, in compact form.
class StateWatch {
 public:
  StateWatch(void* handle, int state_id) {
    KEVDAViewModelObserveState(handle, state_id, &tv::test::Recorder::OnText,
                               recorder_.Descriptor());
  }
  std::vector<std::string> Values() {
    std::vector<std::string> values;
    for (const std::string& text : recorder_.Texts()) {
      base::json::JsonValue value;
      if (value.ParseFromJson(text, text.size()) != base::json::kJsonParseOk ||
          !value.IsObject() || value.Size() != 1) {
        values.push_back("bad state text: " + text);
        continue;
      }
      for (const auto& member : value)
        values.push_back(member.second.ToCompactString());
    }
    return values;
  }
  // The values set since the last call.
  std::vector<std::string> Fresh() {
    std::vector<std::string> all = Values();
    std::vector<std::string> fresh(all.begin() + seen_, all.end());
    seen_ = all.size();
    return fresh;
  }
  int releases() const { return recorder_.releases; }

 private:
  tv::test::Recorder recorder_;
  size_t seen_ = 0;
};

class PhotoAnswerPageTest : public ::testing::Test {
 protected:
  explicit PhotoAnswerPageTest(bool with_peer = false)
      : api_(with_peer ? std::make_unique<tv::test::PeerAsApiBase>()
                       : nullptr) {
    AnalyticsRecord::Get() = AnalyticsRecord();
    Chat::test::BindChatStandIns(runtime_.bindings());
    Chat::RegisterChatModels(runtime_.bindings());
    RegisterPhotoAnswerModels(runtime_.bindings());
    runtime_.bindings().BindBizModel(
        tv::test::StandInBizModel<RecordingAnalyticsModel>("kAnalytics"));
    runtime_.Init("");
    base::log::SetLogLevel(6);
  }
  ~PhotoAnswerPageTest() override {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    Settle();
    Settle();
    watches_.clear();
    OnMain([] {
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }

  // A view model of `type` as an active page makes it; released by the
  // fixture.
  void* Open(int type) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr) << type;
    if (handle)
      handles_.push_back(handle);
    return handle;
  }
  void Release(void* handle) {
    std::erase(handles_, handle);
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
    Settle();
    Settle();  // released view models end on a later task
  }
  // The action as the page sends it; it has run once this returns.
  void Act(void* handle, int action, const std::string& json) {
    KEVDAViewModelHandle(handle, action, json.c_str());
    Settle();
  }
  StateWatch& Watch(void* handle, int state_id) {
    watches_.push_back(std::make_unique<StateWatch>(handle, state_id));
    Settle();
    return *watches_.back();
  }
  // Everything posted to kevda's main looper so far has run.
  static void Settle() {
    OnMain([] {});
  }
  void OnMainFire(std::function<void()> fire) { OnMain(std::move(fire)); }

  kevda::ChatConversation* OpenConversation(const std::string& id) {
    kevda::ChatConversation* conversation = nullptr;
    OnMain([&] {
      conversation = kevda::ChatConversationManager::GetInstance()
                         ->GetOrCreateConversation(id);
    });
    return conversation;
  }

  // kPhotoAnswer's current conversation.
  std::string CurrentConversation() {
    std::string id;
    OnMain([&] {
      if (std::optional<PhotoAnswerBizModelProxy> photo =
              PhotoAnswerBizModelProxy::Create()) {
        if (auto result = photo->GetCurrentChatConversationId({}))
          id = result->conversation_id;
      }
    });
    return id;
  }

  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  // Waits (bounded) until `done` holds, checking on kevda's main looper.
  static bool WaitFor(std::function<bool()> done, int ms = 20000) {
    return WaitOnMain(std::move(done), ms);
  }

  std::unique_ptr<tv::test::PeerAsApiBase> api_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::vector<void*> handles_;
  std::vector<std::unique_ptr<StateWatch>> watches_;
};

}  // namespace tv::PhotoAnswer::test
