// The chat page's adapters driven as a page drives them: through the exported
// view-model functions, over the real chat view models and kChat.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"
#include "quenmark/models/chat/chat_view_models_registration.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Chat {
namespace {

using test::OnMain;

// Checks form only: whatever fields the text holds, it passes if the parser takes it. Tests that
// care about content parse the text again and read its keys.
bool IsJson(const std::string& text) {
  base::json::JsonValue value;
  return value.ParseFromJson(text, text.size()) == base::json::kJsonParseOk;
}

// Gives each test its own env_ and runtime_. The usual order in a test is AddAnswer, then actions
// or edits, then Settle, and only after that a look at the log or the recorders.
class ChatViewModelAdaptersTest : public ::testing::Test {
 protected:
  // Both registrations fill the runtime's bindings before Init runs; a new registration belongs
  // above Init as well.
  ChatViewModelAdaptersTest() {
    RegisterChatModels(runtime_.bindings());
    RegisterChatViewModels(runtime_.bindings());
    runtime_.Init("");
    base::log::SetLogLevel(6);
  }
  // The body runs before the members are destroyed, so the conversations go while runtime_ and
  // env_ still exist. The manager is shared through GetInstance, and a "c1" left in it could be
  // handed to the next test by GetOrCreateConversation.
  ~ChatViewModelAdaptersTest() override {
    OnMain([] {
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }

  // Answer "a1" of conversation "c1" with one text entity.
  void AddAnswer(const std::string& text) {
    // The lambda takes text and the members by reference, which works because OnMain has run it by
    // the time it returns.
    OnMain([&] {
      conv_ = kevda::ChatConversationManager::GetInstance()
                  ->GetOrCreateConversation("c1");
      conv_->AppendChatMessage(
          test::MessageOf("c1", "a1", false, 1000, {text}, &content_));
    });
  }
  // Needs AddAnswer first, since it uses conv_ and looks up "a1". The new text goes in at offset
  // start of the entity's text.
  void FireEdit(int64_t start, const std::string& text, int64_t version) {
    OnMain([&] {
      kevda::IChatMessage* message = conv_->FindChatMessage("a1", nullptr);
      // Inside a lambda ASSERT_NE returns from the lambda alone: the failure is recorded, but the
      // test body carries on.
      ASSERT_NE(message, nullptr);
      test::ChatModelListener()->OnChatMessageEntityTextUpdate(
          conv_, 0, message, 0, nullptr, 0, start, 0, text, version, nullptr);
    });
  }
  // Everything the page posted has run once this returns.
  static void Settle() {
    // Relies on queue order: the empty task runs behind those posted before it. Tasks that those
    // post in turn may land behind it, so a test that waits for them settles twice.
    OnMain([] {});
  }
  // The log keeps growing during a test, so a check on one step compares the count before it with
  // the count after it.
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  // Member order matters: env_ is built before runtime_ and destroyed after it, so env_ is in
  // place while the runtime starts and ends.
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  kevda::ChatConversation* conv_ = nullptr;
  kevda::MutableMessageContent* content_ = nullptr;
};

// One action as the page sends it, and what the library makes of it.
struct ActionCase {
  // The number given to KEVDAViewModelOf for the view model that receives the action; the test
  // must hold a handle for it.
  int type;
  int action;
  const char* text;
  // False expects exactly one more "HandleVmActionInternal error;" line, true expects none.
  bool accepted;
  const char* log_line;  // a line written for it, or null
};

// The cases share three view models and run in table order, so a case is not isolated from those
// above it. What is checked is the log, not the state the actions leave.
TEST_F(ChatViewModelAdaptersTest, ActionsAcceptedOrRefused) {
  AddAnswer("Hello");
  // An integer may come as a number or as digits in a string: "3" passes, "x" and null do not. A
  // string for a bool or a number for a string is refused, and a missing key logs the same line as
  // a mistyped one. The text must be an object even where no key is needed: for 7/1 "{}" passes
  // and "[]" fails. "null" parses and fails at the struct step, while "" fails in the parser. Ids
  // are logged as unsigned 32-bit values, so -1 shows as 4294967295.
  const ActionCase cases[] = {
      // Chat list.
      {4, 0, R"({"conversation_id":"c1","need_hold_interrupted_tips":false})",
       true, nullptr},
      {4, 0, R"({"conversation_id":"c1"})", false,
       "parser json key error,key name:need_hold_interrupted_tips"},
      {4, 0, R"({"conversation_id":"c1","need_hold_interrupted_tips":"true"})",
       false, "parser json key error,key name:need_hold_interrupted_tips"},
      {4, 0, R"({"conversation_id":1,"need_hold_interrupted_tips":true})",
       false, "parser json key error,key name:conversation_id"},
      {4, 1, "[]", false,
       "parser json to TV::Chat::ChatListViewModelStub::DeactiveArgs error"},
      {4, 2, "", false, "json parser failed"},
      {4, 2, "null", false,
       "parser json to TV::Chat::ChatListViewModelStub::LoadEarlierMoreArgs "
       "error"},
      {4, 3, "{}", false, "can not find struct_name by action_id:3"},
      {4, -1, "{}", false, "can not find struct_name by action_id:4294967295"},
      // Answer item.
      {6, 0, R"({"conversation_id":"c1","msg_id":"a1","item_index":"3"})", true,
       nullptr},
      {6, 0, R"({"conversation_id":"c1","msg_id":"a1","item_index":null})",
       false, "parser json key error,key name:item_index"},
      {6, 2, R"({"checked":"true"})", false,
       "parser json to TV::Chat::ChatAItemViewModelStub::SetCheckedArgs "
       "error"},
      {6, 1, "{}", true, nullptr},
      {6, 3, "{}", false, "can not find struct_name by action_id:3"},
      // Answer markdown.
      {7, 0,
       R"({"conversation_id":"c1","msg_id":"a1","content_index":"0",)"
       R"("entity_id":0})",
       true, nullptr},
      {7, 0, R"({"conversation_id":"c1","msg_id":"a1","content_index":0})",
       false, "parser json key error,key name:entity_id"},
      {7, 0,
       R"({"conversation_id":"c1","msg_id":"a1","content_index":"x",)"
       R"("entity_id":0})",
       false, "parser json key error,key name:content_index"},
      {7, 0,
       R"({"conversation_id":"c1","msg_id":"a1","content_index":)"
       R"({"_value":"0","_type":"uint32"},"entity_id":0})",
       false, "parser json key error,key name:content_index"},
      {7, 1, "[]", false,
       "parser json to TV::Chat::ChatAMarkdownViewModelStub::UnBindArgs "
       "error"},
      {7, 1, "{}", true, nullptr},
      {7, 2, "{}", false, "can not find struct_name by action_id:2"},
  };
  void* list = KEVDAViewModelOf(4, 3);
  void* item = KEVDAViewModelOf(6, 3);
  void* markdown = KEVDAViewModelOf(7, 3);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(markdown, nullptr);
  size_t refused = 0;
  for (const ActionCase& c : cases) {
    refused += c.accepted ? 0 : 1;
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.action) + " " +
                 c.text);
    // Counted before the call because lines of earlier cases stay in the log; "action_id:3", for
    // one, is expected from two cases.
    const size_t errors = Logged("HandleVmActionInternal error;");
    const size_t lines = c.log_line ? Logged(c.log_line) : 0;
    KEVDAViewModelHandle(c.type == 4   ? list
                         : c.type == 6 ? item
                                       : markdown,
                         c.action, c.text);
    // The action is handled in a posted task, so the counts below mean something only once the
    // queue has drained.
    Settle();
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (c.accepted ? 0 : 1));
    if (c.log_line) {
      // Exactly one more line: logging a refusal twice fails here just as logging nothing does.
      EXPECT_EQ(Logged(c.log_line), lines + 1);
    }
  }
  // The export writes these lines: the error once per refusal, the other
  // once per action that reached the adapter, refused or not.
  EXPECT_EQ(Logged("HandleVmActionInternal error;"), refused);
  // Of the 21 cases 5 are accepted, so refused is 16 while this line is counted 21 times; even an
  // unknown id or unparsable text gets as far as writing it.
  EXPECT_EQ(Logged("find TypedActionArgs sucess"), std::size(cases));
  EXPECT_TRUE(KEVDAViewModelRelease(list));
  EXPECT_TRUE(KEVDAViewModelRelease(item));
  EXPECT_TRUE(KEVDAViewModelRelease(markdown));
}

