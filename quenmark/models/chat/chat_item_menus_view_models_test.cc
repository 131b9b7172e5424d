// The question item, the answer tool bar, both menus and the edit bar over
// the real chat models and kChat, each view model made and driven on
// kevda's main looper as the provider makes it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"
#include "quenmark/models/chat/chat_a_item_toolbar_view_model_impl.h"
#include "quenmark/models/chat/chat_a_menu_view_model_impl.h"
#include "quenmark/models/chat/chat_list_edit_view_model.h"
#include "quenmark/models/chat/chat_q_menu_view_model_impl.h"
#include "quenmark/models/chat/chat_q_text_item_view_model_impl.h"
#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_item_menus_view_models_test {
namespace {

using test::OnMainLooper;

// kPhotoAnswerReport writing down every report, with a page of its own.
class ReportRecorder : public PhotoAnswer::PhotoAnswerReportBizModelStub {
 public:
  // The registry makes the model, so the tests have no instance to ask. The list is static for
  // that reason, and outlives a single test.
  static std::vector<std::string>& Reports() {
    static std::vector<std::string> reports;
    return reports;
  }

 protected:
  SetReportDataResult OnInvokeCallSetReportData(SetReportDataArgs&&) override {
    return {};
  }
  GetReportDataResult OnInvokeCallGetReportData(GetReportDataArgs&&) override {
    GetReportDataResult result;
    // Unlike the page the question menu names itself, so a report shows where its page id came
    // from.
    result.report_data.page_id = "ChatPage";
    return result;
  }
  ReportEventResult OnInvokeCallReportEvent(ReportEventArgs&& args) override {
    std::string line = args.splicing_code;
    // Sorted by key, so that the line does not depend on the order in which the properties are
    // kept: "OnPageClick#ChatPage#main_mod#thumbup MV58=1 MV59=1".
    std::map<std::string, std::string> sorted(args.properties.begin(),
                                              args.properties.end());
    for (const auto& [key, value] : sorted)
      line += " " + key + "=" + value;
    Reports().push_back(line);
    return {};
  }
};

// One id after another, each followed by a space, with an x for a disabled button: "0 4 3x " is
// copy, more and a share that is switched off.
std::string Buttons(const std::vector<Button>& buttons) {
  std::string out;
  for (const Button& b : buttons)
    out += std::to_string(b.id) + (b.enable ? "" : "x") + " ";
  return out;
}

// The view models with their states read out.
struct Toolbar : ChatAItemToolbarViewModelImpl {
  // The states are not public, hence the derived types. The tests call these readers on the main
  // looper, like everything else that touches a view model.
  std::vector<Button> buttons() { return buttons_->GetValue().buttons; }
  std::string copy_text() { return copy_text_->GetValue(); }
};
struct AMenu : ChatAMenuViewModelImpl {
  AMenuButtons menu_buttons() { return buttons_->GetValue(); }
  std::string copy_text() { return copy_text_->GetValue(); }
};
struct QMenu : ChatQMenuViewModelImpl {
  std::vector<Button> menu_buttons() { return buttons_->GetValue().buttons; }
  std::string copy_text() { return copy_text_->GetValue(); }
};

class ChatItemMenusTest : public test::ChatTypeModelsTest {
 protected:
  // With with_chat false the same fixture runs without kChat; the report recorder is bound either
  // way.
  explicit ChatItemMenusTest(bool with_chat = true)
      : ChatTypeModelsTest(with_chat, [](ModelBindings& bindings) {
          bindings.BindTypeModel(RegisterTypeModel<ReportRecorder>());
        }) {
    // Clears what an earlier test left in the static list.
    ReportRecorder::Reports().clear();
    AddPair("c1", "q1", "a1", 1);
    AddPair("c1", "q2", "a2", 3, /*sensitive*/ 1);
    // An answer still being received, in a conversation of its own, so that c1 stays at rest for
    // the other cases.
    test::StoredMessage streaming{"a9", false, "s-a9", 2};
    streaming.streaming = true;
    Add("c9", streaming);
  }
  // Releases the view models on the looper they were made on. A derived destructor runs before its
  // base's, so the fixture's models are still there at that point.
  ~ChatItemMenusTest() override {
    OnMainLooper([&] { view_models_.clear(); });
  }

