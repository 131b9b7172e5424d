#include "quenmark/models/chat/chat_a_item_view_model_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"

namespace tv::Chat {
namespace {

using test::ChatMsgItemContentStandIn;
using test::ChatSelectedStandIn;
using test::OnMain;

constexpr char kSource[] = "chat_a_item_view_model_impl";

class AItemProbe : public ChatAItemViewModelImpl {
 public:
  // "(type,id) (type,id)".
  std::string entities() const {
    std::string text;
    for (const Entity& e : entities_->GetValue().entities) {
      if (!text.empty())
        text += ' ';
      text += "(" + std::to_string(e.type) + "," + std::to_string(e.id) + ")";
    }
    return text;
  }
  MessageContentInfo info() const { return message_content_info_->GetValue(); }
  // streaming, loading, toolbar, exception as "1010".
  std::string flags() const {
    return std::string(is_streaming_->GetValue() ? "1" : "0") +
           (is_loading_->GetValue() ? "1" : "0") +
           (show_toolbar_->GetValue() ? "1" : "0") +
           (loading_exception_->GetValue() ? "1" : "0");
  }
  bool checked() const { return checkbox_state_->GetValue().checked; }
};

class ChatAItemViewModelTest : public test::ChatViewModelTest {
 protected:
  // Answer "a1" of "c1" with one content per entry of `contents`, each a
  // list of entity JSON texts; the last content is left open.
  void AddAnswer(const std::vector<std::vector<std::string>>& contents) {
    conv_ = Open("c1");
    OnMain([&] {
      auto message = kevda::MakeChatMessage("c1", "a1");
      message->SetSpeaker("ai");
      for (const auto& entities : contents) {
        auto content = kevda::MutableMessageContent::Create("c1");
        for (const std::string& json : entities) {
          std::unique_ptr<kevda::BaseEntityObject> object =
              kevda::BaseEntityObject::CreateFromJson(json);
          content->Append(kevda::ChatMessageEntity::From(object.get()));
        }
        last_ = content.get();
        message->AppendContent(std::move(content));
      }
      conv_->AppendChatMessage(std::move(message));
    });
  }
  AItemProbe* Bind() {
    AItemProbe* item = Make<AItemProbe>();
    ChatAItemViewModelStub::BindArgs args;
    args.conversation_id = "c1";
    args.msg_id = "a1";
    args.item_index = 5;
    Act(item, ChatAItemViewModelStub::kActionBind, std::move(args));
    return item;
  }
  kevda::IChatMessage* Message() {
    return conv_->FindChatMessage("a1", nullptr);
  }

