/*
 * Runs the view model against the real quick-bar model and records each state value as a line of
 * text, so that one comparison checks content, order and number of updates. Model calls and page
 * actions run on the main looper, where the observers also write their lines. Seen() empties the
 * record, so each expectation covers just the steps since the one before. The single test is one
 * long sequence whose later steps depend on the show type and skills set earlier.
 */
#include "quenmark/models/chat/chat_input_box_quick_view_view_model_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/models/chat/chat_input_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_input_box_quick_view_view_model_impl_test {
namespace {

using Bar = ChatInputQuickBarBizModelStub;
using Strings = std::vector<std::string>;
using test::OnMainLooper;

// Puts a space before each id and a star after a pinned one: s1 and a pinned s2 give " s1 s2*",
// and an empty list gives nothing.
std::string Ids(const std::vector<ChatInputBoxQuickViewItem>& items) {
  std::string out;
  for (const ChatInputBoxQuickViewItem& item : items)
    out += " " + item.item_id + (item.pinned ? "*" : "");
  return out;
}

// Every value the page would receive, as "state: ids".
struct QuickView : ChatInputBoxQuickViewViewModelImpl {
  // Each observer receives the current value at once, which is why four lines are there before the
  // model has changed.
  void Watch(Strings* seen) {
    quick_view_pannied_items_->Observe(1, [seen](const auto& v) {
      seen->push_back("pinned:" +
                      Ids(v.chat_input_box_quick_view_pinned_items));
    });
    quick_view_skill_items_->Observe(1, [seen](const auto& v) {
      seen->push_back("skills:" + Ids(v.chat_input_box_quick_view_skill_items));
    });
    quick_view_all_items_->Observe(1, [seen](const auto& v) {
      seen->push_back("all:" + Ids(v.chat_input_box_quick_view_all_items));
    });
    user_pin_push_call_back_->Observe(1, [seen](const auto& v) {
      seen->push_back("push " + std::to_string(v.received_push));
    });
  }
};

class QuickViewTest : public test::ChatInputModelsTest {
 protected:
  QuickViewTest() {
    Reply("api/agent/skill/operation", test::Envelope("{}"));
    OnMainLooper([&] {
      view_ = std::make_shared<QuickView>();
      kevda::ViewModelInternalApi::PerformCreate(*view_, nullptr);
      view_->Watch(&seen_);
    });
  }
  ~QuickViewTest() override {
    // The view is released on the main looper while seen_ still exists, since its observers hold a
    // pointer to seen_.
    OnMainLooper([&] { view_.reset(); });
  }
  Strings Seen() {
    Strings out;
    OnMainLooper([&] { out.swap(seen_); });
    return out;
  }
  template <typename Args>
  void Act(int32_t action, Args args) {
    // Enters through the numbered action, the way to the protected handlers.
    OnMainLooper([&] { view_->Handle(action, std::move(args)); });
  }

  std::shared_ptr<QuickView> view_;
  Strings seen_;  // main looper only
};

TEST_F(QuickViewTest, StatesFollowTheQuickBarModel) {
  // The values at observation: empty lists, no push.
  EXPECT_EQ(Seen(), (Strings{"pinned:", "skills:", "all:", "push 0"}));
  OnMainLooper([] {
    auto bar = ChatInputQuickBarBizModelProxy::Create();
    Bar::SetChatInputBoxShowTypeArgs type;
    // Setting the type fires no event. It must come before the skill list, which is built
    // according to it.
    type.show_type = 0;
    bar->SetChatInputBoxShowType(type);
    Bar::SetSkillListArgs skills;
    skills.items.resize(2);
    skills.items[0].item_id = "s1";
    skills.items[1].item_id = "s2";
    bar->SetSkillList(std::move(skills));
  });
  EXPECT_EQ(Seen(), (Strings{"pinned:", "skills: s1 s2"}));

  ChatInputBoxQuickViewViewModelStub::UserPinSkillArgs pin;
  pin.skill_id = "s2";
  Act(ChatInputBoxQuickViewViewModelStub::kActionUserPinSkill, pin);
  // The skill panel keeps the order of the skill list and only marks s2, while the pinned list
  // holds s2 alone.
  EXPECT_EQ(Seen(), (Strings{"pinned: s2*", "skills: s1 s2*"}));
  // A skill the model does not hold changes nothing.
  pin.skill_id = "nope";
  Act(ChatInputBoxQuickViewViewModelStub::kActionUserPinSkill, pin);
  EXPECT_EQ(Seen(), Strings{});

  // Each push is a fresh value, though the value stays the same.
  PushQuickBar(2);
  // The repeated sequence id still gets through, because the model drops only ids lower than the
  // last one.
  PushQuickBar(2);
  EXPECT_EQ(Seen(), (Strings{"push 1", "push 1"}));

  // The pinned view ignores the bar's count; the all-items view applies it.
  ChatInputBoxQuickViewViewModelStub::UserQuickBarShowCountArgs count;
  count.show_count = -1;
  Act(ChatInputBoxQuickViewViewModelStub::kActionUserQuickBarShowCount, count);
  EXPECT_EQ(Seen(), Strings{});
  OnMainLooper([] {
    Bar::SetChatInputBoxShowTypeArgs type;
    type.show_type = 1;
    auto bar = ChatInputQuickBarBizModelProxy::Create();
    bar->SetChatInputBoxShowType(type);
    Bar::SetSkillListArgs skills;
    skills.items.resize(2);
    skills.items[0].item_id = "s1";
    skills.items[1].item_id = "s2";
    // These are new items without pins, and show type 1 merges none from the cache, so s2 has lost
    // its star.
    bar->SetSkillList(std::move(skills));
  });
  EXPECT_EQ(Seen(), Strings{"all: s1 s2"});
  // A count of 1 skips s1 in the all-items list and leaves s2 for the panel.
  count.show_count = 1;
  Act(ChatInputBoxQuickViewViewModelStub::kActionUserQuickBarShowCount, count);
  EXPECT_EQ(Seen(), Strings{"skills: s2"});
}

}  // namespace
}  // namespace chat_input_box_quick_view_view_model_impl_test
}  // namespace tv::Chat
