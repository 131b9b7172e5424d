/*
 * Plays tables of small operations on kChatSelected through its proxy and compares the events,
 * lists, counts and modes that result with expected text. One model serves the cases of a test in
 * turn, so Run first resets conversations c1 and c2 and only then subscribes. It plays the
 * operations, ends the subscriptions and queries the model last. Messages have to be added before
 * Run, as a selection reads their pairs from kChat. Two smaller tests cover a call from the wrong
 * thread and a setup without kChat.
 */
#include "quenmark/models/chat/chat_selected_biz_model_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_selected_biz_model_impl_test {
namespace {

using Stub = ChatSelectedBizModelStub;
using test::OnMainLooper;

constexpr int64_t kSensitive = 1;           // the message's flag bit 0
// Refuses a share only after op 'a' has turned the sensitive switch on; with the switch off the
// pair q3/a3 is shared like a plain one.
constexpr int64_t kShareDisabled = 1 << 6;  // security bit 6
constexpr char kHandlerSource[] = "chat/chat_selected_conversation_handler";

// One call on kChatSelected: e(nter) conv type msg item, x (exit) conv,
// t(oggle) conv msg, a (the sensitive switch on), i (content index of a
// message in kChatMsgItemContent: conv msg index).
struct Op {
  // Run skips a letter it has no branch for, and also 'a' when there is no chat model.
  char op;
  const char* conv;
  const char* msg = "";
  // The select type for 'e', where 1 is a share, and the content index for 'i'; the other ops
  // ignore it.
  int64_t value = 0;
};

// A conversation is checked only if it is listed: {"c1", {}} demands an empty selection, while
// leaving c1 out demands nothing.
struct Case {
  const char* name;
  std::vector<Op> ops;
  // Compared whole and in order of arrival, so an extra event fails the case just as a lacking one
  // does.
  std::vector<std::string> events;
  // conversation -> its selection as "msg:content:server_index", in order.
  std::vector<std::pair<const char*, std::vector<std::string>>> selected = {};
  // conversation -> "mode type msg item" of GetSelectMode.
  std::vector<std::pair<const char*, std::string>> modes = {};
  // Text the handler has to log exactly once during the case; null skips the check.
  const char* handler_log = nullptr;
};

// With with_chat false the fixture runs without kChat, which Run allows for by testing its chat
// proxy before each use.
class ChatSelectedTest : public test::ChatTypeModelsTest {
 protected:
  explicit ChatSelectedTest(bool with_chat = true)
      : ChatTypeModelsTest(with_chat) {}

  // The number given to AddPair is the question's server index and the answer gets the next one:
  // q1 stands at 1 and a1 at 2, as the expected lists show. Indexes differ within c1 except where
  // a tie is wanted.
  void AddMessages() {
    AddPair("c1", "q1", "a1", 1);
    AddPair("c1", "q2", "a2", 3, kSensitive);
    AddPair("c1", "q3", "a3", 5, 0, kShareDisabled);
    // Its question known only to the server.
    Add("c1", {"a4", false, "s-a4", 8, "", "s-q4", 7});
    // No pair at all.
    Add("c1", {"a5", false, "s-a5", 10});
    // A question answered twice, both answers at one server index.
    Add("c1", {"q6", true, "s-q6", 11, "a6", "s-a6", 12});
    Add("c1", {"a6", false, "s-a6", 12, "q6", "s-q6", 11});
    // The pairing is not mutual here: a6b names q6, but q6 names a6. Taking a6 and then a6b
    // therefore brings q6 into the selection twice, which is what the two q6 cases need.
    Add("c1", {"a6b", false, "s-a6b", 12, "q6", "s-q6", 11});
    // Uses the same server indexes as q1 and a1, so a mix-up between conversations would show in
    // the lists.
    AddPair("c2", "qa", "aa", 1);
  }