// The observers are attached before the bind actions and the edit, so the recorders cover the
// states from before the bind up to the edited text.
TEST_F(ChatViewModelAdaptersTest, StatesReachThePageAsJsonAndReleaseOnce) {
  AddAnswer("Hello");
  void* markdown = KEVDAViewModelOf(7, 3);
  void* list = KEVDAViewModelOf(4, 3);
  ASSERT_NE(markdown, nullptr);
  ASSERT_NE(list, nullptr);
  tv::test::Recorder text, text_again, streaming, unknown, outside, toast,
      metadata;
  KEVDAViewModelObserveState(markdown, 1, &tv::test::Recorder::OnText,
                             text.Descriptor());
  // A second observer of the same state must get as many texts as the first and a release of its
  // own.
  KEVDAViewModelObserveState(markdown, 1, &tv::test::Recorder::OnText,
                             text_again.Descriptor());
  KEVDAViewModelObserveState(markdown, 0, &tv::test::Recorder::OnText,
                             streaming.Descriptor());
  KEVDAViewModelObserveState(markdown, 3, &tv::test::Recorder::OnText,
                             unknown.Descriptor());
  // State 4 of the list is observed below and state 5 is refused, which pins the end of its table.
  KEVDAViewModelObserveState(list, 5, &tv::test::Recorder::OnText,
                             outside.Descriptor());
  KEVDAViewModelObserveState(list, 4, &tv::test::Recorder::OnText,
                             toast.Descriptor());
  KEVDAViewModelObserveState(list, 1, &tv::test::Recorder::OnText,
                             metadata.Descriptor());
  Settle();
  // Ids outside the tables: the page's context goes at once, unused.
  EXPECT_EQ(unknown.releases, 1);
  EXPECT_EQ(outside.releases, 1);
  EXPECT_TRUE(unknown.Texts().empty());
  EXPECT_TRUE(outside.Texts().empty());

  // Binds to the entity AddAnswer made. It has to come before the edit, so that the edit meets a
  // bound view model.
  KEVDAViewModelHandle(markdown, 0,
                       R"({"conversation_id":"c1","msg_id":"a1",)"
                       R"("content_index":0,"entity_id":0})");
  KEVDAViewModelHandle(
      list, 0, R"({"conversation_id":"c1","need_hold_interrupted_tips":true})");
  // A streamed edit may end inside a character.
  FireEdit(5, " secret \xE4\xBD", 3);
  Settle();

  std::vector<std::string> texts = text.Texts();
  // An ASSERT, because texts.back() below needs at least one element.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.size(), text_again.Texts().size());
  for (tv::test::Recorder* r :
       {&text, &text_again, &streaming, &toast, &metadata}) {
    for (const std::string& t : r->Texts())
      EXPECT_TRUE(IsJson(t)) << t;
  }
  base::json::JsonValue last;
  ASSERT_EQ(last.ParseFromJson(texts.back(), texts.back().size()),
            base::json::kJsonParseOk);
  // The edit starts at 5, the length of "Hello", so it is appended. Its last two bytes, E4 BD,
  // begin a three-byte UTF-8 character that is never completed; each of them comes out as EF BF BD
  // (U+FFFD), which keeps the state valid JSON.
  EXPECT_EQ(last["markdown"]["markdown"].AsString(),
            "Hello secret \xEF\xBF\xBD\xEF\xBF\xBD");
  // The 3 is the version given to FireEdit. An int64 goes out as an object with its digits in a
  // string, a form the action table above refuses as input for content_index.
  EXPECT_EQ(last["markdown"]["version"].ToCompactString(),
            R"({"_value":"3","_type":"int64"})");
  EXPECT_EQ(last["markdown"]["msg_id"].AsString(), "a1");
  base::json::JsonValue first_toast;
  const std::string toast_text = toast.Texts().front();
  ASSERT_EQ(first_toast.ParseFromJson(toast_text, toast_text.size()),
            base::json::kJsonParseOk);
  EXPECT_TRUE(first_toast["toast"]["type"].IsInteger());
  // Release builds log the state's size, never its text.
  EXPECT_GE(Logged("state_name:markdown,state_value_size:"), texts.size());
  // The edit carries the word "secret" for this check: it is in the recorded states, so a single
  // log line quoting the state would raise the count above 0.
  EXPECT_EQ(Logged("secret"), 0u);

  // While the view model lives, its observer's context is still held; the release is due only
  // after KEVDAViewModelRelease.
  EXPECT_EQ(text.releases, 0);
  EXPECT_TRUE(KEVDAViewModelRelease(markdown));
  EXPECT_TRUE(KEVDAViewModelRelease(list));
  Settle();  // released view models end on a later task
  Settle();
  for (tv::test::Recorder* r :
       {&text, &text_again, &streaming, &toast, &metadata})
    EXPECT_EQ(r->releases, 1);
}

