/*
 * Checks that the markdown view model's copy of a text stays equal to the text in the message. The
 * fixture opens conversation "c1", appends answer "a1" and binds a probe to one of its entities.
 * Some tests then hand an edit straight to kChat's listener, which leaves the message's own text
 * as it was; others edit the message content, so that the report takes the whole path. Edits and
 * reads run inside OnMain, because kChat's listener drops reports that arrive off kevda's main
 * looper.
 */
#include "quenmark/models/chat/chat_a_markdown_view_model_impl.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"

namespace tv::Chat {
namespace chat_a_markdown_view_model_impl_test {
namespace {

using test::MessageOf;
using test::OnMain;
using Stub = ChatBizModelStub;

constexpr char kSource[] = "chat_a_markdown_view_model_impl";

// Reads the properties it inherits from the stub, so that a test sees the published values without
// a page.
class MarkdownProbe : public ChatAMarkdownViewModelImpl {
 public:
  MarkdownData markdown() const { return markdown_->GetValue(); }
  bool streaming() const { return is_streaming_->GetValue(); }
  size_t replace_count() const {
    return replace_data_list_->GetValue().replace_data_list.size();
  }
  // The first call subscribes and then sets the count to zero, so a dispatch made while Observe
  // runs is not counted. A test therefore calls this once before the edits it wants to watch;
  // later calls return the dispatches since then.
  int dispatches() {
    if (!observing_) {
      observing_ = true;
      markdown_->Observe(1, [this](const MarkdownData&) { ++dispatches_; });
      dispatches_ = 0;
    }
    return dispatches_;
  }

 private:
  bool observing_ = false;
  int dispatches_ = 0;
};

class ChatAMarkdownViewModelTest : public test::ChatViewModelTest {
 protected:
  // Answer "a1" of conversation "c1" with entities `texts`, streaming, and
  // a markdown view model bound to entity `entity` of its content 0.
  MarkdownProbe* Bind(const std::vector<std::string>& texts, uint32_t entity) {
    conv_ = Open("c1");
    OnMain([&] {
      conv_->AppendChatMessage(
          MessageOf("c1", "a1", false, 1000, texts, &content_));
    });
    MarkdownProbe* markdown = Make<MarkdownProbe>();
    ChatAMarkdownViewModelStub::BindArgs args;
    args.conversation_id = "c1";
    args.msg_id = "a1";
    args.content_index = 0;
    args.entity_id = entity;
    Act(markdown, ChatAMarkdownViewModelStub::kActionBind, std::move(args));
    return markdown;
  }

  // An edit event as kChat fires it, for entity `entity` of content 0.
  void FireEdit(int64_t start,
                int64_t count,
                const std::string& text,
                int64_t version,
                int64_t entity = 0,
                int64_t content = 0) {
    OnMain([&] {
      kevda::IChatMessage* message = conv_->FindChatMessage("a1", nullptr);
      ASSERT_NE(message, nullptr);
      // The content and entity pointers can be null here: the text update handler reads neither
      // and forwards only the indexes and the edit.
      test::ChatModelListener()->OnChatMessageEntityTextUpdate(
          conv_, 0, message, content, nullptr, entity, start, count, text,
          version, nullptr);
    });
  }

