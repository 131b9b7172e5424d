/*
 * Drives the message list's view model with conversations written as short text sketches and
 * checks the resulting item order as one line of text. Parse and Build turn a sketch into a
 * message, Activate puts the messages into conversation "c1" and starts a ListProbe on it, and
 * Shown renders what the list publishes. Later changes go through the conversation or a content
 * pointer, so the list reacts to them as events. Conversation and probe are touched inside OnMain.
 * Cases in a conversation table deactivate their list and destroy the conversations before the
 * next one, because they all reuse the id "c1".
 */
#include "quenmark/models/chat/chat_list_view_model_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/conversation/conversation_biz_service_impl.h"
#include "quenmark/models/chat/chat_view_model_fixture_for_test.h"

namespace tv::Chat {
namespace chat_list_view_model_impl_test {
namespace {

using test::ChatSelectedStandIn;
using test::MessageOf;
using test::OnMain;

constexpr char kSource[] = "chat_list_view_model_impl";

// The conversation service, except that a load of earlier messages waits
// for the test to answer it.
class HoldingConversationService : public kevda::ConversationBizServiceImpl {
 public:
  // A test reaches the service through this pointer because the factory creates the instance. The
  // destructor resets it, so a null value means that no holding service exists; the scheme allows
  // for one instance at a time.
  HoldingConversationService() { live = this; }
  ~HoldingConversationService() override { live = nullptr; }
  void LoadMessage(const std::string&,
                   kevda::LoadOptions,
                   Completion done) override {
    // Keeping the completion without running it leaves the load pending. A test ends it by calling
    // the stored function with a result of its choice.
    loads.push_back(std::move(done));
  }
  std::vector<Completion> loads;
  static inline HoldingConversationService* live = nullptr;
};

// Registers the holding service as the conversation service for its life.
class ScopedHoldingService {
 public:
  // The present factory is read in the initializer list, before the registration in the body
  // replaces it. Read afterwards, it would be the holding factory itself and the destructor would
  // restore nothing.
  ScopedHoldingService()
      : saved_(kevda::FindServiceFactory(kKey::kCategory, kKey::kId)) {
    kevda::RegisterService<kevda::ConversationBizService,
                           HoldingConversationService>();
  }
  ~ScopedHoldingService() {
    kevda::internal::AddServiceFactory(kKey::kCategory, kKey::kId, saved_);
  }

 private:
  using kKey = kevda::ServiceKeyOf<kevda::ConversationBizService>;
  kevda::ServiceFactory saved_;
};

// Reads the states the page observes.
class ListProbe : public ChatListViewModelImpl {
 public:
  MessageMetadataList list() const { return metadata_list_->GetValue(); }
  bool streaming() const { return is_streaming_->GetValue(); }
  bool loading() const { return is_loading_earlier_more_->GetValue(); }
  SelectEditMode edit_mode() const { return edit_mode_->GetValue(); }
  // Every toast value published, in order.
  std::vector<int64_t>& toasts() {
    // The first call subscribes and then empties the vector, dropping whatever Observe delivered
    // while registering. A test therefore calls this once before the action it examines. The
    // reference returned is to the live vector, which keeps growing with later toasts.
    if (!observing_toasts_) {
      observing_toasts_ = true;
      toast_->Observe(
          1, [this](const ChatToast& toast) { toasts_.push_back(toast.type); });
      toasts_.clear();
    }
    return toasts_;
  }

