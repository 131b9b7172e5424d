#include "quenmark/models/chat/chat_input_quick_bar_biz_model_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_input_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_input_quick_bar_biz_model_impl_test {
namespace {

using Stub = ChatInputQuickBarBizModelStub;
using Items = std::vector<ChatInputBoxButtonItem>;
using Strings = std::vector<std::string>;
using test::OnMainLooper;

constexpr char kPinPath[] = "api/agent/skill/operation";

ChatInputBoxButtonItem Item(int32_t type,
                            const std::string& id,
                            bool pinned = false,
                            int64_t index = -1,
                            std::vector<std::string> functions = {}) {
  ChatInputBoxButtonItem item;
  item.item_type = type;
  item.item_id = id;
  item.title = "t-" + id;
  item.pinned = pinned;
  item.pinned_index = index;
  item.functions = std::move(functions);
  return item;
}

Items Functions(int n) {
  Items items;
  for (int i = 0; i < n; ++i)
    items.push_back(Item(1, "f" + std::to_string(i)));
  return items;
}

// "id" for an item, "id*" when pinned, "id!" when disabled.
std::string Ids(const Items& items) {
  std::string out;
  for (const ChatInputBoxButtonItem& item : items) {
    out += (out.empty() ? "" : " ") + item.item_id;
    if (item.pinned)
      out += "*";
    if (item.disable)
      out += "!";
  }
  return out;
}

class QuickBarModelTest : public test::ChatInputModelsTest {
 protected:
  QuickBarModelTest() {
    Reply(kPinPath, test::Envelope("{}"));
    OnMainLooper([&] {
      scope_ = std::make_unique<kevda::AsyncScope>();
      auto bar = ChatInputQuickBarBizModelProxy::Create();
      ASSERT_TRUE(bar);
      bar->SubscribeOnQuickViewPinnedItemsChangedEvent(
          *scope_, [this](const auto&) { Fired("pinned"); });
      bar->SubscribeOnQuickViewSkillItemsChangedEvent(
          *scope_, [this](const auto&) { Fired("skills"); });
      bar->SubscribeOnUserChangeSkillPinChangedEvent(
          *scope_, [this](const auto&) { events_.push_back("push"); });
      bar->SubscribeOnQuickViewAllItemsChangedEvent(
          *scope_, [this](const auto&) { Fired("all"); });
    });
  }

  // Each change event re-reads its list, as the quick view does.
  void Fired(const std::string& what) {
    auto bar = ChatInputQuickBarBizModelProxy::Create();
    Items items;
    if (what == "pinned")
      items = bar->GetQuickViewPinnedItems({})->items;
    else if (what == "skills")
      items = bar->GetQuickViewSkillItems({})->items;
    else
      items = bar->GetQuickViewAllItems({})->items;
    events_.push_back(what + ": " + Ids(items));
  }

