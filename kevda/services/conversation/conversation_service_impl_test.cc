/*
 * Drives the service from both sides and compares what comes out. Some tests change a real content
 * and let the conversation report it, while others call the service's listener side directly with
 * raw update types. Recording listeners turn each relayed report into a line of text, and a
 * recording data service keeps the options of each load. The fixture builds the conversation on
 * the main looper, and the checks run on the test thread after each step is done. The last test
 * needs no fixture: it reads virtual table positions of the two interfaces the application uses.
 */
#include "kevda/services/conversation/conversation_service_impl.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"

namespace kevda {
namespace {

using Lines = std::vector<std::string>;

// The service as the conversations see it, with a recording data service
// under id 31 and one message holding one content with two texts. They live
// on the main looper, which runs on a thread of its own as in production:
// each step runs there, and what the listeners and the data service
// recorded is read here once it ran.
class ConversationServiceTest : public test::ConversationTest {
 protected:
  ConversationServiceTest() : ConversationTest() {}

  void SetUp() override {
    test::ConversationTest::SetUp();
    // In place before the service is queried and used, so that loads asked for by the service land
    // in `calls_`.
    data_ = std::make_unique<test::ScopedBizService>(
        31, test::RecordingDataServiceFactory(calls_));
    // OnMain returns once the step has run, so lambdas may capture locals by reference and their
    // results can be read right after.
    OnMain([&] {
      service_ = QueryConversationService();
      // A cross cast: the two interfaces are unrelated, and are joined in the object's
      // implementing class. It gives null if the object lacks the second one.
      hub_ = dynamic_cast<ChatConversationListener*>(service_);
    });
    // Asserted outside the lambda, because a failed ASSERT returns from the function it stands in;
    // inside, it would leave the lambda and SetUp would go on with a null pointer.
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(hub_, nullptr);
    OnMain([&] {
      conversation_ = manager()->CreateConversation("c");
      conversation_->SetAgentId("agent");
      test::DrivenMessage made = test::MakeDrivenMessage("c", "m", "ai");
      // Both raw pointers are taken before the move below, which hands the message to the
      // conversation and leaves `made.message` null.
      content_ = made.content;
      message_ = made.message.get();
      conversation_->AppendChatMessage(std::move(made.message));
      // These become entities 0 and 1, the indexes the tests use.
      content_->Append(TextMessageEntityImpl::Create("one", 0));
      content_->Append(TextMessageEntityImpl::Create("two", 0));
    });
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp failed, so the service may be null here. Clearing
    // the slot matters because the listeners are members that die with the fixture.
    if (service_)
      OnMain([&] { service_->AddListener(nullptr); });
    test::ConversationTest::TearDown();
    // Released last, so the recording service stays registered while the base class tears down.
    data_.reset();
  }

 public:
  // Finds an entity by position with a predicate that counts its calls. Public like the members
  // below, since the report lambdas reach them through a ConversationServiceTest reference, which
  // a derived test class may not do with protected members.
  ChatMessageEntity* Entity(uint64_t index) {
    return content_
        ->FindEntity(
            [&, i = uint64_t{0}](const ChatMessageEntity&) mutable {
              // Compares first and then counts: for index 1 the first entity compares 0 and the
              // second compares 1 and matches. The count lives in the lambda, hence `mutable`.
              return i++ == index;
            },
            false)
        .second;
  }

