#include "quenmark/models/chat/chat_item_vm_helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"

namespace tv::Chat {
namespace {

using test::ChatSelectedStandIn;
using test::ChatSuitableStandIn;
using test::MessageOf;
using test::OnMain;

class ChatItemVmHelpersTest : public test::ChatViewModelTest {
 protected:
  // Answer "a1" of conversation "c1", with `content_flags` on its content.
  kevda::MutableMessageContent* AddAnswer(int64_t content_flags) {
    // The returned pointer refers to content inside the message that is then moved into the
    // conversation, so a test can go on changing it afterwards.
    kevda::ChatConversation* conv = Open("c1");
    kevda::MutableMessageContent* content = nullptr;
    OnMain([&] {
      auto message = MessageOf("c1", "a1", false, 1000, {"text"}, &content);
      message->SetServerIndex(42);
      content->SetTraceId("trace");
      content->SetFlags(content_flags);
      conv->AppendChatMessage(std::move(message));
    });
    return content;
  }
  // Flips the switch that decides whether share_btn_disable counts, both for a share and for the
  // check box.
  void SetSensitiveAtomic(bool enabled) {
    OnMain([&] {
      ChatBizModelStub::SetEnableSensitiveAtomicArgs args;
      args.enable_sensitive_atomic = enabled;
      ChatBizModelProxy::Create()->SetEnableSensitiveAtomic(std::move(args));
    });
  }
};

// Owner states and helpers live on the main looper.
struct MarkHelpers {
  // The states are declared before the helpers because the helpers take their addresses. Members
  // are destroyed in reverse order, so the helpers also go first.
  kevda::MutableState<ChatLikeData> like{ChatLikeData()};
  kevda::MutableState<ChatDislikeData> dislike{ChatDislikeData()};
  LikeVmHelper like_helper{&like};
  DislikeVmHelper dislike_helper{&dislike};
  int dislike_sets = 0;
};

TEST_F(ChatItemVmHelpersTest, MarksFollowOnlyTheAcceptedReport) {
  AddAnswer(kevda::kContentFlagLike);
  std::unique_ptr<MarkHelpers> h;
  OnMain([&] {
    h = std::make_unique<MarkHelpers>();
    // Counts sets of the dislike state, which lets the end of the test tell a skipped write from a
    // write of the same value.
    h->dislike.Observe(1, [&](const ChatDislikeData&) { ++h->dislike_sets; });
    h->like_helper.Active("c1", "a1", 0, 4);
    h->dislike_helper.Active("c1", "a1", 0, 4);
    EXPECT_TRUE(h->like_helper.IsSelected());
    EXPECT_FALSE(h->dislike_helper.IsSelected());
  });
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* call;  // the change asked of kChatSuitable, or null
    bool like;
    bool dislike;
  };
  ChatSuitableStandIn* suitable = nullptr;
  OnMain([&] { suitable = ChatSuitableStandIn::Get(); });
  ASSERT_NE(suitable, nullptr);
  // Steps build on one another, so their order matters. A call string lists conversation, message,
  // trace id, content index, server index and requested state: "c1 a1 trace 0 42 -1" asks for a
  // dislike on content 0.
  const Step steps[] = {
      {"liked, like clicked: clear asked, nothing shown yet",
       [&] { h->like_helper.Toggle(); }, "c1 a1 trace 0 42 0", true, false},
      {"the report clears the like",
       [&] { suitable->FireStateChanged("a1", 0); }, nullptr, false, false},
      {"dislike clicked", [&] { h->dislike_helper.Toggle(); },
       "c1 a1 trace 0 42 -1", false, false},
      {"a report for another message",
       [&] { suitable->FireStateChanged("a2", -1); }, nullptr, false, false},
      {"the report sets the dislike",
       [&] { suitable->FireStateChanged("a1", -1); }, nullptr, false, true},
      {"like clicked on a disliked message", [&] { h->like_helper.Toggle(); },
       "c1 a1 trace 0 42 1", false, true},
      {"its report swaps the marks",
       [&] { suitable->FireStateChanged("a1", 1); }, nullptr, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    OnMain([&] {
      // Cleared before each step so that the comparison sees this step's calls alone; a null call
      // means that none may be made.
      suitable->calls.clear();
      step.act();
      EXPECT_EQ(suitable->calls, step.call ? std::vector<std::string>{step.call}
                                           : std::vector<std::string>());
      EXPECT_EQ(h->like.GetValue().is_selected, step.like);
      EXPECT_EQ(h->dislike.GetValue().is_selected, step.dislike);
    });
  }
  // The same report twice: the second sets nothing.
  OnMain([&] {
    // The last step left the like set and the dislike clear. A second report of 1 finds the
    // dislike already clear, so OnStateChangedEvent returns before UpdateSelected and the count
    // stays.
    const int sets = h->dislike_sets;
    suitable->FireStateChanged("a1", 1);
    EXPECT_EQ(h->dislike_sets, sets);
    // Released on the main looper, where the states and helpers live.
    h.reset();
  });
}

TEST_F(ChatItemVmHelpersTest, ShareRefusedOnlyForAFlaggedMessage) {
  kevda::MutableMessageContent* content = AddAnswer(0);
  OnMain([&] {
    kevda::ContentSecurityInfo info;
    // Marks the share button as disabled, which the chat model reports as share_btn_disable. Both
    // cases below use this same message, so the switch alone makes the difference.
    info.button_attr = R"([{"buttonId":"shareButton","isDisable":true}])";
    content->SetSecurityFlag(info);
  });
  struct Case {
    bool sensitive_atomic;
    bool refused;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.sensitive_atomic);
    SetSensitiveAtomic(c.sensitive_atomic);
    OnMain([&] {
      bool share_disabled = false;
      ChatBizModelStub::GetConversationMessageArgs args;
      args.conversation_id = "c1";
      args.msg_id = "a1";
      share_disabled = ChatBizModelProxy::Create()
                           ->GetConversationMessage(std::move(args))
                           ->message.security_data.share_btn_disable;
      // Checks the precondition first: without the flag, the case with the switch off would pass
      // for the wrong reason. ASSERT_TRUE returns from the lambda only, not from the test.
      ASSERT_TRUE(share_disabled) << "the test's message must forbid sharing";
      kevda::MutableState<ChatToast> toast{ChatToast()};
      std::vector<int64_t> toasts;
      toast.Observe(1, [&](const ChatToast& t) { toasts.push_back(t.type); });
      ChatSelectedStandIn::Get()->calls.clear();
      std::unique_ptr<ShareVmHelper> share = ShareVmHelper::Create();
      share->Active("c1", "a1", 0, 7);
      share->Share(&toast);
      // Observing delivers the current value at once, hence the leading 0. A refusal adds 1 and
      // then 0 for the reset.
      const std::vector<int64_t> shown =
          c.refused ? std::vector<int64_t>{0, 1, 0} : std::vector<int64_t>{0};
      EXPECT_EQ(toasts, shown);
      // A refused share must not reach the selection model. An allowed one enters select mode with
      // conversation c1, select type 1, message a1, content index 0 and item index 7.
      EXPECT_EQ(ChatSelectedStandIn::Get()->calls,
                c.refused ? std::vector<std::string>()
                          : std::vector<std::string>{"enter c1 1 a1 0 7"});
    });
  }
}

TEST_F(ChatItemVmHelpersTest, ShareWithoutTheChatModelIsRefused) {
  // Takes the chat model away, so CanShare returns false before it uses any identity. That is why
  // the helper needs no Active here.
  runtime_.UnInit();
  OnMain([&] {
    kevda::MutableState<ChatToast> toast{ChatToast()};
    std::vector<int64_t> toasts;
    toast.Observe(1, [&](const ChatToast& t) { toasts.push_back(t.type); });
    std::unique_ptr<ShareVmHelper> share = ShareVmHelper::Create();
    share->Share(&toast);
    EXPECT_EQ(toasts, (std::vector<int64_t>{0, 1, 0}));
  });
}

TEST_F(ChatItemVmHelpersTest, CheckBoxFollowsSelectModeAndSelection) {
  AddAnswer(0);
  OnMain([&] {
    kevda::MutableState<ChatCheckBoxState> box{ChatCheckBoxState()};
    int sets = 0;
    box.Observe(1, [&](const ChatCheckBoxState&) { ++sets; });
    SelectItemVmHelper helper(&box);
    ChatSelectedStandIn* selected = ChatSelectedStandIn::Get();

    // Outside select mode the box is hidden, and it is disabled because the mode's type is not the
    // share type.
    helper.Active("c1", "a1", 0, 2);
    EXPECT_FALSE(box.GetValue().show_checkbox);
    EXPECT_FALSE(box.GetValue().enable);

    struct Case {
      bool in_select_mode;
      int64_t select_type;
      const char* conv;
      bool show;
      bool enable;
    };
    // Type 2 shows the box without enabling it, and type 1 enables it. The row for "c2" expects
    // the values of the row before it, since the event is ignored; the same mode sent for "c1"
    // then hides and disables the box.
    const Case cases[] = {
        {true, 2, "c1", true, false},   {true, 1, "c1", true, true},
        {true, 1, "c1", true, true},   // no change: still set
        {false, 0, "c2", true, true},  // another conversation
        {false, 0, "c1", false, false},
    };
    for (const Case& c : cases) {
      SelectMode mode;
      mode.in_select_mode = c.in_select_mode;
      mode.select_type = c.select_type;
      const int before = sets;
      selected->FireSelectMode(mode, c.conv);
      EXPECT_EQ(box.GetValue().show_checkbox, c.show);
      EXPECT_EQ(box.GetValue().enable, c.enable);
      // An event of the bound conversation sets the state exactly once, even if the values are the
      // same; one of another conversation does not set it.
      EXPECT_EQ(sets, before + (std::string(c.conv) == "c1" ? 1 : 0));
    }

    helper.Toggle();
    EXPECT_EQ(selected->calls, std::vector<std::string>{"toggle a1"});
    EXPECT_TRUE(box.GetValue().checked);

    // Bound to another message, the earlier one's selection is no concern.
    helper.Active("c1", "a2", 0, 3);
    EXPECT_FALSE(box.GetValue().checked);
    // Exactly one more set shows that rebinding ended the earlier subscriptions. If they had
    // survived, the selection event would run the handler twice and add two.
    const int before = sets;
    helper.Toggle();
    EXPECT_EQ(sets, before + 1);
    EXPECT_TRUE(box.GetValue().checked);
    helper.Deactive();
    selected->selected.clear();
  });
}

}  // namespace
}  // namespace tv::Chat