  kevda::ChatConversation* conv_ = nullptr;
  kevda::MutableMessageContent* last_ = nullptr;
};

const std::string kText = R"({"type":"text","msg":"t"})";

TEST_F(ChatAItemViewModelTest, BindShowsTheNewestContentAndItsEntityKinds) {
  AddAnswer({{kText},
             {kText, kText},
             {kText, R"({"type":"image","url":"u"})",
              R"({"type":"security","msg":"s"})",
              R"({"type":"continue_step","msg":"c"})"}});
  AItemProbe* item = Bind();
  OnMain([&] {
    EXPECT_EQ(item->info().current_content_index, 2u);
    EXPECT_EQ(item->info().total_content_count, 3u);
    EXPECT_EQ(item->entities(), "(1,0) (0,1) (2,2) (0,3)");
    EXPECT_EQ(ChatMsgItemContentStandIn::Get()->calls,
              std::vector<std::string>{"c1 a1 2/3"});
    EXPECT_EQ(item->flags(), "0100");  // open content, state 0: loading
  });
}

TEST_F(ChatAItemViewModelTest, EntityEventsEditTheListInRangeOrClamped) {
  AddAnswer({{kText, kText, kText}});
  AItemProbe* item = Bind();
  struct Case {
    const char* name;
    bool insert;
    int64_t content;
    int64_t a;  // insert: entity index; remove: start
    int64_t b;  // remove: end
    const char* entities;
    bool logged;
  };
  const Case cases[] = {
      {"insert at 1", true, 0, 1, 0, "(1,0) (1,1) (1,1) (1,2)", false},
      {"another content", true, 1, 1, 0, "(1,0) (1,1) (1,1) (1,2)", false},
      {"remove 1 to 3", false, 0, 1, 3, "(1,0) (1,2)", false},
      {"insert far past the end", true, 0, 9, 0, "(1,0) (1,2) (1,2)", true},
      {"insert before the start", true, 0, -4, 0, "(1,0) (1,0) (1,2) (1,2)",
       true},
      {"remove past the end", false, 0, 3, 7, "(1,0) (1,0) (1,2)", true},
      {"remove a reversed range", false, 0, 2, 1, "(1,0) (1,0) (1,2)", true},
  };
  kevda::IChatConversationListener* model_side = nullptr;
  OnMain([&] { model_side = test::ChatModelListener(); });
  ASSERT_NE(model_side, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = LogCount(kSource, "out of range");
    OnMain([&] {
      if (c.insert) {
        model_side->OnChatMessageEntityInsert(
            conv_, 0, Message(), c.content, nullptr, c.a, last_->GetEntity(0));
      } else {
        model_side->OnChatMessageEntityRemove(conv_, 0, Message(), c.content,
                                              nullptr, c.a, c.b);
      }
      EXPECT_EQ(item->entities(), c.entities);
    });
    EXPECT_EQ(LogCount(kSource, "out of range"), logged + (c.logged ? 1 : 0));
  }
}

TEST_F(ChatAItemViewModelTest, MessageStateDrivesTheFourFlags) {
  AddAnswer({{kText}});
  AItemProbe* item = Bind();
  struct Case {
    kevda::ChatMessageState state;
    const char* flags;
  };
  const Case cases[] = {
      {kevda::ChatMessageState::kStreaming, "1000"},
      {kevda::ChatMessageState::kFailed, "0001"},
      {kevda::ChatMessageState::kFinished, "0010"},
      {kevda::ChatMessageState::kStopped, "0010"},
      {kevda::ChatMessageState::kOpened, "0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    OnMain([&] {
      last_->UnSeal();
      last_->Seal(c.state);
      EXPECT_EQ(item->flags(), c.flags);
    });
  }
  // An ended content shows the tool bar also after a failure.
  OnMain([&] {
    last_->UnSeal();
    last_->SetFlags(kevda::kContentFlagDone);
    last_->Seal(kevda::ChatMessageState::kFailed);
    EXPECT_EQ(item->flags(), "0011");
  });
}

TEST_F(ChatAItemViewModelTest, CheckingTogglesTheSelectionOnce) {
  AddAnswer({{kText}});
  AItemProbe* item = Bind();
  ChatAItemViewModelStub::SetCheckedArgs check;
  check.checked = true;
  Act(item, ChatAItemViewModelStub::kActionSetChecked, check);
  Act(item, ChatAItemViewModelStub::kActionSetChecked, check);
  OnMain([&] {
    EXPECT_TRUE(item->checked());
    EXPECT_EQ(ChatSelectedStandIn::Get()->calls,
              std::vector<std::string>{"toggle a1"});
  });
  EXPECT_EQ(LogCount(kSource, " current checked state:1"), 1u);
}

TEST_F(ChatAItemViewModelTest, UnboundOrWithoutModelNothingChanges) {
  AddAnswer({{kText}});
  AItemProbe* item = Bind();
  Act(item, ChatAItemViewModelStub::kActionUnBind,
      ChatAItemViewModelStub::UnBindArgs());
  OnMain([&] {
    last_->Append(test::TextEntityOf("more"));
    last_->Seal(kevda::ChatMessageState::kStreaming);
    EXPECT_EQ(item->entities(), "(1,0)");
    EXPECT_EQ(item->flags(), "0100");
  });
  runtime_.UnInit();
  ChatAItemViewModelStub::BindArgs args;
  args.conversation_id = "c1";
  args.msg_id = "a1";
  Act(item, ChatAItemViewModelStub::kActionBind, std::move(args));
  EXPECT_EQ(LogCount(kSource, "model is null"), 1u);
  OnMain([&] { EXPECT_EQ(item->entities(), "(1,0)"); });
}

}  // namespace
}  // namespace tv::Chat