  // All calls are made on the main looper, since the model refuses them elsewhere. An ASSERT
  // inside the lambda leaves only the lambda, so the events are still compared afterwards.
  void Run(const Case& c) {
    OnMainLooper([&] {
      auto selected = ChatSelectedBizModelProxy::Create();
      ASSERT_TRUE(selected);
      auto chat = ChatBizModelProxy::Create();
      // A selection left by the case before would make the next 'e' a second entry, which keeps
      // the first mode and message. Leaving a conversation that is not in select mode fires
      // nothing.
      for (const char* conv : {"c1", "c2"}) {
        Stub::ExitSelectModeArgs exit;
        exit.conversation_id = conv;
        selected->ExitSelectMode(std::move(exit));
      }
      // An index set by 'i' would otherwise outlive its case: q1 is set to 2 in the first one and
      // expected at 0 in later ones.
      if (auto content = ChatMsgItemContentBizModelProxy::Create()) {
        for (const char* conv : {"c1", "c2"}) {
          ChatMsgItemContentBizModelStub::ClearSelectedContentIndexArgs clear;
          clear.conversation_id = conv;
          content->ClearSelectedContentIndex(std::move(clear));
        }
      }
      if (chat) {
        ChatBizModelStub::SetEnableSensitiveAtomicArgs off;
        off.enable_sensitive_atomic = false;
        chat->SetEnableSensitiveAtomic(std::move(off));
      }
      // Recording starts after the resets, so a mode event fired by leaving an old selection is
      // not counted. The new scope also replaces one left over when an earlier run stopped at an
      // ASSERT.
      events_.clear();
      scope_ = std::make_unique<kevda::AsyncScope>();
      selected->SubscribeSelectModeChangedEvent(
          *scope_, [&](const Stub::SelectModeChangedEvent& e) {
            events_.push_back("mode " + e.conversation_id + " " +
                              ModeText(e.mode));
          });
      selected->SubscribeSelectedMessagesChangedEvent(
          *scope_, [&](const Stub::SelectedMessagesChangedEvent& e) {
            events_.push_back("changed " + e.conversation_id);
          });
      selected->SubscribeToggleedSensitiveShareEvent(
          *scope_, [&](const Stub::ToggleedSensitiveShareEvent& e) {
            // Names the refused message, which need not be the picked one: picking q2 reports a2.
            events_.push_back("refused " + e.message.conversation_id + " " +
                              e.message.msg_id);
          });
      for (const Op& op : c.ops) {
        SelectedMessageId id;
        id.conversation_id = op.conv;
        id.msg_id = op.msg;
        // The picked message keeps this index whatever kChatMsgItemContent holds; only its pair's
        // index is looked up there.
        id.content_index = 0;
        if (op.op == 'e') {
          Stub::EnterSelectModeArgs args;
          args.conversation_id = op.conv;
          args.select_type = op.value;
          // A mark to recognise the starting message by: the mode has to give back 3, while a mode
          // never entered shows -1.
          id.item_index = 3;
          args.message = id;
          selected->EnterSelectMode(std::move(args));
        } else if (op.op == 'x') {
          Stub::ExitSelectModeArgs args;
          args.conversation_id = op.conv;
          selected->ExitSelectMode(std::move(args));
        } else if (op.op == 't') {
          Stub::ToggleSelectedArgs args;
          args.message = id;
          selected->ToggleSelected(std::move(args));
        } else if (op.op == 'a' && chat) {
          ChatBizModelStub::SetEnableSensitiveAtomicArgs on;
          on.enable_sensitive_atomic = true;
          chat->SetEnableSensitiveAtomic(std::move(on));
        } else if (op.op == 'i') {
          auto content = ChatMsgItemContentBizModelProxy::Create();
          ASSERT_TRUE(content);
          ChatMsgItemContentBizModelStub::SetSelectedContentIndexArgs args;
          args.conversation_id = op.conv;
          args.msg_id = op.msg;
          args.content_index = static_cast<uint32_t>(op.value);
          content->SetSelectedContentIndex(std::move(args));
        }
      }
      // Ends the subscriptions before the queries, so the recorded events come from the operations
      // alone.
      scope_.reset();
      for (const auto& [conv, expected] : c.selected) {
        Stub::GetSelectedMessagesArgs list_args;
        list_args.conversation_id = conv;
        auto list = selected->GetSelectedMessages(std::move(list_args));
        ASSERT_TRUE(list);
        std::vector<std::string> shown;
        for (const SelectedMessage& m : list->messages) {
          shown.push_back(m.msg_id + ":" + std::to_string(m.content_index) +
                          ":" + std::to_string(m.server_index));
          // What the list holds, the query confirms.
          Stub::IsSelectedArgs is;
          // The id and conversation are enough, as the handler looks a message up by its id. List
          // and lookup are separate containers there, so this checks that they agree.
          is.message.conversation_id = conv;
          is.message.msg_id = m.msg_id;
          auto answer = selected->IsSelected(std::move(is));
          EXPECT_TRUE(answer && answer->selected) << m.msg_id;
        }
        // Order matters: the list has to be ascending by server index, not in the order of
        // picking.
        EXPECT_EQ(shown, expected) << conv;
        Stub::GetSelectedMessagesCountArgs count_args;
        count_args.conversation_id = conv;
        auto count = selected->GetSelectedMessagesCount(std::move(count_args));
        ASSERT_TRUE(count);
        EXPECT_EQ(count->count, static_cast<int64_t>(expected.size()));
      }
      for (const auto& [conv, expected] : c.modes) {
        Stub::GetSelectModeArgs args;
        args.conversation_id = conv;
        auto mode = selected->GetSelectMode(std::move(args));
        ASSERT_TRUE(mode);
        EXPECT_EQ(ModeText(mode->mode), expected) << conv;
      }
    });
    EXPECT_EQ(events_, c.events);
  }