  // Both pointers are borrowed and null until Bind sets them, so FireEdit needs an earlier Bind.
  // They are stale once the conversations are destroyed, until the next Bind.
  kevda::ChatConversation* conv_ = nullptr;
  kevda::MutableMessageContent* content_ = nullptr;
};

// One row: `text` is bound first, the edit made of start, count, insert and version is fired, and
// result with result_version is what the view model must hold afterwards.
struct EditCase {
  const char* name;
  const char* text;
  int64_t start;
  int64_t count;
  const char* insert;
  int64_t version;
  const char* result;
  int64_t result_version;
  const char* log;  // the one level-1 line expected, or null
};

// Offsets and counts are bytes: the accented letter takes two, so count 2 at offset 1 leaves
// "hllo". A deletion is cut at the end, so start 3 and count 10 on five bytes remove two. An edit
// that is dropped also leaves the version alone: the negative start carries version 7, yet 0 is
// expected.
TEST_F(ChatAMarkdownViewModelTest, EditsApplyToTheCopyAsBytes) {
  const EditCase cases[] = {
      {"append", "Hello", 5, 0, " world", 3, "Hello world", 3, nullptr},
      {"replace", "Hello world", 6, 5, "there", 4, "Hello there", 4, nullptr},
      {"deletion past the end is cut", "Hello", 3, 10, "", 5, "Hel", 5,
       "start: 3 delete_char_count:10 value.markdown.size():5"},
      {"insertion past the end appends", "Hello", 9, 2, "!", 6, "Hello!", 6,
       "start: 9 value.markdown.size():5 insert_text:!"},
      {"negative start is dropped", "Hello", -1, 0, "x", 7, "Hello", 0,
       ",start-1,value.markdown.size():5"},
      {"nothing to do", "Hello", 0, 0, "", 8, "Hello", 0,
       " event.delete_char_count ==0 && event.insert_text.empty()"},
      {"negative count deletes nothing", "ab", 0, -2, "x", 9, "xab", 9,
       nullptr},
      {"a two-byte character removed whole", "h\xc3\xa9llo", 1, 2, "", 10,
       "hllo", 10, nullptr},
      {"a refused edit (version 0) is not shown", "Hello", 9, 0, "!", 0,
       "Hello", 0, "refused edit ignored"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarkdownProbe* markdown = Bind({c.text}, 0);
    // Counted before the edit because lines of earlier cases may be in the log too; only the
    // difference of one belongs to this case.
    const size_t logged_before = c.log ? LogCount(kSource, c.log) : 0;
    FireEdit(c.start, c.count, c.insert, c.version);
    OnMain([&] {
      EXPECT_EQ(markdown->markdown().markdown, c.result);
      EXPECT_EQ(markdown->markdown().version, c.result_version);
      EXPECT_EQ(markdown->markdown().msg_id, "a1");
    });
    if (c.log) {
      EXPECT_EQ(LogCount(kSource, c.log), logged_before + 1);
    }
    Act(markdown, ChatAMarkdownViewModelStub::kActionUnBind,
        ChatAMarkdownViewModelStub::UnBindArgs());
    // Each case appends "a1" to "c1" again, so the conversation of the case before must be gone by
    // then.
    OnMain([&] {
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }
}

TEST_F(ChatAMarkdownViewModelTest, OnlyTheBoundEntityAndBindingCount) {
  MarkdownProbe* markdown = Bind({"zero", "one", "two"}, 2);
  OnMain([&] {
    EXPECT_EQ(markdown->markdown().markdown, "two");
    markdown->dispatches();
  });
  // Each of these edits misses the binding by a single index: an entity past the three that exist,
  // the right entity of another content, and the entity next door.
  FireEdit(0, 0, "x", 1, /*entity=*/3);
  FireEdit(0, 0, "x", 1, /*entity=*/2, /*content=*/1);
  FireEdit(0, 0, "x", 1, /*entity=*/1);
  OnMain([&] {
    EXPECT_EQ(markdown->markdown().markdown, "two");
    EXPECT_EQ(markdown->dispatches(), 0);
  });
  Act(markdown, ChatAMarkdownViewModelStub::kActionUnBind,
      ChatAMarkdownViewModelStub::UnBindArgs());
  // This edit names exactly the entity that was bound, so only the Unbind can keep it out. The
  // text shown last stays readable.
  FireEdit(0, 0, "x", 1, /*entity=*/2);
  OnMain([&] {
    EXPECT_EQ(markdown->markdown().markdown, "two");
    EXPECT_EQ(markdown->dispatches(), 0);
  });
}

// A view model bound to a text that was already edited starts from the
// text's version, and a second one bound after more edits from the newer
// one: the page orders what it receives by that version.
TEST_F(ChatAMarkdownViewModelTest, BindTakesTheVersionOfTheText) {
  MarkdownProbe* first = Bind({"ab"}, 0);
  int64_t version = 0;
  OnMain([&] {
    EXPECT_EQ(first->markdown().version, 0);
    // "ab" becomes "abc" by an insertion at offset 2, then "bc" by deleting one byte at offset 0.
    content_->UpdateMessageEntityText(0, 2, 0, "c");
    content_->UpdateMessageEntityText(0, 0, 1, "");
    auto* entity =
        dynamic_cast<kevda::TextMessageEntity*>(content_->GetEntity(0));
    ASSERT_NE(entity, nullptr);
    version = entity->GetChangeCount();
    EXPECT_EQ(first->markdown().version, version);
  });
  // With a count still at zero the version checks would also pass for a view model that ignores
  // versions.
  ASSERT_GT(version, 0);
  // The content and entity indexes are left at their defaults, which name the same entity as the
  // first binding.
  MarkdownProbe* second = Make<MarkdownProbe>();
  ChatAMarkdownViewModelStub::BindArgs args;
  args.conversation_id = "c1";
  args.msg_id = "a1";
  Act(second, ChatAMarkdownViewModelStub::kActionBind, std::move(args));
  OnMain([&] {
    EXPECT_EQ(second->markdown().markdown, "bc");
    EXPECT_EQ(second->markdown().version, version);
  });
}

TEST_F(ChatAMarkdownViewModelTest, StreamingAndReplaceDataFollowTheMessage) {
  MarkdownProbe* markdown = Bind({"text"}, 0);
  OnMain([&] {
    EXPECT_FALSE(markdown->streaming());
    // The checks follow in the same OnMain task, so they pass only if the change of state reaches
    // the view model before Seal returns.
    content_->Seal(kevda::ChatMessageState::kStreaming);
    EXPECT_TRUE(markdown->streaming());
    content_->UnSeal();
    EXPECT_EQ(markdown->replace_count(), 0u);
    content_->AppendReplaceEntity(kevda::ReplaceMessageEntityImpl::Create(
        "r1", R"({"title":"t"})", "key_r1", 0));
    EXPECT_EQ(markdown->replace_count(), 1u);
    content_->Seal(kevda::ChatMessageState::kFinished);
    EXPECT_FALSE(markdown->streaming());
  });
}

TEST_F(ChatAMarkdownViewModelTest, BindWithoutModelChangesNothing) {
  MarkdownProbe* markdown = Make<MarkdownProbe>();
  // Takes the model away before Bind, so that Bind finds nothing to read from.
  runtime_.UnInit();
  ChatAMarkdownViewModelStub::BindArgs args;
  args.conversation_id = "c1";
  args.msg_id = "a1";
  Act(markdown, ChatAMarkdownViewModelStub::kActionBind, std::move(args));
  EXPECT_EQ(LogCount(kSource, "NOTREACHED() hit.model is null"), 1u);
  // A Bind that published its data would have put "a1" here; the empty id shows that the value was
  // left as created.
  OnMain([&] { EXPECT_EQ(markdown->markdown().msg_id, ""); });
}

// Random edits, some of which the message model refuses, reach the bound
// view model through kChat: after each the two texts are the same bytes.
TEST_F(ChatAMarkdownViewModelTest, RandomEditsKeepBothTextsEqual) {
  MarkdownProbe* markdown = Bind({"start"}, 0);
  // The fixed seed repeats the same numbers on each run, so a failing edit can be found again by
  // its index.
  std::mt19937 random(20261217);
  // The two bytes of the accented letter are drawn one at a time, so texts and edits also hold
  // halves of a character.
  const std::string alphabet = "ab \xc3\xa9\n#";
  bool equal = true;
  for (int i = 0; i < 500 && equal; ++i) {
    OnMain([&] {
      const std::string now = markdown->markdown().markdown;
      const int64_t length = static_cast<int64_t>(now.size());
      // Offsets reach two bytes beyond either end and counts start at -1, so refused and cut edits
      // occur as well. For "start", five bytes long, the first offset lies between -2 and 7.
      std::uniform_int_distribution<int64_t> offset(-2, length + 2);
      const int64_t start = offset(random);
      std::uniform_int_distribution<int64_t> count(-1, 4);
      std::string text;
      for (int k = std::uniform_int_distribution<int>(0, 4)(random); k > 0;
           --k) {
        text += alphabet[std::uniform_int_distribution<size_t>(
            0, alphabet.size() - 1)(random)];
      }
      content_->UpdateMessageEntityText(0, start, count(random), text);
      auto* entity =
          dynamic_cast<kevda::TextMessageEntity*>(content_->GetEntity(0));
      ASSERT_NE(entity, nullptr);
      // The message changes its text and reports the edit within the one call above, so both texts
      // can be compared at once. The first difference ends the loop.
      equal = markdown->markdown().markdown == entity->GetText();
      EXPECT_TRUE(equal) << "edit " << i << ": "
                         << markdown->markdown().markdown << " / "
                         << entity->GetText();
    });
  }
}

}  // namespace
}  // namespace chat_a_markdown_view_model_impl_test
}  // namespace tv::Chat
