// Tests only: kevda's runtime against the API peer and the module runtime
// with the chat models bound as the application binds them, real in-memory
// conversations, and recorders of the selection and suitability events.
// Every call goes to kevda's main looper.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_msg_item_content_biz_model_impl.h"
#include "quenmark/models/chat/chat_selected_biz_model_impl.h"
#include "quenmark/models/chat/chat_suitable_biz_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Chat::test {

inline void OnMainLooper(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// One message as the conversation holds it.
struct StoredMessage {
  std::string id{};
  bool question = false;
  std::string server_id{};
  int64_t server_index = -1;
  std::string pair_id{};
  std::string server_pair_id{};
  int64_t server_pair_index = -1;
  int64_t flags = 0;
  int64_t security_flags = 0;
  std::string text = "text";
  bool streaming = false;  // the answer still being written
};

class ChatTypeModelsTest : public ::testing::Test {
 protected:
  // `with_chat` false binds the small chat models without kChat.
  // `more` binds further models (stand-ins first: the first binding of a
  // row stays).
  explicit ChatTypeModelsTest(
      bool with_chat = true,
      const std::function<void(ModelBindings&)>& more = nullptr) {
    if (more)
      more(runtime_.bindings());
    if (with_chat) {
      RegisterChatModels(runtime_.bindings());
    } else {
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<ChatMsgItemContentBizModelImpl>());
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<ChatSuitableBizModelImpl>());
      runtime_.bindings().BindTypeModel(
          RegisterTypeModel<ChatSelectedBizModelImpl>());
    }
    runtime_.Init("");
    base::log::SetLogLevel(6);
    // The suitability requests need a signed-in user.
    OnMainLooper([] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [] {
          bool yes = false;
          OnMainLooper([&] {
            yes = kevda::utils::GetCurrentAccountToken() == "token-1";
          });
          return yes;
        },
        20000));
  }
  ~ChatTypeModelsTest() override {
    OnMainLooper([&] {
      scope_.reset();
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
      // The platform keeps the signed-in user for the whole process: sign
      // out while the services still listen, so that they close this user's
      // databases and the next case starts signed out.
      kevda::PlatformLogout();
    });
  }

  void Add(const std::string& conv, const StoredMessage& stored) {
    OnMainLooper([&] {
      kevda::ChatConversation* conversation =
          kevda::ChatConversationManager::GetInstance()
              ->GetOrCreateConversation(conv);
      std::unique_ptr<kevda::ChatMessage> message =
          kevda::MakeChatMessage(conv, stored.id);
      message->SetSpeaker(stored.question ? "human" : "ai");
      message->SetServerId(stored.server_id);
      message->SetServerIndex(stored.server_index);
      message->SetPairId(stored.pair_id);
      message->SetServerPairId(stored.server_pair_id);
      message->SetServerPairIndex(stored.server_pair_index);
      message->SetFlags(stored.flags);
      message->SetSecurityFlags(stored.security_flags);
      std::unique_ptr<kevda::MutableMessageContent> content =
          kevda::MutableMessageContent::Create(conv);
      std::unique_ptr<kevda::BaseEntityObject> object =
          kevda::BaseEntityObject::CreateFromJson(R"({"type":"text","msg":")" +
                                                  stored.text + R"("})");
      content->Append(kevda::ChatMessageEntity::From(object.get()));
      kevda::MutableMessageContent* held = content.get();
      // A whole message comes sealed; a streaming one is opened once held.
      if (!stored.streaming)
        held->Seal(kevda::ChatMessageState::kFinished);
      message->AppendContent(std::move(content));
      conversation->AppendChatMessage(std::move(message));
      if (stored.streaming)
        held->Seal(kevda::ChatMessageState::kStreaming);
    });
  }

  // A question and its answer, each knowing the other locally.
  void AddPair(const std::string& conv,
               const std::string& q,
               const std::string& a,
               int64_t q_index,
               int64_t a_flags = 0,
               int64_t a_security = 0) {
    Add(conv, {q, true, "s-" + q, q_index, a, "s-" + a, q_index + 1});
    StoredMessage answer{a, false, "s-" + a, q_index + 1, q, "s-" + q, q_index};
    answer.flags = a_flags;
    answer.security_flags = a_security;
    Add(conv, answer);
  }

  template <typename Proxy>
  Proxy Client() {
    std::optional<Proxy> client;
    OnMainLooper([&] { client = Proxy::Create(); });
    EXPECT_TRUE(client.has_value());
    return client.value_or(Proxy(nullptr));
  }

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

  std::unique_ptr<tv::test::PeerAsApiBase> api_ =
      std::make_unique<tv::test::PeerAsApiBase>();
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::unique_ptr<kevda::AsyncScope> scope_;
};

}  // namespace tv::Chat::test
