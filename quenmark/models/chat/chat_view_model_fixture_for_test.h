// Tests only: the kevda runtime and the module runtime with kChat bound, as
// the application runs them, and real in-memory conversations built through
// the chat message model. Everything runs on kevda's main looper.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Chat::test {

inline void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// kChat as the conversation service sees it, to hand it reports no real
// conversation makes; call on kevda's main looper.
inline kevda::IChatConversationListener* ChatModelListener() {
  return tv::TypeModelOf<kevda::IChatConversationListener>("kChat").model;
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

// Stands in for the selection model: answers
// with the mode and selection a test gives it, writes down the calls that
// change something, and fires what a test asks it to.
class ChatSelectedStandIn : public ChatSelectedBizModelStub {
 public:
  static ChatSelectedStandIn* Get() {
    return dynamic_cast<ChatSelectedStandIn*>(TypeModelOf("kChatSelected"));
  }
  void FireSelectMode(const SelectMode& new_mode, const std::string& conv) {
    mode = new_mode;
    auto event = std::make_unique<SelectModeChangedEvent>();
    event->mode = new_mode;
    event->conversation_id = conv;
    FireEvent(kEventSelectModeChangedEvent, std::move(event));
  }
  void FireSensitiveShare(const std::string& conv, const std::string& msg_id) {
    auto event = std::make_unique<ToggleedSensitiveShareEvent>();
    event->message.conversation_id = conv;
    event->message.msg_id = msg_id;
    FireEvent(kEventToggleedSensitiveShareEvent, std::move(event));
  }

  SelectMode mode;
  std::set<std::string> selected;
  std::vector<std::string> calls;

 protected:
  EnterSelectModeResult OnInvokeCallEnterSelectMode(
      EnterSelectModeArgs&& args) override {
    calls.push_back("enter " + args.conversation_id + " " +
                    std::to_string(args.select_type) + " " +
                    args.message.msg_id + " " +
                    std::to_string(args.message.content_index) + " " +
                    std::to_string(args.message.item_index));
    return {};
  }
  ExitSelectModeResult OnInvokeCallExitSelectMode(
      ExitSelectModeArgs&&) override {
    return {};
  }
  ToggleSelectedResult OnInvokeCallToggleSelected(
      ToggleSelectedArgs&& args) override {
    calls.push_back("toggle " + args.message.msg_id);
    if (!selected.erase(args.message.msg_id))
      selected.insert(args.message.msg_id);
    auto event = std::make_unique<SelectedMessagesChangedEvent>();
    event->conversation_id = args.message.conversation_id;
    FireEvent(kEventSelectedMessagesChangedEvent, std::move(event));
    return {};
  }
  IsSelectedResult OnInvokeCallIsSelected(IsSelectedArgs&& args) override {
    IsSelectedResult result;
    result.selected = selected.count(args.message.msg_id) > 0;
    return result;
  }
  GetSelectModeResult OnInvokeCallGetSelectMode(GetSelectModeArgs&&) override {
    GetSelectModeResult result;
    result.mode = mode;
    return result;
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

// Stands in for the suitability model: writes down each change asked for;
// a test fires the report of an accepted one.
class ChatSuitableStandIn : public ChatSuitableBizModelStub {
 public:
  static ChatSuitableStandIn* Get() {
    return dynamic_cast<ChatSuitableStandIn*>(TypeModelOf("kChatSuitable"));
  }
  void FireStateChanged(const std::string& msg_id, int64_t state) {
    auto event = std::make_unique<StateChangedEvent>();
    event->msg_id = msg_id;
    event->state = state;
    FireEvent(kEventStateChangedEvent, std::move(event));
  }
  // The answer to a like (1) or dislike (-1) of `msg_id` of `conv`; its
  // trace id, content and server index are derived from the message id.
  void FireResponse(const std::string& conv,
                    const std::string& msg_id,
                    int64_t state,
                    bool success,
                    int32_t code = 0,
                    const std::string& message = "") {
    auto event = std::make_unique<ModifyStateReponseEvent>();
    event->message.conversation_id = conv;
    event->message.msg_id = msg_id;
    event->message.ref_id = "trace-" + msg_id;
    event->message.index = static_cast<int64_t>(msg_id.size());
    event->message.aux_index = 100 + static_cast<int64_t>(msg_id.size());
    event->state = state;
    event->response.success = success;
    event->response.error_code = code;
    event->response.message = message;
    FireEvent(kEventModifyStateReponseEvent, std::move(event));
  }

  std::vector<std::string> calls;

 protected:
  ModifySuitableStateResult OnInvokeCallModifySuitableState(
      ModifySuitableStateArgs&& args) override {
    calls.push_back(args.message.conversation_id + " " + args.message.msg_id +
                    " " + args.message.ref_id + " " +
                    std::to_string(args.message.index) + " " +
                    std::to_string(args.message.aux_index) + " " +
                    std::to_string(args.state));
    return {};
  }
};

// Stands in for the selected-content model: writes down what it is told,
// and apart from that the conversations whose selection is cleared.
class ChatMsgItemContentStandIn : public ChatMsgItemContentBizModelStub {
 public:
  static ChatMsgItemContentStandIn* Get() {
    return dynamic_cast<ChatMsgItemContentStandIn*>(
        TypeModelOf("kChatMsgItemContent"));
  }
  std::vector<std::string> calls;
  std::vector<std::string> cleared;

 protected:
  SetSelectedContentIndexResult OnInvokeCallSetSelectedContentIndex(
      SetSelectedContentIndexArgs&& args) override {
    calls.push_back(args.conversation_id + " " + args.msg_id + " " +
                    std::to_string(args.content_index) + "/" +
                    std::to_string(args.total_count));
    return {};
  }
  GetSelectedContentIndexResult OnInvokeCallGetSelectedContentIndex(
      GetSelectedContentIndexArgs&&) override {
    return {};
  }
  ClearSelectedContentIndexResult OnInvokeCallClearSelectedContentIndex(
      ClearSelectedContentIndexArgs&& args) override {
    cleared.push_back(args.conversation_id);
    return {};
  }
};

// Binds the selection, suitability and selected-content stand-ins in place
// of the real models; bind them before RegisterChatModels, whose later
// bindings of the same rows are then refused.
inline void BindChatStandIns(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<ChatSelectedStandIn>());
  bindings.BindTypeModel(RegisterTypeModel<ChatSuitableStandIn>());
  bindings.BindTypeModel(RegisterTypeModel<ChatMsgItemContentStandIn>());
}

class ChatViewModelTest : public ::testing::Test {
 protected:
  ChatViewModelTest() {
    // The stand-ins go first: the first binding of a row stays.
    BindChatStandIns(runtime_.bindings());
    RegisterChatModels(runtime_.bindings());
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