  // A mode never entered reads "0 0  -1", with two spaces because the message id between them is
  // empty.
  static std::string ModeText(const SelectMode& mode) {
    return std::to_string(mode.in_select_mode ? 1 : 0) + " " +
           std::to_string(mode.select_type) + " " + mode.message.msg_id + " " +
           std::to_string(mode.message.item_index);
  }

  std::vector<std::string> events_;
};

TEST_F(ChatSelectedTest, SelectsPairsAndRefusesWhatMayNotBeShared) {
  AddMessages();
  // In the first case 'i' sets q1 to content index 2. Entering with a1 then stores a1 with index 0
  // at server index 2, and its pair q1 with the looked-up 2 at server index 1, which gives q1:2:1
  // before a1:0:2.
  const Case cases[] = {
      {"share from an answer takes its question",
       {{'i', "c1", "q1", 2}, {'e', "c1", "a1", 1}},
       {"mode c1 1 1 a1 3", "changed c1"},
       {{"c1", {"q1:2:1", "a1:0:2"}}},
       {{"c1", "1 1 a1 3"}}},
      {"a sensitive answer is not shared",
       {{'e', "c1", "a2", 1}},
       {"refused c1 a2"},
       {{"c1", {}}},
       {{"c1", "0 0  -1"}}},
      {"another select type takes it",
       {{'e', "c1", "a2", 0}},
       {"mode c1 1 0 a2 3", "changed c1"},
       {{"c1", {"q2:0:3", "a2:0:4"}}}},
      {"nor through its question",
       {{'e', "c1", "q2", 1}},
       {"refused c1 a2"},
       {{"c1", {}}},
       {{"c1", "0 0  -1"}}},
      {"share-disabled counts only with the sensitive switch",
       {{'e', "c1", "a3", 1}},
       {"mode c1 1 1 a3 3", "changed c1"},
       {{"c1", {"q3:0:5", "a3:0:6"}}}},
      {"share-disabled with the switch on",
       {{'a', ""}, {'e', "c1", "q3", 1}},
       {"refused c1 a3"},
       {{"c1", {}}}},
      {"a sensitive pair is not toggled into a share",
       {{'e', "c1", "a1", 1}, {'t', "c1", "a2"}, {'t', "c1", "q2"}},
       {"mode c1 1 1 a1 3", "changed c1", "refused c1 a2", "refused c1 a2"},
       {{"c1", {"q1:0:1", "a1:0:2"}}}},
      {"under another select type it is",
       {{'e', "c1", "a1", 0}, {'t', "c1", "a2"}},
       {"mode c1 1 0 a1 3", "changed c1", "changed c1"},
       {{"c1", {"q1:0:1", "a1:0:2", "q2:0:3", "a2:0:4"}}}},
      {"entering twice keeps the first",
       {{'e', "c1", "a1", 1}, {'e', "c1", "a3", 0}},
       {"mode c1 1 1 a1 3", "changed c1"},
       {{"c1", {"q1:0:1", "a1:0:2"}}},
       {{"c1", "1 1 a1 3"}}},
      {"leaving keeps the old type and message, once",
       {{'e', "c1", "a1", 1}, {'x', "c1"}, {'x', "c1"}},
       {"mode c1 1 1 a1 3", "changed c1", "mode c1 0 1 a1 3"},
       {{"c1", {}}},
       {{"c1", "0 0  -1"}}},
      {"toggling drops and takes the pair",
       {{'e', "c1", "a1", 1}, {'t', "c1", "q1"}},
       {"mode c1 1 1 a1 3", "changed c1", "changed c1"},
       {{"c1", {}}}},
      {"toggling back",
       {{'e', "c1", "a1", 1}, {'t', "c1", "a1"}, {'t', "c1", "a1"}},
       {"mode c1 1 1 a1 3", "changed c1", "changed c1", "changed c1"},
       {{"c1", {"q1:0:1", "a1:0:2"}}}},
      {"toggling outside select mode", {{'t', "c1", "a1"}}, {}, {{"c1", {}}}},
      {"a question known to the server only gets a temporary id",
       {{'e', "c1", "a4", 1}},
       {"mode c1 1 1 a4 3", "changed c1"},
       {{"c1", {"c1_local_id_temp_0:0:7", "a4:0:8"}}}},
      {"a message without a pair goes alone",
       {{'e', "c1", "a5", 1}, {'t', "c1", "a5"}},
       {"mode c1 1 1 a5 3", "changed c1", "changed c1"},
       {{"c1", {}}},
       {},
       "msg_id is empty, no need to remove!"},
      // The later of two at one server index stands first; the question
      // of both answers is listed once, and dropping one pair leaves no
      // entry the queries deny.
      {"a question shared by two answers",
       {{'e', "c1", "a6", 0}, {'t', "c1", "a6b"}},
       {"mode c1 1 0 a6 3", "changed c1", "changed c1"},
       {{"c1", {"q6:0:11", "a6b:0:12", "a6:0:12"}}}},
      {"one of them dropped again",
       {{'e', "c1", "a6", 0}, {'t', "c1", "a6b"}, {'t', "c1", "a6b"}},
       {"mode c1 1 0 a6 3", "changed c1", "changed c1", "changed c1"},
       {{"c1", {"a6:0:12"}}}},
      {"two conversations apart",
       {{'e', "c1", "a1", 1}, {'e', "c2", "aa", 1}, {'x', "c1"}},
       {"mode c1 1 1 a1 3", "changed c1", "mode c2 1 1 aa 3", "changed c2",
        "mode c1 0 1 a1 3"},
       {{"c1", {}}, {"c2", {"qa:0:1", "aa:0:2"}}},
       {{"c2", "1 1 aa 3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is not emptied between cases, so the count before the run is the base and the case
    // has to add exactly one.
    const size_t logged =
        c.handler_log ? LogCount(kHandlerSource, c.handler_log) : 0;
    Run(c);
    if (c.handler_log) {
      EXPECT_EQ(LogCount(kHandlerSource, c.handler_log), logged + 1);
    }
  }
  // The temporary ids start again at 0 with every select mode.
  EXPECT_GE(
      LogCount(kHandlerSource, "Generate pair_msg_id: c1_local_id_temp_0"), 1u);
  // One case generates an id, and it must get number 0, so number 1 may not turn up in the log.
  EXPECT_EQ(LogCount(kHandlerSource, "c1_local_id_temp_1"), 0u);
}

TEST_F(ChatSelectedTest, CallsOffTheMainLooperAreRefused) {
  AddMessages();
  kevda::TypeModel* model = nullptr;
  // The model is looked up on the looper, but the pointer is used on the test's own thread below.
  OnMainLooper([&] { model = TypeModelOf("kChatSelected"); });
  ASSERT_NE(model, nullptr);
  Stub::EnterSelectModeArgs args;
  args.conversation_id = "c1";
  args.select_type = 0;
  args.message.conversation_id = "c1";
  args.message.msg_id = "a1";
  // The same message and select type are accepted on the looper in the cases above, so the thread
  // is the only ground for refusing them here.
  model->Call(Stub::kMethodEnterSelectMode, std::move(args));
  EXPECT_EQ(LogCount("chat/chat_selected_biz_model_impl",
                     "EnterSelectMode called off kevda's main looper"),
            1u);
  Run({"nothing entered", {}, {}, {{"c1", {}}}, {{"c1", "0 0  -1"}}});
}

class ChatSelectedWithoutChatTest : public ChatSelectedTest {
 protected:
  ChatSelectedWithoutChatTest() : ChatSelectedTest(false) {}
};

// Nothing can tell whether a message may be shared: a share selection is
// refused; another select type selects nothing, as no pair can be read.
TEST_F(ChatSelectedWithoutChatTest, ShareIsRefused) {
  // No messages are added, as there is no kChat to hold them. The refusal comes before select mode
  // is entered, so no mode event is expected.
  Run({"share refused",
       {{'e', "c1", "a1", 1}},
       {"refused c1 a1"},
       {{"c1", {}}},
       {{"c1", "0 0  -1"}}});
  // Both events fire although the list stays empty: the handler records the mode first and only
  // then finds that it cannot read the message.
  Run({"another type enters empty",
       {{'e', "c1", "a1", 0}},
       {"mode c1 1 0 a1 3", "changed c1"},
       {{"c1", {}}}});
}

}  // namespace
}  // namespace chat_selected_biz_model_impl_test
}  // namespace tv::Chat
