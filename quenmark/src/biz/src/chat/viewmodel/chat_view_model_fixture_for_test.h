// Tests only: the kevda runtime and the module runtime with kChat bound, as
// the application runs them, and real in-memory conversations built through
// the chat message model. Everything runs on kevda's main looper.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/biz/chat/chat_message.h"
#include "kevda/services/biz/chat/mutable_message_content.h"
#include "kevda/services/biz/chat/src/protocols/entity_object.h"
#include "kevda/services/biz/chat/text_message_entities.h"
#include "kevda/services/biz/conversation/chat_conversation_manager.h"
#include "quenmark/src/biz/src/chat/bizmodel/chat_biz_model_impl.h"
#include "quenmark/src/biz_models/biz_model_env_for_test.h"
#include "quenmark/src/module_runtime/model_registry.h"
#include "quenmark/src/platform/Desktop/main_looper_call.h"
#include "quenmark/src/platform/Desktop/platform_models_for_test.h"

namespace tv::Chat::test {

inline void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

inline std::unique_ptr<kevda::ChatMessageEntity> TextEntityOf(
    const std::string& text) {
  std::unique_ptr<kevda::BaseEntityObject> object =
      kevda::BaseEntityObject::CreateFromJson(R"({"type":"text","msg":")" +
                                              text + R"("})");
  return kevda::ChatMessageEntity::From(object.get());
}

// A message of `conv` with one content of `texts.size()` text entities.
inline std::unique_ptr<kevda::ChatMessage> MessageOf(
    const std::string& conv,
    const std::string& id,
    bool question,
    uint64_t create_time,
    const std::vector<std::string>& texts,
    kevda::MutableMessageContent** content_out = nullptr) {
  std::unique_ptr<kevda::ChatMessage> message =
      kevda::MakeChatMessage(conv, id);
  message->SetSpeaker(question ? "human" : "ai");
  message->SetCreateTime(create_time);
  std::unique_ptr<kevda::MutableMessageContent> content =
      kevda::MutableMessageContent::Create(conv);
  for (const std::string& text : texts)
    content->Append(TextEntityOf(text));
  if (content_out)
    *content_out = content.get();
  message->AppendContent(std::move(content));
  return message;
}

// Stands in for the selection model, which is built elsewhere: answers
// every call with its defaults and fires what a test asks it to.
class ChatSelectedStandIn : public ChatSelectedBizModelStub {
 public:
  static ChatSelectedStandIn* Get() {
    return dynamic_cast<ChatSelectedStandIn*>(TypeModelOf("kChatSelected"));
  }
  void FireSelectMode(const SelectMode& mode, const std::string& conv) {
    auto event = std::make_unique<SelectModeChangedEvent>();
    event->mode = mode;
    event->conversation_id = conv;
    FireEvent(kEventSelectModeChangedEvent, std::move(event));
  }

 protected:
  EnterSelectModeResult OnInvokeCallEnterSelectMode(
      EnterSelectModeArgs&&) override {
    return {};
  }
  ExitSelectModeResult OnInvokeCallExitSelectMode(
      ExitSelectModeArgs&&) override {
    return {};
  }
  ToggleSelectedResult OnInvokeCallToggleSelected(
      ToggleSelectedArgs&&) override {
    return {};
  }
  IsSelectedResult OnInvokeCallIsSelected(IsSelectedArgs&&) override {
    return {};
  }
  GetSelectModeResult OnInvokeCallGetSelectMode(GetSelectModeArgs&&) override {
    return {};
  }
  GetSelectedMessagesResult OnInvokeCallGetSelectedMessages(
      GetSelectedMessagesArgs&&) override {
    return {};
  }
  GetSelectedMessagesCountResult OnInvokeCallGetSelectedMessagesCount(
      GetSelectedMessagesCountArgs&&) override {
    return {};
  }
};

class ChatViewModelTest : public ::testing::Test {
 protected:
  ChatViewModelTest() {
    RegisterChatModels(runtime_.bindings());
    runtime_.bindings().BindTypeModel(
        RegisterTypeModel<ChatSelectedStandIn>("kChatSelected"));
    runtime_.Init("");
  }
  ~ChatViewModelTest() override {
    OnMain([&] {
      view_models_.clear();
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }

  kevda::ChatConversation* Open(const std::string& id) {
    kevda::ChatConversation* conversation = nullptr;
    OnMain([&] {
      conversation = kevda::ChatConversationManager::GetInstance()
                         ->GetOrCreateConversation(id);
    });
    return conversation;
  }

  // A view model made and kept on the main looper, released there by the
  // fixture.
  template <typename T>
  T* Make() {
    T* raw = nullptr;
    OnMain([&] {
      auto view_model = std::make_shared<T>();
      raw = view_model.get();
      view_models_.push_back(std::move(view_model));
    });
    return raw;
  }

  template <typename Args>
  void Act(kevda::ViewModel* view_model, int32_t action, Args args) {
    OnMain([&] { view_model->Handle(action, std::move(args)); });
  }

  // The lines of the log whose source is `source` and that hold `needle`.
  size_t LogCount(const std::string& source, const std::string& needle) {
    size_t count = 0;
    std::istringstream in(env_.log().Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(source) != std::string::npos &&
          line.find(needle) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::vector<std::shared_ptr<kevda::ViewModel>> view_models_;
};

}  // namespace tv::Chat::test