  void On(const std::function<void(ChatInputQuickBarBizModelProxy&)>& steps) {
    OnMainLooper([&] {
      auto bar = ChatInputQuickBarBizModelProxy::Create();
      ASSERT_TRUE(bar);
      steps(*bar);
    });
  }
  Strings Events() {
    Strings out;
    OnMainLooper([&] { out.swap(events_); });
    return out;
  }
  static void ShowType(ChatInputQuickBarBizModelProxy& bar, int32_t type) {
    Stub::SetChatInputBoxShowTypeArgs args;
    args.show_type = type;
    bar.SetChatInputBoxShowType(args);
  }
  static void SetFunctions(ChatInputQuickBarBizModelProxy& bar, Items items) {
    Stub::SetFunctionListArgs args;
    args.items = std::move(items);
    bar.SetFunctionList(std::move(args));
  }
  static void SetSkills(ChatInputQuickBarBizModelProxy& bar, Items items) {
    Stub::SetSkillListArgs args;
    args.items = std::move(items);
    bar.SetSkillList(std::move(args));
  }
  static void Pin(ChatInputQuickBarBizModelProxy& bar,
                  const std::string& id,
                  bool cancel = false) {
    Stub::UserPinSkillArgs args;
    args.skill_id = id;
    args.is_cancel_pin = cancel;
    bar.UserPinSkill(args);
  }
  // "id:pinned:index ... #sequence" of each pin operation the peer got.
  Strings PinOperations(size_t count) {
    std::vector<base::json::JsonValue> bodies;
    base::threading::test::WaitUntil(
        [&] {
          bodies = BodiesTo(kPinPath);
          return bodies.size() >= count;
        },
        20000);
    Strings out;
    for (base::json::JsonValue& body : bodies) {
      std::string line;
      const base::json::JsonValue& list = body["operationList"];
      for (size_t i = 0; i < list.Size(); ++i) {
        line += list[i]["skillId"].AsString() + ":" +
                (list[i]["pinned"].AsBoolean() ? "1" : "0") + ":" +
                std::to_string(list[i]["pinnedIndex"].AsInteger()) + " ";
      }
      out.push_back(line + "#" +
                    std::to_string(body["sequenceId"].AsInteger()));
    }
    return out;
  }