  std::shared_ptr<test::RecordingDataService::Calls> calls_ =
      std::make_shared<test::RecordingDataService::Calls>();
  std::unique_ptr<test::ScopedBizService> data_;
  ConversationService* service_ = nullptr;
  // The same object as `service_`, seen through its other base.
  ChatConversationListener* hub_ = nullptr;
  // This pointer and the two below do not own: the conversation keeps the message, and the message
  // its content.
  ChatConversation* conversation_ = nullptr;
  ChatMessage* message_ = nullptr;
  MutableMessageContent* content_ = nullptr;
  test::RecordingConversationListener first_;
  test::RecordingConversationListener second_;
};

TEST_F(ConversationServiceTest, OneListenerAtATime) {
  OnMain([&] { content_->SetFlags(2); });
  // A lower bound, not an exact count, as SetUp also built its conversation without a listener.
  EXPECT_GE(log_.Count("OnChatMessageContentUpdate listener is nullptr"), 1u);
  OnMain([&] {
    service_->AddListener(&first_);
    // Takes the slot before the flags change, so the one report goes to `second_` alone.
    service_->AddListener(&second_);
    content_->SetFlags(4);
  });
  EXPECT_EQ(first_.size(), 0u);
  // Take also empties the recorder, so the next check sees just the lines of its own step.
  EXPECT_EQ(second_.Take(), (Lines{"ContentUpdate 0 0 0"}));
  // A listener that was replaced takes nothing away when it leaves.
  OnMain([&] {
    service_->RemoveListener(&first_);
    service_->RemoveListener(nullptr);
    content_->SetFlags(16);
  });
  EXPECT_EQ(first_.size(), 0u);
  EXPECT_EQ(second_.Take(), (Lines{"ContentUpdate 0 0 0"}));
  OnMain([&] {
    service_->RemoveListener(&second_);
    content_->SetFlags(32);
  });
  EXPECT_EQ(second_.size(), 0u);
  OnMain([&] {
    service_->AddListener(&first_);
    // Null clears the slot even though `first_` was never removed by name.
    service_->AddListener(nullptr);
    content_->SetFlags(8);
  });
  EXPECT_EQ(first_.size(), 0u);
}

TEST_F(ConversationServiceTest, ReportsAreTranslatedOrDropped) {
  OnMain([&] { service_->AddListener(&first_); });
  struct Case {
    const char* name;
    // Takes the fixture as an argument, so the table can hold plain captureless lambdas.
    std::function<void(ConversationServiceTest&)> report;
    Lines relayed;
  };
  const Case cases[] = {
      {"entity update 0 is flag false",
       [](ConversationServiceTest& t) {
         t.hub_->OnChatMessageEntityUpdate(t.conversation_, 0, t.message_, 0,
                                           t.content_, 1, t.Entity(1), 0);
       },
       {"EntityUpdate 0 0 1 false"}},
      {"entity update 1 is flag true",
       [](ConversationServiceTest& t) {
         t.hub_->OnChatMessageEntityUpdate(t.conversation_, 0, t.message_, 0,
                                           t.content_, 1, t.Entity(1), 1);
       },
       {"EntityUpdate 0 0 1 true"}},
      {"entity update 2 is dropped",
       [](ConversationServiceTest& t) {
         t.hub_->OnChatMessageEntityUpdate(t.conversation_, 0, t.message_, 0,
                                           t.content_, 1, t.Entity(1), 2);
       },
       {}},
      {"a content update other than flags is dropped",
       [](ConversationServiceTest& t) {
         t.hub_->OnChatMessageContentUpdate(t.conversation_, 0, t.message_, 0,
                                            t.content_, 1);
       },
       {}},
      {"metadata updates are never relayed",
       [](ConversationServiceTest& t) {
         t.hub_->OnChatMessageUpdate(t.conversation_, 0, t.message_, 2);
       },
       {}},
      {"message update kinds",
       [](ConversationServiceTest& t) {
         // Four types go in and three lines come out: 0, 3 and 4 become kinds 0, 2 and 3, while 9
         // is dropped.
         for (int32_t type : {0, 3, 4, 9})
           t.hub_->OnChatMessageUpdate(t.conversation_, 0, t.message_, type);
       },
       {"Update 0 0 state 0", "Update 0 2 state 0", "Update 0 3 state 0"}},
      {"removal, replace entity and text reports keep their arguments",
       [](ConversationServiceTest& t) {
         t.hub_->OnChatMessageEntityRemove(t.conversation_, 0, t.message_, 0,
                                           t.content_, 1, 2);
         t.hub_->OnChatMessageReplaceEntityInsert(
             t.conversation_, 0, t.message_, 0, t.content_, 0, t.Entity(0));
         // Entity 1, start 2, delete count 3 and version 4 all differ, so two swapped arguments
         // would show in the expected line.
         t.hub_->OnChatMessageEntityTextUpdate(t.conversation_, 0, t.message_,
                                               0, t.content_, 1, 2, 3, "x", 4,
                                               t.Entity(1));
       },
       {"EntityRemove 0 0 1 2", "ReplaceEntityInsert 0 0 0",
        "Text 0 0 1 2 3 x v4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMain([&] { c.report(*this); });
    // Emptying the recorder here keeps one case's lines out of the next.
    EXPECT_EQ(first_.Take(), c.relayed);
  }
  // Each of these types was sent once, and a drop has to leave exactly one line naming the raw
  // type.
  EXPECT_EQ(log_.Count("OnChatMessageEntityUpdate unknown type: 2"), 1u);
  EXPECT_EQ(log_.Count("OnChatMessageContentUpdate unknown type: 1"), 1u);
  EXPECT_EQ(log_.Count("OnChatMessageUpdate unknown type: 2"), 1u);
  EXPECT_EQ(log_.Count("OnChatMessageUpdate unknown type: 9"), 1u);
  // No report above announced a finished message, so nothing may have been reloaded.
  EXPECT_TRUE(calls_->loads.empty());
}

TEST_F(ConversationServiceTest, AFinishedAnswerIsReloadedWithItsQuestion) {
  OnMain([&] { service_->AddListener(&first_); });
  struct Case {
    // Both finished rows fit an offset of server index plus one: 7 gives 8, and -1 gives 0.
    int64_t server_index;
    ChatMessageState state;
    int64_t expected_offset;  // -1: nothing is loaded
  };
  const Case cases[] = {
      {7, ChatMessageState::kFinished, 8},
      {-1, ChatMessageState::kFinished, 0},
      {7, ChatMessageState::kStreaming, -1},
      {7, ChatMessageState::kStopped, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_index);
    OnMain([&] {
      // Each case starts from a fresh conversation under the same id. The fixture's pointers to
      // the old conversation, message and content are stale from here on and must not be used.
      manager()->DestroyConversation("c");
      ChatConversation* conversation = manager()->CreateConversation("c");
      conversation->SetAgentId("agent");
      test::DrivenMessage made = test::MakeDrivenMessage("c", "a", "ai");
      // Set before the state changes, since the reload's offset is worked out from it.
      made.message->SetServerIndex(c.server_index);
      MutableMessageContent* content = made.content;
      conversation->AppendChatMessage(std::move(made.message));
      // Cleared after the message is appended, so that what remains comes from the state change
      // alone.
      calls_->loads.clear();
      first_.Take();
      // Streaming is reached by opening the content and receiving a first display message; the two
      // end states are set by Seal.
      if (c.state == ChatMessageState::kStreaming) {
        content->Open("t", "", 0, "", 0);
        content->ReceiveFirstDisplayMessage();
      } else {
        content->Seal(c.state);
      }
    });
    const Lines lines = first_.Take();
    // Must stop the test here, as `front()` on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // A search limited to position 0 is a prefix test. The rest of the line holds the state, which
    // differs between cases.
    EXPECT_EQ(lines.front().rfind("Update 0 1", 0), 0u) << lines.front();
    if (c.expected_offset < 0) {
      EXPECT_TRUE(calls_->loads.empty());
      continue;
    }
    ASSERT_EQ(calls_->loads.size(), 1u);
    const LoadConversationOptions& load = calls_->loads[0];
    EXPECT_TRUE(load.skip_local_cache);
    EXPECT_EQ(load.offset, c.expected_offset);
    // Two messages: the answer and its question.
    EXPECT_EQ(load.limit, 2);
    EXPECT_EQ(load.conversation_id, "c");
    EXPECT_EQ(load.agent_id, "agent");
    EXPECT_EQ(load.order, "desc");
    EXPECT_EQ(load.load_type, 1);
  }
}

TEST_F(ConversationServiceTest, Getters) {
  // Carries results from the main looper to the test thread, where they are checked.
  struct Found {
    IChatConversation* conversation = nullptr;
    size_t messages = 0;
    size_t entities = 0;
    IChatMessageContent* content = nullptr;
    IChatMessageEntity* entity = nullptr;
    IChatMessageEntity* expected_entity = nullptr;
    size_t replace_entities = 0;
  } found;
  OnMain([&] {
    found.conversation = service_->GetConversation("c");
    found.messages = service_->GetConversationChatMessages("c").size();
    found.entities =
        service_->GetConversationMessageEntities("c", "m", 0).size();
    found.content = service_->GetConversationMessageContent("c", "m", -1);
    found.entity = service_->GetConversationMessageEntity("c", "m", 0, 1);
    // Looked up inside the step too, because it walks the content's live entities.
    found.expected_entity = Entity(1);
    found.replace_entities =
        service_->GetConversationReplaceMessageEntities("c", "m", 0).size();
  });
  EXPECT_EQ(found.conversation, conversation_);
  EXPECT_EQ(found.messages, 1u);
  EXPECT_EQ(found.entities, 2u);
  EXPECT_EQ(found.content, content_);
  EXPECT_EQ(found.entity, found.expected_entity);
  EXPECT_EQ(found.replace_entities, 0u);
  // Whatever is missing gives null or an empty list.
  for (const auto& [conversation, message, content] :
       std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"absent", "m", 0}, {"c", "absent", 0}, {"c", "m", 5}}) {
    SCOPED_TRACE(conversation + "/" + message);
    Found missing;
    // Starting from 1 means a 0 below has to come from the getters, not from the initial value.
    missing.entities = missing.replace_entities = 1;
    OnMain([&] {
      missing.entities =
          service_
              ->GetConversationMessageEntities(conversation, message, content)
              .size();
      missing.content = service_->GetConversationMessageContent(
          conversation, message, content);
      missing.entity = service_->GetConversationMessageEntity(
          conversation, message, content, 0);
      missing.replace_entities = service_
                                     ->GetConversationReplaceMessageEntities(
                                         conversation, message, content)
                                     .size();
    });
    EXPECT_EQ(missing.entities, 0u);
    EXPECT_EQ(missing.content, nullptr);
    EXPECT_EQ(missing.entity, nullptr);
    EXPECT_EQ(missing.replace_entities, 0u);
  }
  // Starts as a real conversation for the same reason: null must be the getter's answer.
  IChatConversation* absent = conversation_;
  size_t absent_messages = 1;
  OnMain([&] {
    absent = service_->GetConversation("absent");
    absent_messages = service_->GetConversationChatMessages("absent").size();
  });
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(absent_messages, 0u);
}

// The place of a virtual operation in its class's table, read from the
// Itanium form of a pointer to member function; -1 for one that is not
// virtual.
template <typename F>
std::ptrdiff_t VirtualSlot(F member) {
  // Two words: the function's address or table offset, and the adjustment of `this`.
  struct Repr {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  // Stops the build where member pointers have another size, instead of reading the wrong bytes.
  static_assert(sizeof(F) == sizeof(Repr), "Itanium pointer to member");
  Repr repr;
  // Copying the bytes is a defined way to read them; a member pointer cannot be cast to a struct.
  std::memcpy(&repr, &member, sizeof repr);
#if defined(__arm__) || defined(__aarch64__)
  // ARM marks a virtual member in the low bit of `adj`, because the low bit of a 32-bit ARM code
  // address can mean Thumb. `ptr` is then the plain byte offset: 24 with 8-byte pointers is slot
  // 3.
  if (!(repr.adj & 1))
    return -1;
  return static_cast<std::ptrdiff_t>(repr.ptr / sizeof(void*));
#else
  // Elsewhere the mark is the low bit of `ptr`, which holds the byte offset plus one: 25 with
  // 8-byte pointers gives (25 - 1) / 8, slot 3.
  if (!(repr.ptr & 1))
    return -1;
  return static_cast<std::ptrdiff_t>((repr.ptr - 1) / sizeof(void*));
#endif
}

// The application layer calls the service and is called back through
// tables it was built against: their operations keep their order, one
// after the other.
TEST(ConversationServiceTableTest, OperationsKeepTheirPlaces) {
  using S = ConversationService;
  using L = IChatConversationListener;
  // Listed in table order, which is not the order of the implementation's header:
  // OnChatMessageReplaceEntityInsert comes last here. AddListener and GetConversationChatMessages
  // must be neighbours, so nothing, RemoveListener included, may be declared between them.
  const std::vector<std::pair<const char*, std::vector<std::ptrdiff_t>>>
      tables = {
          {"ConversationService",
           {VirtualSlot(&S::OnInit), VirtualSlot(&S::OnUnInit),
            VirtualSlot(&S::GetConversation), VirtualSlot(&S::AddListener),
            VirtualSlot(&S::GetConversationChatMessages),
            VirtualSlot(&S::GetConversationMessageEntities),
            VirtualSlot(&S::GetConversationMessageContent),
            VirtualSlot(&S::GetConversationMessageEntity),
            VirtualSlot(&S::GetConversationReplaceMessageEntities)}},
          {"IChatConversationListener",
           {VirtualSlot(&L::OnChatConversationStateChanged),
            VirtualSlot(&L::OnChatConversationMetaDataUpdate),
            VirtualSlot(&L::OnChatMessagesInsert),
            VirtualSlot(&L::OnChatMessageRemove),
            VirtualSlot(&L::OnChatMessagesRemove),
            VirtualSlot(&L::OnChatMessageReplace),
            VirtualSlot(&L::OnChatMessageUpdate),
            VirtualSlot(&L::OnChatMessageContentInsert),
            VirtualSlot(&L::OnChatMessageContentUpdate),
            VirtualSlot(&L::OnChatMessageEntityInsert),
            VirtualSlot(&L::OnChatMessageEntityUpdate),
            VirtualSlot(&L::OnChatMessageEntityTextUpdate),
            VirtualSlot(&L::OnChatMessageEntityRemove),
            VirtualSlot(&L::OnChatMessageReplaceEntityInsert)}},
      };
  for (const auto& [name, slots] : tables) {
    SCOPED_TRACE(name);
    for (size_t i = 0; i < slots.size(); ++i) {
      // Rules out -1 before the slots are compared with each other.
      ASSERT_GE(slots[i], 0) << "operation " << i << " is not virtual";
      // Compares neighbours, so the first operation may sit anywhere: 2, 3, 4 passes, while 2, 4
      // fails at operation 1.
      if (i > 0)
        EXPECT_EQ(slots[i], slots[i - 1] + 1) << "operation " << i;
    }
  }
}

}  // namespace
}  // namespace kevda