  // The fixture keeps ownership and the caller gets a bare pointer, valid until the fixture is
  // destroyed. View models made in a loop therefore all stay alive beside each other until the
  // test ends.
  template <typename T>
  T* Make() {
    T* raw = nullptr;
    OnMainLooper([&] {
      auto view_model = std::make_shared<T>();
      kevda::ViewModelInternalApi::PerformCreate(*view_model, nullptr);
      // Taken before the move below, which leaves view_model empty.
      raw = view_model.get();
      view_models_.push_back(std::move(view_model));
    });
    return raw;
  }
  // Sends the action by its number through Handle, so the dispatch is tested along with the
  // handler. The arguments are taken by value, which lets a test change its struct and send it
  // again.
  template <typename Args>
  void Act(kevda::ViewModel* view_model, int32_t action, Args args) {
    OnMainLooper([&] { view_model->Handle(action, std::move(args)); });
  }
  // The mode belongs to kChat and not to a view model, so it stays set until it is changed again.
  void SetTemporary(bool temporary) {
    OnMainLooper([&] {
      auto chat = ChatBizModelProxy::Create();
      ASSERT_TRUE(chat);
      ChatBizModelStub::SetIsTemporaryModeArgs args;
      args.is_temporary_mode = temporary;
      chat->SetIsTemporaryMode(std::move(args));
    });
  }