 private:
  bool observing_toasts_ = false;
  std::vector<int64_t> toasts_;
};

// One letter per kind, then the id: "T:q1 Q:q1 A:a1".
std::string Describe(const MessageMetadataList& list) {
  static const char kLetters[] = "QATMISU";
  std::string text;
  for (const MessageMetadata& item : list.metadata_list) {
    if (!text.empty())
      text += ' ';
    // A type outside 0 to 6 prints as '?', so an unknown kind fails the comparison visibly instead
    // of reading past the letters.
    text += (item.type >= 0 && item.type <= 6) ? kLetters[item.type] : '?';
    text += ':' + item.id;
  }
  return text;
}

// A message as a test writes it: "q1@1000" is a question, "a1@1000" an
// answer; a suffix "!5" or "!3" seals the answer stopped or broken off,
// "#" flags it with the security tips, "+" gives a question two entities,
// "^" marks the answer cut at its size bound.
struct Sketch {
  std::string id;
  uint64_t time = 0;
  bool question = false;
  // 0 stands for "no suffix". Build then seals an answer as finished and leaves a question
  // unsealed.
  int state = 0;
  bool flagged = false;
  bool two_entities = false;
  bool at_bound = false;
};

// The text must have '@' followed by at least one digit, since stoull throws on an empty number.
// In "a1@1000!3^" the '@' is at index 2 and the digits end at 7, giving id "a1" and time 1000; the
// rest sets state 3 and at_bound.
Sketch Parse(const std::string& text) {
  Sketch sketch;
  size_t at = text.find('@');
  sketch.id = text.substr(0, at);
  sketch.question = sketch.id[0] == 'q';
  size_t end = at + 1;
  while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
    ++end;
  sketch.time = std::stoull(text.substr(at + 1, end - at - 1));
  // The '!' branch advances i itself to take the digit behind it, so suffixes can be combined in
  // one text, as in "!5#".
  for (size_t i = end; i < text.size(); ++i) {
    if (text[i] == '!')
      sketch.state = text[++i] - '0';
    else if (text[i] == '#')
      sketch.flagged = true;
    else if (text[i] == '+')
      sketch.two_entities = true;
    else if (text[i] == '^')
      sketch.at_bound = true;
  }
  return sketch;
}

// The content gets its entities, flags and seal before it is appended, because a seal applied
// afterwards would not be part of what the message takes over when the content is added. The
// security flags belong to the message and are set on it directly.
std::unique_ptr<kevda::ChatMessage> Build(const std::string& conv,
                                          const std::string& text) {
  Sketch sketch = Parse(text);
  std::unique_ptr<kevda::ChatMessage> message =
      kevda::MakeChatMessage(conv, sketch.id);
  message->SetSpeaker(sketch.question ? "human" : "ai");
  message->SetCreateTime(sketch.time);
  std::unique_ptr<kevda::MutableMessageContent> content =
      kevda::MutableMessageContent::Create(conv);
  content->Append(test::TextEntityOf("text"));
  if (sketch.two_entities)
    content->Append(test::TextEntityOf("more"));
  if (sketch.at_bound)
    content->SetFlags(kevda::kContentFlagDone |
                      kevda::kContentFlagEndedAtBound);
  // The message takes its state from its last content when it is added.
  if (sketch.state != 0)
    content->Seal(static_cast<kevda::ChatMessageState>(sketch.state));
  else if (!sketch.question)
    content->Seal(kevda::ChatMessageState::kFinished);
  message->AppendContent(std::move(content));
  if (sketch.flagged)
    message->SetSecurityFlags(kevda::kSecurityFlagTips);
  return message;
}

class ChatListViewModelTest : public test::ChatViewModelTest {
 public:
  // A conversation "c1" holding `messages`, and a list activated on it.
  ListProbe* Activate(const std::vector<std::string>& messages,
                      bool has_more,
                      bool need_hold_tips = true) {
    conv_ = Open("c1");
    OnMain([&] {
      // has_more and the messages are in place before the list exists, so activation has to build
      // the items from the conversation's present content. Tests of the event path add their
      // messages after this method returns.
      conv_->SetHasMoreMessage(has_more);
      for (const std::string& text : messages)
        conv_->AppendChatMessage(Build("c1", text));
    });
    ListProbe* list = Make<ListProbe>();
    ChatListViewModelStub::ActiveArgs args;
    args.conversation_id = "c1";
    args.need_hold_interrupted_tips = need_hold_tips;
    Act(list, ChatListViewModelStub::kActionActive, std::move(args));
    return list;
  }

  // The position counts the conversation's messages, not the list's items: behind q1 and a stopped
  // a1 the next place is 2, although the list shows three items there.
  void Insert(int64_t position, const std::vector<std::string>& messages) {
    OnMain([&] {
      std::vector<std::unique_ptr<kevda::ChatMessage>> built;
      for (const std::string& text : messages)
        built.push_back(Build("c1", text));
      conv_->InsertChatMessages(position, built);
    });
  }

  std::string Shown(ListProbe* list) {
    std::string text;
    OnMain([&] { text = Describe(list->list()); });
    return text;
  }