// The adapters of the question item, the tool bar, both menus and the edit
// bar, as the page drives them.
TEST_F(ChatViewModelAdaptersTest, MenuAdaptersAcceptOrRefuse) {
  AddAnswer("Hello");
  // Adds to the first table: a signed number in a string must be a number to its end ("-1" passes,
  // "-1x" does not), item_index may be -1, and 1 does not count as a bool. Type 5 names its
  // message by "id" where types 9, 12 and 13 use "msg_id".
  const ActionCase cases[] = {
      {5, 0, R"({"conversation_id":"c1","id":"a1","item_index":"2"})", true,
       nullptr},
      {5, 0, R"({"conversation_id":"c1","item_index":2})", false,
       "parser json key error,key name:id"},
      {5, 2, R"({"checked":1})", false,
       "parser json to TV::Chat::ChatQTextItemViewModelStub::SetCheckedArgs "
       "error"},
      {5, 1, "{}", true, nullptr},
      {9, 0,
       R"({"conversation_id":"c1","msg_id":"a1","content_index":"0",)"
       R"("item_index":"3"})",
       true, nullptr},
      {9, 0, R"({"conversation_id":"c1","msg_id":"a1","content_index":0})",
       false, "parser json key error,key name:item_index"},
      {9, 2, R"({"id":"-1"})", true, nullptr},
      {9, 2, R"({"id":"-1x"})", false, "parser json key error,key name:id"},
      {9, 2, R"({"id":0})", true, nullptr},
      {9, 3, R"({"panel_type":1})", true, nullptr},
      {9, 1, "", false, "json parser failed"},
      {9, 5, "{}", false, "can not find struct_name by action_id:5"},
      {12, 0,
       R"({"conversation_id":"c1","msg_id":"a1","content_index":0,)"
       R"("item_index":-1})",
       true, nullptr},
      {12, 2, R"({"id":"x"})", false, "parser json key error,key name:id"},
      {12, 1, "{}", true, nullptr},
      {13, 0,
       R"({"conversation_id":"c1","msg_id":"a1","content_index":0,)"
       R"("item_index":-1})",
       true, nullptr},
      {13, 2, R"({"id":4})", true, nullptr},
      {13, 3, "{}", false, "can not find struct_name by action_id:3"},
      {14, 0, R"({"conversation_id":"c1"})", true, nullptr},
      {14, 0, R"({"conversation_id":7})", false,
       "parser json key error,key name:conversation_id"},
      {14, 2, "{}", true, nullptr},
      {14, 1, "[]", false,
       "parser json to TV::Chat::ChatListEditViewModelStub::DeactiveArgs "
       "error"},
  };
  std::map<int, void*> handles;
  // Must list each type used in the table: handles[c.type] would insert a null handle for one left
  // out.
  for (int type : {5, 9, 12, 13, 14}) {
    handles[type] = KEVDAViewModelOf(type, 3);
    ASSERT_NE(handles[type], nullptr) << type;
  }
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.action) + " " +
                 c.text);
    const size_t errors = Logged("HandleVmActionInternal error;");
    const size_t lines = c.log_line ? Logged(c.log_line) : 0;
    KEVDAViewModelHandle(handles[c.type], c.action, c.text);
    Settle();
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (c.accepted ? 0 : 1));
    if (c.log_line) {
      EXPECT_EQ(Logged(c.log_line), lines + 1);
    }
  }
  // Every state of each reaches the page as JSON.
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders;
  // Number of states by type; the ids run from 0 to count - 1, which makes 2 + 5 + 3 + 5 + 1 = 16
  // recorders. A state added to a view model is not covered until its count is raised here.
  const std::map<int, int> states = {{5, 2}, {9, 5}, {12, 3}, {13, 5}, {14, 1}};
  for (const auto& [type, count] : states) {
    for (int id = 0; id < count; ++id) {
      // Held by pointer so that a recorder keeps its address while the vector grows.
      recorders.push_back(std::make_unique<tv::test::Recorder>());
      KEVDAViewModelObserveState(handles[type], id, &tv::test::Recorder::OnText,
                                 recorders.back()->Descriptor());
    }
  }
  Settle();
  for (const auto& recorder : recorders) {
    const std::vector<std::string> texts = recorder->Texts();
    // The observers came after the last action, so this also shows that a new observer gets a text
    // without waiting for a change.
    EXPECT_FALSE(texts.empty());
    for (const std::string& text : texts)
      EXPECT_TRUE(IsJson(text)) << text;
  }
  for (const auto& [type, handle] : handles)
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
  // Type 16's view model is bound beside its adapter.
  void* new_context = KEVDAViewModelOf(16, 3);
  EXPECT_NE(new_context, nullptr);
  if (new_context) {
    EXPECT_TRUE(KEVDAViewModelRelease(new_context));
  }
}

}  // namespace
}  // namespace tv::Chat