  std::vector<std::shared_ptr<kevda::ViewModel>> view_models_;
};

// Which buttons each view model offers, by the chat model's facts.
TEST_F(ChatItemMenusTest, ButtonsFollowTemporaryModeStreamingAndSharing) {
  // Each string has the form Buttons gives; an empty one means no buttons at all.
  struct Case {
    const char* name;
    bool temporary;
    const char* conv;  // c9 is receiving an answer
    const char* msg;
    std::string toolbar, a_top, a_menu, q_menu;
  };
  // Against the plain case, temporary mode takes share (3) out of each list that had it, and
  // streaming empties the answer menu's top row and leaves both menus with copy. The tool bar
  // keeps its four buttons for c9, since this test never tells it which message it shows.
  const Case cases[] = {
      {"plain", false, "c1", "a1", "0 1 2 3 ", "1 2 ", "0 4 3 ", "0 3 "},
      {"temporary", true, "c1", "a1", "0 1 2 ", "1 2 ", "0 4 ", "0 "},
      {"streaming", false, "c9", "a9", "0 1 2 3 ", "", "0 ", "0 "},
      // Share stays, switched off, for a sensitive answer.
      {"sensitive", false, "c1", "a2", "0 1 2 3 ", "1 2 ", "0 4 3x ", "0 3x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the view models are made: the tool bar gets no action here, so its list comes
    // from its creation.
    SetTemporary(c.temporary);
    auto* toolbar = Make<Toolbar>();
    auto* a_menu = Make<AMenu>();
    auto* q_menu = Make<QMenu>();
    ChatAMenuViewModelStub::BindArgs bind;
    bind.conversation_id = c.conv;
    bind.msg_id = c.msg;
    Act(a_menu, ChatAMenuViewModelStub::kActionBind, bind);
    ChatQMenuViewModelStub::BindArgs q_bind;
    // The question menu is given the same message id as the answer menu, so both are judged by the
    // same facts.
    q_bind.conversation_id = c.conv;
    q_bind.msg_id = c.msg;
    Act(q_menu, ChatQMenuViewModelStub::kActionBind, q_bind);
    OnMainLooper([&] {
      EXPECT_EQ(Buttons(toolbar->buttons()), c.toolbar);
      EXPECT_EQ(Buttons(a_menu->menu_buttons().top_buttons), c.a_top);
      EXPECT_EQ(Buttons(a_menu->menu_buttons().buttons), c.a_menu);
      EXPECT_EQ(Buttons(q_menu->menu_buttons()), c.q_menu);
    });
  }
  SetTemporary(false);
}

// Every click is reported before it is carried out; copy fills copy_text.
TEST_F(ChatItemMenusTest, ClicksReportAndCopy) {
  // `reports` is the complete list expected, so an empty one means that the click must stay
  // unreported. In `copied`, null skips the check, whereas "" demands that the text be empty.
  struct Case {
    const char* name;
    char vm;  // 't'ool bar, 'a'nswer menu, 'q'uestion menu
    const char* msg;
    uint32_t id;
    std::vector<std::string> reports;
    const char* copied;  // null: copy_text not looked at
  };
  // MV58 tells where the click came from: 1 for the tool bar, 2 for a menu and 3 for the answer
  // menu's fifth entry, which is reported with the word copy but copies nothing. The cases run in
  // order over one set of models, so what a click changes there is still in place for the next.
  const Case cases[] = {
      {"tool bar copy",
       't',
       "a1",
       0,
       {"OnPageClick#ChatPage#main_mod#copy MV58=1"},
       "text"},
      {"tool bar like sets",
       't',
       "a1",
       1,
       {"OnPageClick#ChatPage#main_mod#thumbup MV58=1 MV59=1"},
       nullptr},
      {"tool bar dislike sets",
       't',
       "a1",
       2,
       {"OnPageClick#ChatPage#main_mod#thumbdown MV58=1 MV59=1"},
       nullptr},
      {"tool bar share",
       't',
       "a1",
       3,
       {"OnPageClick#ChatPage#main_mod#share MV58=1"},
       nullptr},
      {"tool bar unknown button", 't', "a1", 4, {}, nullptr},
      {"answer menu copy",
       'a',
       "a1",
       0,
       {"OnPageClick#ChatPage#main_mod#copy MV58=2"},
       "text"},
      {"answer menu fifth entry",
       'a',
       "a1",
       4,
       {"OnPageClick#ChatPage#main_mod#copy MV58=3"},
       ""},
      {"answer menu like",
       'a',
       "a1",
       1,
       {"OnPageClick#ChatPage#main_mod#thumbup MV58=2 MV59=1"},
       nullptr},
      // The question menu names one page whatever the report data says.
      {"question menu copy",
       'q',
       "q1",
       0,
       {"OnPageClick#PhotoAnswerPage#main_mod#copy MV58=2"},
       "text"},
      {"question menu share",
       'q',
       "q1",
       3,
       {"OnPageClick#PhotoAnswerPage#main_mod#share MV58=2"},
       nullptr},
      {"question menu like", 'q', "q1", 1, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by all cases, and each one is compared with the whole of it.
    ReportRecorder::Reports().clear();
    std::string copied;
    // A click carries only the button's id. The message comes from the Active or Bind action,
    // which therefore has to be sent first in each branch.
    if (c.vm == 't') {
      auto* vm = Make<Toolbar>();
      ChatAItemToolbarViewModelStub::ActiveArgs active;
      active.conversation_id = "c1";
      active.msg_id = c.msg;
      Act(vm, ChatAItemToolbarViewModelStub::kActionActive, active);
      ChatAItemToolbarViewModelStub::ButtonClickArgs click;
      click.id = c.id;
      Act(vm, ChatAItemToolbarViewModelStub::kActionButtonClick, click);
      // Read on the looper into a local, which can then be compared outside it.
      OnMainLooper([&] { copied = vm->copy_text(); });
    } else if (c.vm == 'a') {
      auto* vm = Make<AMenu>();
      ChatAMenuViewModelStub::BindArgs bind;
      bind.conversation_id = "c1";
      bind.msg_id = c.msg;
      Act(vm, ChatAMenuViewModelStub::kActionBind, bind);
      ChatAMenuViewModelStub::ButtonClickArgs click;
      click.id = c.id;
      Act(vm, ChatAMenuViewModelStub::kActionButtonClick, click);
      OnMainLooper([&] { copied = vm->copy_text(); });
    } else {
      auto* vm = Make<QMenu>();
      ChatQMenuViewModelStub::BindArgs bind;
      bind.conversation_id = "c1";
      bind.msg_id = c.msg;
      Act(vm, ChatQMenuViewModelStub::kActionBind, bind);
      ChatQMenuViewModelStub::ButtonClickArgs click;
      click.id = c.id;
      Act(vm, ChatQMenuViewModelStub::kActionButtonClick, click);
      OnMainLooper([&] { copied = vm->copy_text(); });
    }
    // An empty task, giving whatever the click has queued on the looper a turn before the reports
    // are compared.
    OnMainLooper([] {});
    EXPECT_EQ(ReportRecorder::Reports(), c.reports);
    if (c.copied) {
      EXPECT_EQ(copied, c.copied);
    }
    // A share leaves select mode to the next case.
    OnMainLooper([] {
      auto selected = ChatSelectedBizModelProxy::Create();
      ChatSelectedBizModelStub::ExitSelectModeArgs exit;
      exit.conversation_id = "c1";
      // The model is missing when nothing was bound for it; then there is no mode to leave.
      if (selected)
        selected->ExitSelectMode(std::move(exit));
    });
  }
}

// A question row shows its first entity's text, and only a text.
TEST_F(ChatItemMenusTest, QuestionTextComesFromTheFirstEntity) {
  struct QText : ChatQTextItemViewModelImpl {
    std::string text() { return q_text_->GetValue(); }
  };
  auto* item = Make<QText>();
  ChatQTextItemViewModelStub::BindArgs bind;
  bind.conversation_id = "c1";
  bind.id = "q1";
  bind.item_index = 2;
  Act(item, ChatQTextItemViewModelStub::kActionBind, bind);
  OnMainLooper([&] { EXPECT_EQ(item->text(), "text"); });
  // Binding to a message that does not exist keeps the text already shown instead of blanking the
  // row.
  bind.id = "missing";
  Act(item, ChatQTextItemViewModelStub::kActionBind, bind);
  OnMainLooper([&] { EXPECT_EQ(item->text(), "text"); });
  // Proves that the second bind was really carried out. The unchanged text alone would look the
  // same if the action had never arrived.
  EXPECT_EQ(LogCount("chat_q_text_item_view_model_impl",
                     "conversation_id:c1,msg_id:missingentities is empty"),
            1u);
}

// The edit bar follows the selection; a large one logs its count alone.
TEST_F(ChatItemMenusTest, EditBarFollowsTheSelection) {
  struct Edit : ChatListEditViewModelImpl {
    SelectedData data() { return selected_data_->GetValue(); }
  };
  // Eleven pairs, q0 and a0 up to q10 and a10: just enough for the selection to grow past the 20
  // items that are still logged one by one.
  for (int i = 0; i < 11; ++i) {
    const std::string n = std::to_string(i);
    AddPair("c5", "q" + n, "a" + n, 10 + 2 * i);
  }
  auto* edit = Make<Edit>();
  ChatListEditViewModelStub::ActiveArgs active;
  active.conversation_id = "c5";
  // The edit bar has to know its conversation before select mode is entered below.
  Act(edit, ChatListEditViewModelStub::kActionActive, active);
  // Everything happens within one looper task, and the data is read right after each call, so the
  // edit bar has to take over a change at once and not in a later task.
  OnMainLooper([&] {
    auto selected = ChatSelectedBizModelProxy::Create();
    ASSERT_TRUE(selected);
    ChatSelectedBizModelStub::EnterSelectModeArgs enter;
    enter.conversation_id = "c5";
    enter.select_type = 1;
    enter.message.conversation_id = "c5";
    // Only the answer is named, but its question comes along: the selection starts with two items,
    // and the question is the first.
    enter.message.msg_id = "a0";
    // Any number would do; it just has to arrive unchanged in edit_mode.
    enter.message.item_index = 7;
    selected->EnterSelectMode(std::move(enter));
    const SelectedData data = edit->data();
    EXPECT_TRUE(data.edit_mode.is_editing);
    EXPECT_EQ(data.edit_mode.edit_type, 1);
    EXPECT_EQ(data.edit_mode.item_index, 7);
    // Must hold before items[0] is read.
    ASSERT_EQ(data.items.size(), 2u);
    EXPECT_EQ(data.items[0].server_id, "s-q0");
    EXPECT_EQ(data.items[0].msg_id, "");  // the page gets no local ids
    // Ten further answers, each bringing its question: 2 + 10 * 2 = 22 items. Entering and the
    // first nine toggles publish 2, 4, up to 20 items, which adds up to the 110 item lines counted
    // below. The tenth toggle gives the list of 22.
    for (int i = 1; i < 11; ++i) {
      ChatSelectedBizModelStub::ToggleSelectedArgs toggle;
      toggle.message.conversation_id = "c5";
      toggle.message.msg_id = "a" + std::to_string(i);
      selected->ToggleSelected(std::move(toggle));
    }
    EXPECT_EQ(edit->data().items.size(), 22u);
  });
  // 2, 4, ... 20 items log each; 22 logs only its count.
  EXPECT_EQ(LogCount("chat_list_edit_view_model", "add Message, server_id = "),
            110u);
  EXPECT_EQ(LogCount("chat_list_edit_view_model", "item_count = 22"), 1u);
  // Leaving clears the editing flag alone: the type and the items stay as they were.
  Act(edit, ChatListEditViewModelStub::kActionExitEdit,
      ChatListEditViewModelStub::ExitEditArgs());
  OnMainLooper([&] {
    const SelectedData data = edit->data();
    EXPECT_FALSE(data.edit_mode.is_editing);
    EXPECT_EQ(data.edit_mode.edit_type, 1);
    EXPECT_EQ(data.items.size(), 22u);  // kept until the next selection
  });
}

// The same fixture without kChat, for what the view models do when their questions find no answer.
class ChatItemMenusWithoutChatTest : public ChatItemMenusTest {
 protected:
  ChatItemMenusWithoutChatTest() : ChatItemMenusTest(false) {}
};

// Nothing tells whether the answer streams or may be shared, nor what it
// says: the menus offer copy alone and copy keeps its text.
TEST_F(ChatItemMenusWithoutChatTest, MenusOfferCopyAloneAndCopyKeepsItsText) {
  auto* a_menu = Make<AMenu>();
  auto* q_menu = Make<QMenu>();
  // Gets no Active action, so the copy click below finds neither a message nor a model.
  auto* toolbar = Make<Toolbar>();
  ChatAMenuViewModelStub::BindArgs bind;
  bind.conversation_id = "c1";
  bind.msg_id = "a1";
  Act(a_menu, ChatAMenuViewModelStub::kActionBind, bind);
  ChatQMenuViewModelStub::BindArgs q_bind;
  q_bind.conversation_id = "c1";
  q_bind.msg_id = "q1";
  Act(q_menu, ChatQMenuViewModelStub::kActionBind, q_bind);
  ChatAItemToolbarViewModelStub::ButtonClickArgs click;
  click.id = 0;
  Act(toolbar, ChatAItemToolbarViewModelStub::kActionButtonClick, click);
  OnMainLooper([&] {
    EXPECT_EQ(Buttons(a_menu->menu_buttons().top_buttons), "");
    EXPECT_EQ(Buttons(a_menu->menu_buttons().buttons), "0 ");
    EXPECT_EQ(Buttons(q_menu->menu_buttons()), "0 ");
    // Still the value from creation: the missing model makes the click leave the text alone.
    EXPECT_EQ(toolbar->copy_text(), "");
  });
  // One line for the one click, which shows that it reached the handler and stopped at the missing
  // model.
  EXPECT_EQ(LogCount("chat_a_item_toolbar_view_model_impl", "model is null"),
            1u);
}

}  // namespace
}  // namespace chat_item_menus_view_models_test
}  // namespace tv::Chat