  // Not owned here. Each Activate sets it again, which the table tests rely on after they have
  // destroyed the previous case's conversations.
  kevda::ChatConversation* conv_ = nullptr;
};

struct BuildCase {
  const char* name;
  std::vector<std::string> messages;
  bool has_more;
  bool need_hold_tips;
  const char* shown;
};

TEST_F(ChatListViewModelTest, ActivationBuildsDividersAndTips) {
  // The divider depends on the gap to what comes before: 1060 - 1000 is 60 and gives none, 1121 -
  // 1060 is 61 and gives one. A step back from 5000 to 1000 also gives none; an unsigned
  // subtraction would wrap there and look like a huge gap. The first question has nothing before
  // it, so it gets a divider just when no earlier messages remain to be loaded.
  const BuildCase cases[] = {
      {"first question without earlier messages",
       {"q1@1000", "a1@1000"},
       false,
       true,
       "T:q1 Q:q1 A:a1"},
      {"first question with earlier messages",
       {"q1@1000", "a1@1000"},
       true,
       true,
       "Q:q1 A:a1"},
      {"60 s apart no divider, 61 s apart one",
       {"q1@1000", "a1@1000", "q2@1060", "a2@1060", "q3@1121", "a3@1121"},
       true,
       true,
       "Q:q1 A:a1 Q:q2 A:a2 T:q3 Q:q3 A:a3"},
      {"an older question gets none",
       {"q1@5000", "a1@5000", "q2@1000", "a2@1000"},
       true,
       true,
       "Q:q1 A:a1 Q:q2 A:a2"},
      {"a stopped answer",
       {"q1@1000", "a1@1000!5"},
       true,
       true,
       "Q:q1 A:a1 M:a1"},
      {"a broken-off answer",
       {"q1@1000", "a1@1000!3"},
       true,
       true,
       "Q:q1 A:a1 I:a1"},
      // Its failure is final: the tip's reload would only stream it into the
      // same bound again.
      {"an answer cut at its size bound",
       {"q1@1000", "a1@1000!3^"},
       true,
       true,
       "Q:q1 A:a1"},
      {"an earlier answer cut at its bound, then a broken-off one",
       {"q1@1000", "a1@1000!3^", "q2@1000", "a2@1000!3"},
       true,
       true,
       "Q:q1 A:a1 Q:q2 A:a2 I:a2"},
      {"tips not held", {"q1@1000", "a1@1000!5"}, true, false, "Q:q1 A:a1"},
      {"flagged and stopped: the security item only",
       {"q1@1000", "a1@1000!5#"},
       true,
       true,
       "Q:q1 A:a1 S:a1"},
      {"only the last flagged answer",
       {"q1@1000", "a1@1000#", "q2@1001", "a2@1001#", "q3@1002", "a3@1002"},
       true,
       true,
       "Q:q1 A:a1 Q:q2 A:a2 S:a2 Q:q3 A:a3"},
      {"a question of two entities",
       {"q1@1000+", "a1@1000"},
       true,
       true,
       "U:q1 A:a1"},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    ListProbe* list = Activate(c.messages, c.has_more, c.need_hold_tips);
    EXPECT_EQ(Shown(list), c.shown);
    OnMain([&] {
      EXPECT_EQ(list->list().conversation_id, "c1");
      EXPECT_EQ(list->list().has_earlier_more, c.has_more);
    });
    // Deactivating first stops the list from following the conversation that is destroyed next.
    Act(list, ChatListViewModelStub::kActionDeactive,
        ChatListViewModelStub::DeactiveArgs());
    OnMain([&] {
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }
  // The count covers the whole table, so this asks for a lower bound and does not tie the line to
  // one case.
  EXPECT_GE(LogCount(kSource, "[Interrupted Tips] need not insert: 0"), 1u);
}

struct ChangeCase {
  const char* name;
  std::vector<std::string> messages;
  bool has_more;
  // Runs inside OnMain. The removals need that, while Insert enters OnMain a second time from
  // there, so the helper has to allow nesting.
  std::function<void(ChatListViewModelTest&)> change;
  const char* shown;
};

TEST_F(ChatListViewModelTest, InsertionsAndRemovalsKeepDividersAndTips) {
  using T = ChatListViewModelTest;
  const ChangeCase cases[] = {
      {"earlier messages far older add a divider",
       {"q2@5000", "a2@5000"},
       true,
       [](T& t) {
         // q2 starts without a divider because earlier messages may exist. Once q1 is known, the
         // gap of 4000 calls for one.
         t.Insert(0, {"q1@1000", "a1@1000"});
       },
       "Q:q1 A:a1 T:q2 Q:q2 A:a2"},
      {"earlier messages close in time remove the divider",
       {"q2@5000", "a2@5000"},
       false,
       [](T& t) {
         // q2 had its divider only as the first question. Now it follows q1 by 10, so the divider
         // goes, and q1 gets one as the new first question.
         t.Insert(0, {"q1@4990", "a1@4990"});
       },
       "T:q1 Q:q1 A:a1 Q:q2 A:a2"},
      {"a divider already there is not doubled",
       {"q2@5000", "a2@5000"},
       false,
       [](T& t) {
         // q2 holds a divider from activation, and the gap of 4000 asks for one as well; the
         // result must still be a single item.
         t.Insert(0, {"q1@1000", "a1@1000"});
       },
       "T:q1 Q:q1 A:a1 T:q2 Q:q2 A:a2"},
      {"a question after a stopped answer takes its tips away",
       {"q1@1000", "a1@1000!5"},
       true,
       [](T& t) { t.Insert(2, {"q2@1100"}); },
       "Q:q1 A:a1 T:q2 Q:q2"},
      {"a removed pair's divider is made again for the next question",
       {"q1@1000", "a1@1000", "q2@1100", "a2@1100", "q3@1130", "a3@1130"},
       true,
       [](T& t) {
         // Before the removal q2 has the divider (1100 - 1000 is 100) and q3 has none (1130 - 1100
         // is 30). Without the pair q3 follows q1 by 130, so the divider has to be decided afresh
         // for q3.
         t.conv_->RemoveChatMessages({"q2", "a2"});
       },
       "Q:q1 A:a1 T:q3 Q:q3 A:a3"},
      {"a removed answer takes its tips along",
       {"q1@1000", "a1@1000!5"},
       true,
       [](T& t) { t.conv_->RemoveChatMessages({"a1"}); },
       "Q:q1"},
      {"flagging a later answer moves the security item",
       {"q1@1000", "a1@1000#"},
       true,
       [](T& t) {
         // The questions are 1 apart, so no divider appears and the expected text shows only the
         // security item's move from a1 to a2.
         t.Insert(2, {"q2@1001", "a2@1001#"});
       },
       "Q:q1 A:a1 Q:q2 A:a2 S:a2"},
      {"a place beyond the counted items appends",
       {"q1@1000+", "a1@1000"},
       true,
       [](T& t) { t.Insert(2, {"q2@1100"}); },
       "U:q1 A:a1 T:q2 Q:q2"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ListProbe* list = Activate(c.messages, c.has_more);
    OnMain([&] { c.change(*this); });
    EXPECT_EQ(Shown(list), c.shown);
    Act(list, ChatListViewModelStub::kActionDeactive,
        ChatListViewModelStub::DeactiveArgs());
    OnMain([&] {
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }
  // Reached by the last case alone: its two-entity question is left out of the count of questions
  // and answers, so message place 2 lies beyond a count of 1 and the new question goes to the end.
  EXPECT_EQ(LogCount(kSource, "should not go here msg_idx:2 qa_count:1"), 1u);
}

TEST_F(ChatListViewModelTest, StateEventsPlaceInterruptedTipsOnce) {
  // MessageOf hands back the content through this pointer, so the test can go on changing it after
  // the conversation has taken the message.
  kevda::MutableMessageContent* content = nullptr;
  ListProbe* list = Activate({"q1@1000"}, true, false);
  OnMain([&] {
    conv_->AppendChatMessage(
        MessageOf("c1", "a1", false, 1000, {"text"}, &content));
  });
  EXPECT_EQ(Shown(list), "Q:q1 A:a1");
  // The list was activated without holding tips, yet the tip appears: that argument affects the
  // tips built on activation, not those a live state event places.
  OnMain([&] { content->Seal(kevda::ChatMessageState::kStopped); });
  EXPECT_EQ(Shown(list), "Q:q1 A:a1 M:a1");
  // Ending the same content a second time reports the stopped state again. The tip is already
  // there and must not be added twice.
  OnMain([&] {
    content->UnSeal();
    content->Seal(kevda::ChatMessageState::kStopped);
  });
  EXPECT_EQ(Shown(list), "Q:q1 A:a1 M:a1");
}

// The live end of an answer: its state event places the tips, except for an
// answer cut at its size bound, whose content says so before it is sealed.
TEST_F(ChatListViewModelTest,
       StateEventsLeaveAnAnswerCutAtItsBoundWithoutTips) {
  struct Case {
    const char* name;
    kevda::ChatMessageState state;
    int64_t flags;
    const char* shown;
  };
  // The second and third rows differ only in the bound flag, which shows that the done flag alone
  // does not keep the tip away.
  const Case cases[] = {
      {"broken off", kevda::ChatMessageState::kFailed, 0, "Q:q1 A:a1 I:a1"},
      {"failed with the server's notice", kevda::ChatMessageState::kFailed,
       kevda::kContentFlagDone, "Q:q1 A:a1 I:a1"},
      {"cut at its bound", kevda::ChatMessageState::kFailed,
       kevda::kContentFlagDone | kevda::kContentFlagEndedAtBound, "Q:q1 A:a1"},
      {"stopped by the user", kevda::ChatMessageState::kStopped, 0,
       "Q:q1 A:a1 M:a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kevda::MutableMessageContent* content = nullptr;
    ListProbe* list = Activate({"q1@1000"}, true, false);
    OnMain([&] {
      conv_->AppendChatMessage(
          MessageOf("c1", "a1", false, 1000, {"text"}, &content));
    });
    OnMain([&] {
      content->SetFlags(c.flags);
      content->Seal(c.state);
    });
    EXPECT_EQ(Shown(list), c.shown);
    Act(list, ChatListViewModelStub::kActionDeactive,
        ChatListViewModelStub::DeactiveArgs());
    OnMain([&] {
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }
}

TEST_F(ChatListViewModelTest, SecurityUpdatesToastAndPlaceTheTips) {
  kevda::MutableMessageContent* content = nullptr;
  ListProbe* list = Activate({"q1@1000"}, true);
  OnMain([&] {
    conv_->AppendChatMessage(
        MessageOf("c1", "a1", false, 1000, {"text"}, &content));
    // Starts the recording before the security flags change; the returned vector is not needed
    // yet.
    list->toasts();
  });
  OnMain([&] {
    kevda::ContentSecurityInfo info;
    info.tips_type = 1;
    content->SetSecurityFlag(info);
  });
  EXPECT_EQ(Shown(list), "Q:q1 A:a1 S:a1");
  OnMain([&] {
    // A tips flag places the item silently. Only the revoke below publishes toasts.
    EXPECT_EQ(list->toasts(), std::vector<int64_t>());
    kevda::ContentSecurityInfo info;
    info.revoke_qa_pair = true;
    content->SetSecurityFlag(info);
    // The 2 is followed by a 0, so reading the state's final value would miss it; the probe
    // records each value for this reason. Both must be published before SetSecurityFlag returns.
    EXPECT_EQ(list->toasts(), (std::vector<int64_t>{2, 0}));
  });
}

TEST_F(ChatListViewModelTest, StreamingFollowsTheConversationState) {
  kevda::MutableMessageContent* content = nullptr;
  ListProbe* list = Activate({"q1@1000"}, true);
  // A second list of another conversation sees none of it.
  ListProbe* other = Make<ListProbe>();
  ChatListViewModelStub::ActiveArgs args;
  args.conversation_id = "c2";
  Act(other, ChatListViewModelStub::kActionActive, std::move(args));
  OnMain([&] {
    conv_->AppendChatMessage(
        MessageOf("c1", "a1", false, 1000, {"text"}, &content));
    content->Seal(kevda::ChatMessageState::kStreaming);
    EXPECT_EQ(conv_->state(), 2);
    EXPECT_TRUE(list->streaming());
    EXPECT_FALSE(other->streaming());
  });
  // Activated while the answer streams: at once.
  ListProbe* late = Make<ListProbe>();
  ChatListViewModelStub::ActiveArgs c1;
  c1.conversation_id = "c1";
  Act(late, ChatListViewModelStub::kActionActive, c1);
  OnMain([&] {
    EXPECT_TRUE(late->streaming());
    // The streaming seal is lifted before the final one is set. Both lists on "c1" must follow the
    // end, the one activated midway included.
    content->UnSeal();
    content->Seal(kevda::ChatMessageState::kFinished);
    EXPECT_FALSE(list->streaming());
    EXPECT_FALSE(late->streaming());
    EXPECT_EQ(Describe(other->list()), "");
  });
}

TEST_F(ChatListViewModelTest, EditModeFollowsTheSelectMode) {
  ListProbe* list = Activate({"q1@1000", "a1@1000"}, true);
  struct Case {
    const char* msg_id;
    const char* conv;
    bool editing;
    int64_t message_type;
  };
  // The rows run in order on one list and build on each other. The third names a question, which
  // would give 1, but comes from another conversation, so the 2 left by the second row must
  // remain. An empty id gives 0.
  const Case cases[] = {
      {"q1", "c1", true, 1},
      {"a1", "c1", true, 2},
      {"q1", "c2", true, 2},  // another conversation: unchanged
      {"", "c1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg_id + std::string(" ") + c.conv);
    OnMain([&] {
      SelectMode mode;
      mode.in_select_mode = c.editing;
      mode.select_type = 1;
      mode.message.msg_id = c.msg_id;
      mode.message.item_index = 3;
      ChatSelectedStandIn::Get()->FireSelectMode(mode, c.conv);
      EXPECT_EQ(list->edit_mode().is_editing, c.editing);
      EXPECT_EQ(list->edit_mode().edit_type, 1);
      EXPECT_EQ(list->edit_mode().item_index, 3);
      EXPECT_EQ(list->edit_mode().message_type, c.message_type);
    });
  }
}

TEST_F(ChatListViewModelTest, OneEarlierLoadAtATimeUntilAnsweredOrCancelled) {
  // Declared before any list, so the holding service is registered when the first load asks for
  // it, and the old factory returns only when the test ends.
  ScopedHoldingService service;
  ListProbe* list = Make<ListProbe>();
  const auto load = [&] {
    Act(list, ChatListViewModelStub::kActionLoadEarlierMore,
        ChatListViewModelStub::LoadEarlierMoreArgs());
  };
  const auto loads = [&] {
    size_t count = 0;
    OnMain([&] {
      // Asks for the service before reading the live pointer, and counts 0 as long as no holding
      // instance exists.
      kevda::QueryConversationBizService();
      count = HoldingConversationService::live
                  ? HoldingConversationService::live->loads.size()
                  : 0;
    });
    return count;
  };
  // Before Active there is no scope to run a load in, so the request is logged and dropped without
  // reaching the service.
  load();
  EXPECT_EQ(LogCount(kSource, "scope_ is null"), 1u);
  EXPECT_EQ(loads(), 0u);

  list = Activate({"q1@1000", "a1@1000"}, true);
  load();
  load();
  OnMain([&] { EXPECT_TRUE(list->loading()); });
  EXPECT_EQ(LogCount(kSource, " is loading earlier more"), 1u);
  // The second request came while the first was pending and was turned away by the list, so the
  // service saw one.
  EXPECT_EQ(loads(), 1u);

  // A failed load clears the flag and leaves the list alone.
  OnMain([&] {
    HoldingConversationService::live->loads.back()(
        false, kevda::CommonChatServiceResult(-1, "offline"));
    EXPECT_FALSE(list->loading());
  });
  EXPECT_EQ(LogCount(kSource, "success:0 error_code:-1 error_msg:offline"), 1u);

  // Deactive and a new Active each cancel the pending load.
  load();
  Act(list, ChatListViewModelStub::kActionDeactive,
      ChatListViewModelStub::DeactiveArgs());
  OnMain([&] { EXPECT_FALSE(list->loading()); });
  ChatListViewModelStub::ActiveArgs again;
  // The argument is used for two activations, so it is passed without being moved from.
  again.conversation_id = "c1";
  Act(list, ChatListViewModelStub::kActionActive, again);
  load();
  OnMain([&] { EXPECT_TRUE(list->loading()); });
  Act(list, ChatListViewModelStub::kActionActive, again);
  OnMain([&] { EXPECT_FALSE(list->loading()); });
  EXPECT_EQ(LogCount(kSource, " cancel"), 2u);
  // One load failed, one was cancelled by Deactive and one by the second Active. The rejected
  // requests are not among them.
  EXPECT_EQ(loads(), 3u);
  EXPECT_EQ(Shown(list), "Q:q1 A:a1");
}

TEST_F(ChatListViewModelTest, ActivationWithoutModelKeepsThePreviousOne) {
  ListProbe* list = Activate({"q1@1000", "a1@1000"}, true);
  // With the runtime shut down, activation finds no model. It must give up before it replaces
  // anything, so conversation id and items stay those of "c1".
  runtime_.UnInit();
  ChatListViewModelStub::ActiveArgs args;
  args.conversation_id = "c2";
  Act(list, ChatListViewModelStub::kActionActive, std::move(args));
  EXPECT_EQ(LogCount(kSource, "HandleActive model is null"), 1u);
  OnMain([&] { EXPECT_EQ(list->list().conversation_id, "c1"); });
  EXPECT_EQ(Shown(list), "Q:q1 A:a1");
}

}  // namespace
}  // namespace chat_list_view_model_impl_test
}  // namespace tv::Chat