  std::vector<std::string> events_;  // main looper only
};

TEST_F(QuickBarModelTest, PinnedViewHoldsSixAndUndoesTheNewestPin) {
  On([](auto& bar) {
    ShowType(bar, 0);
    SetFunctions(bar, Functions(4));
    SetSkills(bar,
              {Item(4, "s1", true, 0), Item(4, "s2", true, 1), Item(4, "s3")});
  });
  Events();
  On([](auto& bar) { Pin(bar, "s3"); });
  // The seventh item is undone at once: one pinned list of six, and the new
  // skill unpinned with its new index kept, in both operations sent.
  EXPECT_EQ(Events(),
            (Strings{"pinned: f0 f1 f2 f3 s1* s2*", "skills: s1* s2* s3"}));
  EXPECT_EQ(PinOperations(2),
            (Strings{"s1:1:0 s2:1:1 s3:0:2 #0", "s1:1:0 s2:1:1 s3:0:2 #0"}));

  // Pinning an already pinned skill moves it to the end.
  On([](auto& bar) { Pin(bar, "s1"); });
  EXPECT_EQ(Events(),
            (Strings{"pinned: f0 f1 f2 f3 s2* s1*", "skills: s1* s2* s3"}));
}

TEST_F(QuickBarModelTest, OverfullListWhoseUndoChangesNothingEnds) {
  // Two skills share an id, and a function button shares one with a skill:
  // unpinning by id reaches an item that is not pinned, so the list never
  // shrinks. The rebuild must stop, not call itself again.
  const struct {
    const char* name;
    Items functions;
    Items skills;
  } cases[] = {
      {"two skills share an id",
       Functions(6),
       {Item(4, "dup"), Item(4, "dup", true, 0)}},
      {"the last item is a function button", Functions(7), {Item(4, "f6")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    On([&](auto& bar) {
      ShowType(bar, 0);
      SetSkills(bar, {});
      SetFunctions(bar, c.functions);
    });
    Events();
    On([&](auto& bar) { SetSkills(bar, c.skills); });
    // No pinned-list event: the list stays over the limit.
    for (const std::string& e : Events())
      EXPECT_EQ(e.rfind("pinned", 0), std::string::npos) << e;
    On([](auto& bar) {
      EXPECT_EQ(bar.GetQuickViewPinnedItems({})->items.size(), 7u);
    });
  }
}

TEST_F(QuickBarModelTest, ConflictRuleFollowsTheProjectPromptFlag) {
  On([](auto& bar) {
    ShowType(bar, 0);
    SetFunctions(bar, {Item(3, "lead"), Item(2, "search"), Item(3, "lead2")});
    SetSkills(bar, {Item(4, "p", true, 0, {"projectPrompt"}),
                    Item(5, "q", true, 1, {"projectPrompt"})});
  });
  Events();
  On([](auto& bar) {
    Stub::SetHasProjectPromptArgs args;
    args.has_project_prompt = true;
    bar.SetHasProjectPrompt(args);
  });
  // Only type 4 is disabled; the later lead item stays, out of the lists.
  EXPECT_EQ(Events(),
            (Strings{"pinned: search p*! q*", "skills: lead2 p*! q*"}));
  On([](auto& bar) {
    Stub::SetHasProjectPromptArgs args;
    bar.SetHasProjectPrompt(args);
    ShowType(bar, 1);
    Stub::SetFunctionListArgs functions;
    ChatInputBoxButtonItem search = Item(2, "search");
    search.selected = true;  // knowledge search on
    functions.items = {search};
    bar.SetFunctionList(std::move(functions));
    SetSkills(bar, {Item(4, "k", false, -1, {"autoKnowledgeSearch"})});
  });
  EXPECT_EQ(Events(), (Strings{"pinned: search p* q*", "skills: lead2 p* q*",
                               "all: search p* q*", "all: search k!"}));
}

TEST_F(QuickBarModelTest, ShowCountSplitsTheAllItemsView) {
  On([](auto& bar) {
    SetFunctions(bar, {Item(3, "lead"), Item(1, "a"), Item(1, "b")});
    SetSkills(bar, {Item(4, "c")});
  });
  Events();
  const struct {
    int32_t count;
    const char* skills;
  } cases[] = {
      {1, "skills: lead b c"}, {9, "skills: lead"}, {-2, "skills: lead a b c"}};
  for (const auto& c : cases) {
    On([&](auto& bar) {
      Stub::SetChatInputQuickBarShowCountArgs args;
      args.count = c.count;
      bar.SetChatInputQuickBarShowCount(args);
    });
    EXPECT_EQ(Events(), Strings{c.skills}) << c.count;
  }
  // The pinned view ignores the count.
  On([](auto& bar) {
    ShowType(bar, 0);
    Stub::SetChatInputQuickBarShowCountArgs args;
    args.count = 1;
    bar.SetChatInputQuickBarShowCount(args);
  });
  EXPECT_EQ(Events(), Strings{});
}

TEST_F(QuickBarModelTest, CachedPinsMergeIntoANewSkillList) {
  On([](auto& bar) {
    ShowType(bar, 0);  // the service keeps its pin cache
    SetSkills(bar, {Item(4, "s1"), Item(4, "s2")});
    Pin(bar, "s2");
  });
  ASSERT_EQ(PinOperations(1).size(), 1u);
  Events();
  // A list without pins takes the cached ones; a skill the cache does not
  // know becomes unpinned with index -1.
  On([](auto& bar) {
    SetSkills(bar, {Item(4, "s2"), Item(4, "new", true, 5), Item(4, "s1")});
  });
  EXPECT_EQ(Events(), (Strings{"pinned: s2*", "skills: s2* new s1"}));
}

TEST_F(QuickBarModelTest, PushesOlderThanTheLastAreIgnored) {
  for (int64_t id : {5, 5, 4, 9})
    PushQuickBar(id);
  EXPECT_EQ(Events(), (Strings{"push", "push", "push"}));
}

TEST_F(QuickBarModelTest, FreedModelIsNoLongerAListener) {
  // The provider frees its models without UnInit: a model that is gone
  // must not hear later pushes (ASan reports the use otherwise).
  OnMainLooper([] {
    auto model = std::make_shared<ChatInputQuickBarBizModelImpl>();
    model->SetType("kChatInputQuickBar");
    model->Init();
  });
  PushQuickBar(3);
  EXPECT_EQ(Events(), Strings{"push"});
}

}  // namespace
}  // namespace chat_input_quick_bar_biz_model_impl_test
}  // namespace tv::Chat
