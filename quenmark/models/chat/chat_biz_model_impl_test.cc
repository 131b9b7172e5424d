/*
 * Drives kChat through its generated proxy, its type model and its listener interface, and
 * compares the resulting events, answers and log lines with written-out expectations. The fixture
 * starts a module runtime with the chat models bound; tests hand work to kevda's main looper and
 * wait for it, so results can be collected in plain locals. Conversations are real in-memory ones,
 * while the conversation business service is swapped for a recording one, or for none, where a
 * test needs to control its answers. Log checks compare a count taken before a step with one taken
 * after, since the log keeps growing through a test.
 */
#include "quenmark/models/chat/chat_biz_model_impl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_biz_service.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_records_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Chat {
namespace chat_biz_model_impl_test {
namespace {

using Stub = ChatBizModelStub;
using test::ModelLineCount;
using test::ModelLines;

// Blocks until `work` has run on the main looper, which is why callers may capture their locals by
// reference. A gtest ASSERT returns just from the function it stands in: one inside `work` leaves
// the lambda and the one here leaves OnMain, but the test goes on. Tests therefore repeat pointer
// checks after the call before they use the pointer.
void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// The parsed object belongs to this function and dies when it returns; From gets a bare pointer to
// it and hands back an entity that the caller owns.
std::unique_ptr<kevda::ChatMessageEntity> Entity(const std::string& json) {
  std::unique_ptr<kevda::BaseEntityObject> object =
      kevda::BaseEntityObject::CreateFromJson(json);
  return kevda::ChatMessageEntity::From(object.get());
}

// A message with one content holding one text entity.
std::unique_ptr<kevda::ChatMessage> TextMessage(const std::string& conv,
                                                const std::string& id,
                                                const std::string& text) {
  std::unique_ptr<kevda::ChatMessage> message =
      kevda::MakeChatMessage(conv, id);
  std::unique_ptr<kevda::MutableMessageContent> content =
      kevda::MutableMessageContent::Create(conv);
  // The text is put between JSON quotes as it stands, so "hello" becomes
  // {"type":"text","msg":"hello"}. Callers must pass text without quotes, backslashes or control
  // characters, or the string is no longer valid JSON.
  content->Append(Entity(R"({"type":"text","msg":")" + text + R"("})"));
  message->AppendContent(std::move(content));
  return message;
}

// The kevda runtime with its data in a fresh folder, and the module runtime
// with kChat bound, as the application runs them: every call of the model
// on kevda's main looper.
class ChatBizModelTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so the bindings can be filled here.
  // RegisterChatModels comes before Init, so the runtime starts with kChat already bound.
  ChatBizModelTest() {
    RegisterChatModels(runtime_.bindings());
    runtime_.Init("");
  }
  // Runs before any member is destroyed. Left to member order, events_ would go before scope_,
  // while the subscriptions of that scope still write into it; ending the scope here, on the
  // looper where the events fire, avoids that. The conversations go next, while runtime_ and env_
  // still stand, so that none is left over for the next test.
  ~ChatBizModelTest() override {
    OnMain([&] {
      scope_.reset();
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }

  // The model, looked up (and so made) on the main looper.
  ChatBizModelProxy Client() {
    // Create may give nothing, and that is recorded as a failure. The caller then gets a proxy
    // over a null model, since reading the empty optional would be undefined.
    std::optional<ChatBizModelProxy> client;
    OnMain([&] { client = ChatBizModelProxy::Create(); });
    EXPECT_TRUE(client.has_value());
    return client.value_or(ChatBizModelProxy(nullptr));
  }

  // The manager owns the conversation. The returned pointer holds until the fixture's destructor
  // destroys all conversations; tests pass it around on their own thread but change the
  // conversation inside OnMain.
  kevda::ChatConversation* Open(const std::string& id) {
    kevda::ChatConversation* conversation = nullptr;
    OnMain([&] {
      conversation = kevda::ChatConversationManager::GetInstance()
                         ->GetOrCreateConversation(id);
    });
    return conversation;
  }

  // Writes down every event of kChat, one line each, in order.
  void Record(ChatBizModelProxy& client) {
    // Events fired before this call are not written down, so tests fill their conversations first
    // and record afterwards. Each line starts with a number that tells the kinds of event apart.
    // There is no line for 11; the test of the reports subscribes to that number itself.
    OnMain([&] {
      scope_.emplace();
      kevda::AsyncScope& s = *scope_;
      // Each subscription keeps its own copy of `add`, which holds nothing but the fixture
      // pointer. The handlers therefore outlive this function's locals, yet must end before the
      // fixture does.
      auto add = [this](std::string line) { events_.push_back(line); };
      client.SubscribeChatConversationStateChangedEvent(
          s, [add](const Stub::ChatConversationStateChangedEvent& e) {
            add("0 " + e.conversation_id + " " + std::to_string(e.state));
          });
      client.SubscribeChatConversationMetaInfoUpdateEvent(
          s, [add](const Stub::ChatConversationMetaInfoUpdateEvent& e) {
            add("1 " + e.conversation_id + " " + std::to_string(e.has_more));
          });
      client.SubscribeChatMessagesInsertEvent(
          s, [add](const Stub::ChatMessagesInsertEvent& e) {
            std::string ids;
            for (const Message& m : e.messages)
              ids += " " + m.id;
            // The count is the event's own figure, not the number of messages it carries, so the
            // two can differ: "2 c1 0 3 q1 a1" says index 0, count 3, and two messages. Each id
            // brings its own leading space, so an event without messages ends right after the
            // count, as in "2 c1 2 0".
            add("2 " + e.conversation_id + " " + std::to_string(e.msg_idx) +
                " " + std::to_string(e.count) + ids);
          });
      client.SubscribeChatMessagesRemoveEvent(
          s, [add](const Stub::ChatMessagesRemoveEvent& e) {
            std::string ids;
            for (const std::string& id : e.msg_ids)
              ids += " " + id;
            add("3 " + e.conversation_id + ids);
          });
      client.SubscribeChatMessageReplaceEvent(
          s, [add](const Stub::ChatMessageReplaceEvent& e) {
            add("4 " + e.msg_id);
          });
      client.SubscribeChatMessageFullMessageUpdateEvent(
          s, [add](const Stub::ChatMessageFullMessageUpdateEvent& e) {
            add("5 " + e.msg_id);
          });
      client.SubscribeChatMessageStateUpdateEvent(
          s, [add](const Stub::ChatMessageStateUpdateEvent& e) {
            add("6 " + e.msg_id + " " + std::to_string(e.state));
          });
      client.SubscribeChatMessageFlagUpdateEvent(
          s, [add](const Stub::ChatMessageFlagUpdateEvent& e) {
            add("7 " + e.msg_id + " " + std::to_string(e.message.flag));
          });
      client.SubscribeChatMessageSecurityFlagUpdateEvent(
          s, [add](const Stub::ChatMessageSecurityFlagUpdateEvent& e) {
            add("8 " + e.msg_id + " " +
                std::to_string(e.message.security_data.revoke_qa_pair));
          });
      client.SubscribeChatMessageContentInsertEvent(
          s, [add](const Stub::ChatMessageContentInsertEvent& e) {
            add("9 " + e.msg_id + " " + std::to_string(e.content_idx));
          });
      client.SubscribeChatMessageContentFlagsUpdateEvent(
          s, [add](const Stub::ChatMessageContentFlagsUpdateEvent& e) {
            add("10 " + e.msg_id + " " + std::to_string(e.content.flag_bit2));
          });
      client.SubscribeChatMessageEntityInsertEvent(
          s, [add](const Stub::ChatMessageEntityInsertEvent& e) {
            // The text follows the separating space unchanged, so an entity whose text is " more"
            // gives two spaces in the line: "12 a1 1  more".
            add("12 " + e.msg_id + " " + std::to_string(e.entity_idx) + " " +
                e.entity.text_entity.text);
          });
      client.SubscribeChatMessageFullEntityUpdateEvent(
          s, [add](const Stub::ChatMessageFullEntityUpdateEvent& e) {
            add("13 " + e.msg_id + " " + std::to_string(e.entity_type));
          });
      client.SubscribeChatMessageEntityTextUpdateEvent(
          s, [add](const Stub::ChatMessageEntityTextUpdateEvent& e) {
            add("14 " + e.msg_id + " " + std::to_string(e.start) + " " +
                std::to_string(e.delete_char_count) + " " + e.insert_text +
                " " + std::to_string(e.text_extra));
          });
      client.SubscribeChatMessageEntityRemoveEvent(
          s, [add](const Stub::ChatMessageEntityRemoveEvent& e) {
            add("15 " + e.msg_id + " " + std::to_string(e.start) + " " +
                std::to_string(e.end));
          });
      client.SubscribeChatMessageReplaceEntityInsertEvent(
          s, [add](const Stub::ChatMessageReplaceEntityInsertEvent& e) {
            add("16 " + e.msg_id + " " + e.entity.replace_id);
          });
    });
  }

  // Takes the lines on the looper where the handlers append them, and leaves the list empty, so
  // that a step which calls this sees its own events and none of an earlier step.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> taken;
    OnMain([&] { taken = std::exchange(events_, {}); });
    return taken;
  }

  // The order of the members matters: env_ is made first and destroyed last, so the module runtime
  // lives wholly within it, and the log can still be read after the runtime was shut down.
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  // Optional so that a test can open it late and end it early. Opening it again with emplace first
  // destroys the scope held before, so a test that records and then needs a scope should use the
  // open one.
  std::optional<kevda::AsyncScope> scope_;
  std::vector<std::string> events_;
};

// The proxy is thrown away; the call is made for its side effect of creating the model, which the
// lookup by name then finds.
TEST_F(ChatBizModelTest, ClientIsBoundUnderItsRegistryName) {
  Client();
  OnMain([&] {
    kevda::TypeModel* model = TypeModelOf("kChat");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type(), "kChat");
  });
  // The wrapper's UnInit takes effect although it is called from the test's thread, unlike that of
  // the runtime inside it, as the last test shows. Afterwards Create must come back empty rather
  // than with a proxy to a released model.
  runtime_.UnInit();
  OnMain([&] { EXPECT_FALSE(ChatBizModelProxy::Create().has_value()); });
}

// An empty id is a valid argument here: it makes the entity that the model has to leave out, both
// when it is reported and when it is read.
std::unique_ptr<kevda::ChatMessageEntity> ReplaceEntityOf(
    const std::string& replace_id) {
  return kevda::ReplaceMessageEntityImpl::Create(
      std::string(replace_id), R"({"title":"t"})", "key_" + replace_id, 0);
}

// One change with everything it may cause. `events` is the complete list expected, so an empty one
// means that nothing may fire, and `error_line` is a part of the log line, not the whole of it.
struct ReportStep {
  const char* name;
  std::function<void()> change;
  std::vector<std::string> events;
  const char* error_line;  // the one error line of the model, or null
};

// Each report of the conversation service, made by a real change of an
// in-memory conversation where the chat message model can make it, becomes
// exactly its one event, before the next report.
TEST_F(ChatBizModelTest, EachReportFiresItsOneEventInOrder) {
  ChatBizModelProxy client = Client();
  kevda::ChatConversation* conv = Open("c1");
  ASSERT_NE(conv, nullptr);
  kevda::MutableMessageContent* answer_content = nullptr;
  // Both messages are appended before Record subscribes, so their own insert events stay out of
  // the list. This leaves q1 at position 0 and a1 at position 1, the positions used by the steps
  // below.
  OnMain([&] {
    conv->AppendChatMessage(TextMessage("c1", "q1", "question"));
    std::unique_ptr<kevda::ChatMessage> answer =
        kevda::MakeChatMessage("c1", "a1");
    auto content = kevda::MutableMessageContent::Create("c1");
    // Kept before ownership moves into the message and then into the conversation. Moving a
    // unique_ptr does not move the object it points to, so the steps can go on changing this
    // content through the raw pointer.
    answer_content = content.get();
    content->Append(Entity(R"({"type":"text","msg":"answer"})"));
    answer->AppendContent(std::move(content));
    conv->AppendChatMessage(std::move(answer));
  });
  Record(client);
  int unused_event_calls = 0;
  // What the service forwards but no real conversation reports.
  kevda::IChatConversationListener* service_side = nullptr;
  OnMain([&] {
    kevda::TypeModel* model = TypeModelOf("kChat");
    ASSERT_NE(model, nullptr);
    // Needs the scope that Record has just opened. The subscription goes by number to the model
    // itself, as Record has no typed one for 11, and the count must still be 0 after the last
    // step.
    model->Subscribe<kevda::TypedEvent>(
        *scope_, 11, [&](const kevda::TypedEvent&) { ++unused_event_calls; });
    // A cast across the hierarchy: the type model and the listener are separate bases of the same
    // object, so it takes a dynamic_cast, which gives null if the bound model were not the
    // listener.
    service_side = dynamic_cast<kevda::IChatConversationListener*>(model);
  });
  ASSERT_NE(service_side, nullptr);
  kevda::IChatMessage* a1 = nullptr;
  OnMain([&] { a1 = conv->FindChatMessage("a1", nullptr); });
  ASSERT_NE(a1, nullptr);

  // The steps share one conversation and build on each other, so their order is part of the test.
  // The content appended in one step is the one sealed in the next, and q1 is removed last because
  // the first step still has to find it.
  const ReportStep steps[] = {
      {"three ids, the second unknown",
       [&] {
         // The unknown id stands in the middle to show that the search goes on past it: a1 is
         // still delivered, and the event keeps the reported count of 3 while carrying two
         // messages.
         service_side->OnChatMessagesInsert(conv, 0, {"q1", "gone", "a1"});
       },
       {"2 c1 0 3 q1 a1"},
       "insert messages find message failed, id: gone"},
      {"no ids",
       [&] { service_side->OnChatMessagesInsert(conv, 2, {}); },
       {"2 c1 2 0"},
       nullptr},
      {"message update kind 4",
       [&] { service_side->OnChatMessageUpdate(conv, 1, a1, 4); },
       {},
       "Unsupported message update type: 4"},
      {"entity update kind 1",
       [&] {
         // The flag `true` shows up in the log as type 1. Content and entity are null here, so the
         // model has to refuse the type before it touches either of them.
         service_side->OnChatMessageEntityUpdate(conv, 1, a1, 0, nullptr, 0,
                                                 nullptr, true);
       },
       {},
       "Unsupported entity update type: 1"},
      {"a replace entity without id",
       [&] { answer_content->AppendReplaceEntity(ReplaceEntityOf("")); },
       {},
       "replace entity id is empty"},
      {"a replace entity with its id",
       [&] { answer_content->AppendReplaceEntity(ReplaceEntityOf("r1")); },
       {"16 a1 r1"},
       nullptr},
      {"an entity appended",
       [&] {
         // The new entity gets index 1, after the "answer" entity at 0. The replace entity added
         // one step earlier does not shift it, so replace entities are not counted in this index.
         answer_content->Append(Entity(R"({"type":"text","msg":" more"})"));
       },
       {"12 a1 1  more"},
       nullptr},
      {"text edited in place",
       [&] { answer_content->UpdateMessageEntityText(0, 0, 6, "reply"); },
       {"14 a1 0 6 reply 1"},
       nullptr},
      {"content liked",
       [&] { answer_content->SetFlags(kevda::kContentFlagLike); },
       {"10 a1 1"},
       nullptr},
      {"a content appended",
       [&] {
         // Looks the message up anew to get the changeable ChatMessage, as a1 is held just through
         // its interface. The new content follows the one from the setup, hence index 1 in the
         // event.
         kevda::ChatMessage* message = conv->FindChatMessageById("a1").message;
         message->AppendContent(kevda::MutableMessageContent::Create("c1"));
       },
       {"9 a1 1"},
       nullptr},
      {"the answer finished",
       [&] {
         kevda::ChatMessage* message = conv->FindChatMessageById("a1").message;
         // The cast holds because the step before appended a MutableMessageContent, and
         // GetContent(-1) gives that last one. Sealing it as finished yields two reports from one
         // change, and their order is checked as well: first the message's state, then the
         // conversation's.
         auto* last = static_cast<kevda::MutableMessageContent*>(
             message->GetContent(-1));
         last->Seal(kevda::ChatMessageState::kFinished);
       },
       {"6 a1 4", "0 c1 1"},
       nullptr},
      {"more messages on the server",
       [&] { conv->SetHasMoreMessage(true); },
       {"1 c1 1"},
       nullptr},
      {"message removed",
       [&] { conv->RemoveChatMessages({"q1"}); },
       {"3 c1 q1"},
       nullptr},
  };
  for (const ReportStep& step : steps) {
    SCOPED_TRACE(step.name);
    kevda::test::LogCaptureForTest& log = env_.log();
    // Errors from earlier steps stay in the log, so the step is judged by what it adds to this
    // number.
    const size_t errors_before = ModelLines(log.Text(), 'E').size();
    OnMain(step.change);
    EXPECT_EQ(TakeEvents(), step.events);
    const std::vector<std::string> errors = ModelLines(log.Text(), 'E');
    // Guards the use of back() below. That expression is evaluated just when the sizes differ, and
    // with at least as many lines as before, a difference means there is a last line to print,
    // even if the log had no error before.
    ASSERT_GE(errors.size(), errors_before);
    if (!step.error_line) {
      EXPECT_EQ(errors.size(), errors_before) << errors.back();
      continue;
    }
    // Exactly one new line is allowed, so a refusal that is logged twice fails too. Being an
    // ASSERT, it also makes sure that back() has a line to return.
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_NE(errors.back().find(step.error_line), std::string::npos)
        << errors.back();
  }
  EXPECT_EQ(unused_event_calls, 0);
}

// Business service 34 that writes down what it is asked and keeps each
// completion for the test to answer.
class RecordingConversationBizService : public kevda::ConversationBizService {
 public:
  // The runtime makes the service through a factory and tests do not get the object from it, so
  // the object announces itself here and withdraws in its destructor. This works for one instance
  // at a time.
  RecordingConversationBizService() { live = this; }
  ~RecordingConversationBizService() override { live = nullptr; }
  void OnInit() override {}
  void OnUnInit() override {}

  void GenerateMessage(const std::string& id,
                       const kevda::ConversationChatOptions& options,
                       Completion done) override {
    // Of the options just the prompt is written down, so a change in how another option is
    // forwarded would not be noticed by these tests.
    Add("Generate " + id + " " + options.prompt, std::move(done));
  }
  // Says that nothing was continued and leaves no entry in `calls`, so a test cannot tell from
  // this service whether it was asked.
  bool ContinueGenerate(const std::string&,
                        const kevda::ConversationContinueOptions&) override {
    return false;
  }
  void RegenerateMessage(const std::string& id,
                         const kevda::ConversationChatOptions& options,
                         Completion done) override {
    Add("Regenerate " + id + " " + options.prompt, std::move(done));
  }
  void StopGenerateMessage(const std::string& id, Completion done) override {
    Add("Stop " + id, std::move(done));
  }
  void DeleteConversation(const std::string& id, Completion done) override {
    Add("DeleteConversation " + id, std::move(done));
  }
  void DeleteMessage(const std::string& id,
                     const std::vector<std::string>& local_ids,
                     Completion done) override {
    std::string ids;
    for (const std::string& local_id : local_ids)
      ids += " " + local_id;
    Add("DeleteMessage " + id + ids, std::move(done));
  }
  void SetMessageSuitable(const kevda::MessageSuitableOptions& options,
                          Completion done) override {
    // Content index and suitability are written as numbers, so "SetMessageSuitable c1 m1 2 -1"
    // means content 2 with the value -1.
    Add("SetMessageSuitable " + options.conversation_id + " " +
            options.local_id + " " + std::to_string(options.content_idx) + " " +
            std::to_string(options.suitable),
        std::move(done));
  }
  // This method and the other empty ones neither write down the call nor keep its completion. A
  // test that came to depend on one of them would wait for an answer that nobody can give, and
  // would have to record it through Add first.
  void DeleteAllDBMessage(const std::string&, BoolCompletion) override {}
  void Clear(const std::string&) override {}
  void AsyncFileParse(const std::string&,
                      const std::string&,
                      const std::string&,
                      BoolCompletion) override {}
  void LoadLatestPageMessage(const std::string& id, Completion done) override {
    Add("LoadLatestPageMessage " + id, std::move(done));
  }
  void ClearConversationCache(const std::string&, Completion) override {}
  void ClearConversationMessageCache(const std::string&, Completion) override {}
  void LoadMessage(const std::string& id,
                   kevda::LoadOptions options,
                   Completion done) override {
    // The load type is the one option written down; the tests read from it how the model
    // translated the caller's load flag.
    Add("LoadMessage " + id + " " + std::to_string(options.load_type),
        std::move(done));
  }
  void LoadConversation(const std::string&,
                        const kevda::LoadOptions&,
                        LoadCompletion) override {}

  // The two lists run in step: completions[i] answers calls[i]. They must be cleared together, or
  // an answer would go to the wrong call.
  std::vector<std::string> calls;
  std::vector<Completion> completions;
  // The one the runtime made, while it lives.
  static inline RecordingConversationBizService* live = nullptr;

 private:
  // The sole place that appends to either list, which keeps their indexes equal. The completion is
  // stored and not run, so the test decides when, and whether, the caller hears back.
  void Add(std::string call, Completion done) {
    calls.push_back(std::move(call));
    completions.push_back(std::move(done));
  }
};

// Registers the recording service (or, with `absent`, no service at all)
// as business service 34 for its life; the runtime makes it on first use.
class ScopedConversationBizService {
 public:
  // The present factory is saved in the initializer, before the body replaces it. Create this
  // object before anything asks for the service: the runtime makes the service on first use, and a
  // factory swapped in later would come too late.
  explicit ScopedConversationBizService(bool absent = false)
      : saved_(kevda::FindServiceFactory(kKey::kCategory, kKey::kId)) {
    // An empty factory overwrites whatever was registered. Merely not registering the recording
    // service would leave an earlier factory in place, and the runtime could still make a service
    // from it.
    if (absent)
      kevda::internal::AddServiceFactory(kKey::kCategory, kKey::kId, {});
    else
      kevda::RegisterService<kevda::ConversationBizService,
                             RecordingConversationBizService>();
  }
  // Puts back the factory alone; an instance that was already made stays with the runtime that
  // made it.
  ~ScopedConversationBizService() {
    kevda::internal::AddServiceFactory(kKey::kCategory, kKey::kId, saved_);
  }

  // The service, made on the main looper when not made yet.
  RecordingConversationBizService* operator->() {
    // The query is there to make the runtime create the service, and the result comes from `live`.
    // Tests also use this operator inside OnMain, so it relies on RunOnMainLooperAndWait working
    // for a caller that is already on that looper. With `absent` nothing sets `live`, so the
    // result must not be dereferenced.
    OnMain([] { kevda::QueryConversationBizService(); });
    return RecordingConversationBizService::live;
  }

 private:
  using kKey = kevda::ServiceKeyOf<kevda::ConversationBizService>;
  kevda::ServiceFactory saved_;
};

// The recording service gets each forwarded call with the arguments the
// model made of the caller's, and the job ends with what the service said.
TEST_F(ChatBizModelTest, AsynchronousCallsForwardTheirArgumentsToTheService) {
  // Declared before the model is made, so that the recording factory is in place whatever the
  // model asks for first.
  ScopedConversationBizService service;
  ChatBizModelProxy client = Client();
  struct Case {
    const char* name;
    std::function<std::shared_ptr<kevda::BaseAsyncJob>(kevda::AsyncScope&)>
        call;
    std::string forwarded;
    const char* label;
  };
  const Case cases[] = {
      {"GenerateMessage",
       [&](kevda::AsyncScope& s) {
         Stub::GenerateMessageArgs args;
         args.conversation_id = "c1";
         args.options.prompt = "hello";
         return client.GenerateMessage(s, std::move(args));
       },
       "Generate c1 hello", "generate message"},
      {"RegenerateMessage",
       [&](kevda::AsyncScope& s) {
         Stub::RegenerateMessageArgs args;
         args.conversation_id = "c1";
         args.options.prompt = "again";
         return client.RegenerateMessage(s, std::move(args));
       },
       "Regenerate c1 again", "regenerate message"},
      {"StopGenerateMessage",
       [&](kevda::AsyncScope& s) {
         Stub::StopGenerateMessageArgs args;
         args.conversation_id = "c1";
         return client.StopGenerateMessage(s, std::move(args));
       },
       "Stop c1", "stop generate message"},
      {"DeleteConversation",
       [&](kevda::AsyncScope& s) {
         Stub::DeleteConversationArgs args;
         args.conversation_id = "c1";
         return client.DeleteConversation(s, std::move(args));
       },
       "DeleteConversation c1", "delete conversation"},
      {"DeleteMessage",
       [&](kevda::AsyncScope& s) {
         Stub::DeleteMessageArgs args;
         args.conversation_id = "c1";
         args.msg_ids = {"m1", "m2"};
         return client.DeleteMessage(s, std::move(args));
       },
       "DeleteMessage c1 m1 m2", "delete message"},
      {"SetMessageSuitable with its defaults",
       [&](kevda::AsyncScope& s) {
         // Index and state are left alone, so the forwarded -1 and 0 are the defaults of the
         // argument record.
         Stub::SetMessageSuitableArgs args;
         args.conversation_id = "c1";
         args.msg_id = "m1";
         return client.SetMessageSuitable(s, std::move(args));
       },
       "SetMessageSuitable c1 m1 -1 0", "set message suitable flag"},
      {"SetMessageSuitable disliked",
       [&](kevda::AsyncScope& s) {
         Stub::SetMessageSuitableArgs args;
         args.conversation_id = "c1";
         args.msg_id = "m1";
         args.index = 2;
         args.state = -1;
         return client.SetMessageSuitable(s, std::move(args));
       },
       "SetMessageSuitable c1 m1 2 -1", "set message suitable flag"},
      {"LoadMoreMessage, load flag 0",
       [&](kevda::AsyncScope& s) {
         Stub::LoadMoreMessageArgs args;
         args.conversation_id = "c1";
         return client.LoadMoreMessage(s, std::move(args));
       },
       "LoadMessage c1 0", "load message"},
      {"LoadMoreMessage, load flag 5",
       [&](kevda::AsyncScope& s) {
         Stub::LoadMoreMessageArgs args;
         args.conversation_id = "c1";
         // Arrives at the service as 1, whereas flag 0 in the case before arrives as 0. The model
         // therefore translates the flag into a load type; passing it on unchanged would give
         // "LoadMessage c1 5".
         args.options.load_flag = 5;
         return client.LoadMoreMessage(s, std::move(args));
       },
       "LoadMessage c1 1", "load message"},
      {"LoadLatestPageMessage",
       [&](kevda::AsyncScope& s) {
         Stub::LoadLatestPageMessageArgs args;
         args.conversation_id = "c1";
         return client.LoadLatestPageMessage(s, std::move(args));
       },
       "LoadLatestPageMessage c1", "load latest message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logged answer carries what the service says below: result 0 for its `false`, then code 7
    // and the message. The label is the part that differs from method to method.
    const std::string answer_line =
        std::string(c.label) + " result: 0 code: 7 msg: busy";
    // Two methods appear in two cases each and log the same line both times, so the line is
    // counted before and after instead of being expected once.
    const size_t answers_before =
        ModelLineCount(env_.log().Text(), 'I', answer_line);
    std::shared_ptr<kevda::BaseAsyncJob> job;
    std::vector<bool> completed;
    OnMain([&] {
      // Lives just as long as this piece of work, so the call, the service's answer and the job's
      // completion must all happen inside it; a job still open at its end would not be completed
      // by an answer.
      kevda::AsyncScope scope;
      // Both lists are emptied for each case, so that index 0 below is this case's call and
      // completion.
      service->calls.clear();
      service->completions.clear();
      job = c.call(scope);
      ASSERT_NE(job, nullptr);
      job->OnComplete([&](bool ok) { completed.push_back(ok); });
      ASSERT_EQ(service->calls.size(), 1u);
      EXPECT_EQ(service->calls[0], c.forwarded);
      // The job must still be open here, since the service has been asked but has not answered.
      // The `true` expected below says that an answer arrived; the service's `false` travels in
      // the result, not in the job's completion flag.
      EXPECT_TRUE(completed.empty());
      // A failure of the service is still an answer.
      service->completions[0](false, {7, "busy"});
      EXPECT_EQ(completed, std::vector<bool>{true});
    });
    EXPECT_EQ(ModelLineCount(env_.log().Text(), 'I', answer_line),
              answers_before + 1);
  }
}

TEST_F(ChatBizModelTest, CancelledCallIsNeverAnsweredAndOneWithoutTokenAlways) {
  ScopedConversationBizService service;
  ChatBizModelProxy client = Client();
  int completions = 0;
  bool untokened_answered = false;
  OnMain([&] {
    kevda::AsyncScope scope;
    Stub::DeleteConversationArgs args;
    args.conversation_id = "c1";
    auto job = client.DeleteConversation(scope, std::move(args));
    // Counts a completion with either value, so the 0 expected at the end also rules out that
    // cancelling completes the job with false.
    job->OnComplete([&](bool) { ++completions; });
    job->Cancel();
    // The call had reached the service before the cancel, so its completion is still there to be
    // run. Running it plays the late answer, which must end in one "cancelled" log line and not in
    // the job.
    ASSERT_EQ(service->completions.size(), 1u);
    service->completions[0](true, {});

    kevda::TypeModel* model = TypeModelOf("kChat");
    ASSERT_NE(model, nullptr);
    Stub::DeleteConversationArgs bare;
    bare.conversation_id = "c2";
    // Goes past the proxy to the model, because the proxy ties each call to a scope. The last
    // argument, null, is the missing cancellation token: such a call cannot be cancelled, so its
    // answer must be delivered.
    model->AsyncCall(
        Stub::kMethodDeleteConversation, std::move(bare),
        [&](std::unique_ptr<kevda::TypedActionResult> result) {
          // A result of another type gives null and leaves the flag false, so the check covers the
          // type of the answer as well as its success.
          auto* typed =
              dynamic_cast<Stub::DeleteConversationResult*>(result.get());
          untokened_answered = typed && typed->success;
        },
        nullptr);
    ASSERT_EQ(service->completions.size(), 2u);
    service->completions[1](true, {});
  });
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(untokened_answered);
  const std::string text = env_.log().Text();
  EXPECT_EQ(ModelLineCount(text, 'I', "delete conversation cancelled"), 1u);
  // This message would show that the late answer tried to complete the job after its cancel. The
  // count of 0 alone would not reveal that, as the job may ignore such an attempt.
  EXPECT_EQ(text.find("Complete() called on non-pending job"),
            std::string::npos);
}

// Without the conversation service every asynchronous method still answers,
// unsuccessfully and with the reason, as the other models answer: a page
// that asked never waits for ever. The proxy's job completes instead of
// hanging until its scope ends.
TEST_F(ChatBizModelTest, WithoutTheServiceEveryAsynchronousCallIsAnswered) {
  ScopedConversationBizService absent(true);
  // What a method's answer said: "success code message".
  using Read = std::function<std::string(kevda::TypedActionResult*)>;
  // Calls go by method number, straight to the model, so that the answer itself can be read;
  // through the proxy these tests see just a job. `args` is a factory because each call consumes
  // its arguments.
  struct Case {
    int method;
    const char* label;
    std::function<std::unique_ptr<kevda::TypedActionArgs>()> args;
    Read read;
  };
  // Takes an argument record and a result record by value, the second for its type alone, and
  // builds the case from them. It compiles only for records with a conversation_id, and for
  // results with success, code and message.
  auto make = [](int method, const char* label, auto args, auto result) {
    args.conversation_id = "c1";
    using Result = decltype(result);
    return Case{method, label,
                [args] {
                  return std::unique_ptr<kevda::TypedActionArgs>(
                      new decltype(args)(args));
                },
                [](kevda::TypedActionResult* answer) -> std::string {
                  // Each method must answer with its own result type, even when it fails; another
                  // type is turned into a text that cannot equal the expected one.
                  auto* typed = dynamic_cast<Result*>(answer);
                  if (!typed)
                    return "not this method's result";
                  return std::to_string(typed->success) + " " +
                         std::to_string(typed->code) + " " + typed->message;
                }};
  };
  // The eight methods that the recording service hears in the test above. Opening a conversation
  // is not among them, since it is declared to go through another service.
  const Case cases[] = {
      make(Stub::kMethodGenerateMessage, "generate message",
           Stub::GenerateMessageArgs(), Stub::GenerateMessageResult()),
      make(Stub::kMethodRegenerateMessage, "regenerate message",
           Stub::RegenerateMessageArgs(), Stub::RegenerateMessageResult()),
      make(Stub::kMethodDeleteConversation, "delete conversation",
           Stub::DeleteConversationArgs(), Stub::DeleteConversationResult()),
      make(Stub::kMethodDeleteMessage, "delete message",
           Stub::DeleteMessageArgs(), Stub::DeleteMessageResult()),
      make(Stub::kMethodStopGenerateMessage, "stop generate message",
           Stub::StopGenerateMessageArgs(), Stub::StopGenerateMessageResult()),
      make(Stub::kMethodSetMessageSuitable, "set message suitable flag",
           Stub::SetMessageSuitableArgs(), Stub::SetMessageSuitableResult()),
      make(Stub::kMethodLoadMoreMessage, "load message",
           Stub::LoadMoreMessageArgs(), Stub::LoadMoreMessageResult()),
      make(Stub::kMethodLoadLatestPageMessage, "load latest message",
           Stub::LoadLatestPageMessageArgs(),
           Stub::LoadLatestPageMessageResult()),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string refusal =
        std::string(c.label) + ": conversation service not found";
    const size_t refusals = ModelLineCount(env_.log().Text(), 'E', refusal);
    int answers = 0;
    std::unique_ptr<kevda::TypedActionResult> answer;
    OnMain([&] {
      kevda::TypeModel* model = TypeModelOf("kChat");
      ASSERT_NE(model, nullptr);
      std::unique_ptr<kevda::TypedActionArgs> args = c.args();
      model->AsyncCall(
          c.method, std::move(*args),
          [&](std::unique_ptr<kevda::TypedActionResult> result) {
            ++answers;
            answer = std::move(result);
          },
          nullptr);
    });
    // Lets the looper finish what is still queued. An answer that was posted rather than given at
    // once has then arrived, and a second one would have raised the count to 2.
    EXPECT_TRUE(tv::test::ScopedMainLooper::Drain());
    ASSERT_EQ(answers, 1);
    ASSERT_NE(answer, nullptr);
    // Reads as success 0, code -1 and the reason. The code sets this answer apart from the default
    // one, with code 0 and no message, that a call from a wrong thread gets.
    EXPECT_EQ(c.read(answer.get()), "0 -1 conversation service not found");
    EXPECT_EQ(ModelLineCount(env_.log().Text(), 'E', refusal), refusals + 1);
  }

  // Through the proxy the job ends with the answer, not with its scope.
  ChatBizModelProxy client = Client();
  std::shared_ptr<kevda::BaseAsyncJob> job;
  int cancels = 0;
  std::vector<bool> completed;
  OnMain([&] {
    // The fixture's scope is used because it has to stay open beyond this piece of work and
    // through Drain. A local one would end with the lambda, and the test could not tell an
    // answered job from one ended by its scope.
    scope_.emplace();
    Stub::GenerateMessageArgs args;
    args.conversation_id = "c2";
    job = client.GenerateMessage(*scope_, std::move(args));
    job->OnCancel([&] { ++cancels; });
    job->OnComplete([&](bool ok) { completed.push_back(ok); });
  });
  EXPECT_TRUE(tv::test::ScopedMainLooper::Drain());
  EXPECT_EQ(completed, std::vector<bool>{true});
  // Ends the scope after the job has completed; the cancel count must stay 0, which shows that
  // nothing was left open for the scope to cancel.
  OnMain([&] { scope_.reset(); });
  EXPECT_EQ(cancels, 0);
  // The loop above used c1 throughout, so the id c2 picks out the one call made through the proxy.
  EXPECT_EQ(ModelLineCount(env_.log().Text(), 'I',
                           "[SSE Message] generate message: c2"),
            1u);
}

// Off kevda's main looper every asynchronous method is refused, yet still
// answered, once and with the default answer, and the service hears nothing.
TEST_F(ChatBizModelTest, AsynchronousCallsOffTheMainLooperAreAnsweredOnce) {
  ScopedConversationBizService service;
  // Makes the model on the main looper beforehand, so that the refusals below concern the calls
  // and not the creation of the model.
  Client();
  struct Case {
    int method;
    std::function<std::unique_ptr<kevda::TypedActionArgs>()> args;
    std::function<bool(kevda::TypedActionResult*)> is_default;
  };
  auto make = [](int method, auto args, auto result) {
    args.conversation_id = "c1";
    using Result = decltype(result);
    return Case{method,
                [args] {
                  return std::unique_ptr<kevda::TypedActionArgs>(
                      new decltype(args)(args));
                },
                [](kevda::TypedActionResult* answer) {
                  // Default means the right result type, no success, code 0 and an empty message.
                  // Checking the code and the message tells this refusal from the answer given
                  // when the service is absent.
                  auto* typed = dynamic_cast<Result*>(answer);
                  return typed && !typed->success && typed->code == 0 &&
                         typed->message.empty();
                }};
  };
  // Opening a conversation is included here, unlike in the test without the service: the thread
  // rule holds for it too, whichever service it goes to.
  const Case cases[] = {
      make(Stub::kMethodGenerateMessage, Stub::GenerateMessageArgs(),
           Stub::GenerateMessageResult()),
      make(Stub::kMethodRegenerateMessage, Stub::RegenerateMessageArgs(),
           Stub::RegenerateMessageResult()),
      make(Stub::kMethodDeleteConversation, Stub::DeleteConversationArgs(),
           Stub::DeleteConversationResult()),
      make(Stub::kMethodDeleteMessage, Stub::DeleteMessageArgs(),
           Stub::DeleteMessageResult()),
      make(Stub::kMethodStopGenerateMessage, Stub::StopGenerateMessageArgs(),
           Stub::StopGenerateMessageResult()),
      make(Stub::kMethodSetMessageSuitable, Stub::SetMessageSuitableArgs(),
           Stub::SetMessageSuitableResult()),
      make(Stub::kMethodLoadMoreMessage, Stub::LoadMoreMessageArgs(),
           Stub::LoadMoreMessageResult()),
      make(Stub::kMethodLoadLatestPageMessage,
           Stub::LoadLatestPageMessageArgs(),
           Stub::LoadLatestPageMessageResult()),
      make(Stub::kMethodOpenConversation, Stub::OpenConversationArgs(),
           Stub::OpenConversationResult()),
  };
  kevda::TypeModel* model = nullptr;
  OnMain([&] { model = TypeModelOf("kChat"); });
  ASSERT_NE(model, nullptr);
  // Fetches the service once, which also creates it. The final check that it heard nothing then
  // looks at a live service that could have recorded a call.
  RecordingConversationBizService* recording = service.operator->();
  ASSERT_NE(recording, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t refusals = ModelLineCount(
        env_.log().Text(), 'E', "called off kevda's main looper, refused");
    int answers = 0;
    bool is_default = false;
    // From the test's own thread.
    std::unique_ptr<kevda::TypedActionArgs> args = c.args();
    model->AsyncCall(
        c.method, std::move(*args),
        [&](std::unique_ptr<kevda::TypedActionResult> result) {
          ++answers;
          is_default = c.is_default(result.get());
        },
        nullptr);
    // The answer may be delivered on the looper while this thread goes on, so the looper is
    // drained before the count and the flag are read.
    EXPECT_TRUE(tv::test::ScopedMainLooper::Drain());
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(is_default);
    EXPECT_EQ(ModelLineCount(env_.log().Text(), 'E',
                             "called off kevda's main looper, refused"),
              refusals + 1);
  }
  // Checked once after all cases, on the looper where the service would have written a call down.
  OnMain([&] { EXPECT_TRUE(recording->calls.empty()); });
}

TEST_F(ChatBizModelTest, ReadsOfWhatIsNotHeldGiveDefaultsAndOneErrorLine) {
  ChatBizModelProxy client = Client();
  kevda::ChatConversation* conv = Open("c1");
  // Opened for its effect: the conversation exists but holds no message, so asking for its last
  // message fails at a later point than asking an unknown conversation would.
  Open("empty");
  OnMain([&] { conv->AppendChatMessage(TextMessage("c1", "q1", "hello")); });
  // `error_line` is a part of the one error line expected, or null when the read must add none.
  struct Case {
    const char* name;
    // True when the answer is the default record.
    std::function<bool()> read;
    const char* error_line;
  };
  const Case cases[] = {
      {"info of an unknown conversation",
       [&] {
         Stub::GetConversationInfoArgs args;
         args.conversation_id = "nope";
         auto r = client.GetConversationInfo(std::move(args));
         // Tests `r` first: a missing result is a failure, while a result holding a default record
         // is what the page should get.
         return r && r->conversation.state == 0 &&
                !r->conversation.has_more_message &&
                !r->conversation.is_end_conv;
       },
       "[SSE Conversation] Conversation [nope] get failed"},
      {"a message of an unknown conversation",
       [&] {
         Stub::GetConversationMessageArgs args;
         args.conversation_id = "nope";
         args.msg_id = "q1";
         auto r = client.GetConversationMessage(std::move(args));
         return r && r->message.id.empty() && r->message.server_index == -1;
       },
       "Conversation [nope] get failed"},
      {"an unknown message",
       [&] {
         Stub::GetConversationMessageArgs args;
         args.conversation_id = "c1";
         args.msg_id = "nope";
         auto r = client.GetConversationMessage(std::move(args));
         return r && r->message.id.empty();
       },
       "insert messages find message failed, id: nope"},
      {"the last message of an empty conversation",
       [&] {
         Stub::GetConversationLastMessageArgs args;
         args.conversation_id = "empty";
         auto r = client.GetConversationLastMessage(std::move(args));
         // The default record is a finished message, so a page that asks an empty conversation
         // does not see an answer under way.
         return r && r->message.id.empty() &&
                r->message.state ==
                    static_cast<int64_t>(MessageState::kFinished);
       },
       "get last message failed"},
      {"an unknown content",
       [&] {
         Stub::GetMessageContentArgs args;
         args.conversation_id = "c1";
         args.msg_id = "q1";
         args.content_idx = 5;
         auto r = client.GetMessageContent(std::move(args));
         return r && r->content.id.empty() && r->content.entity_count == 0;
       },
       "content_idx [5] get failed"},
      {"an unknown entity",
       [&] {
         Stub::GetMessageEntityArgs args;
         args.conversation_id = "c1";
         args.msg_id = "q1";
         args.content_idx = 0;
         // The message and its content 0 exist and that content holds one entity, so the lookup
         // gets as far as the entity and the error names that index.
         args.entity_idx = 9;
         auto r = client.GetMessageEntity(std::move(args));
         return r && r->entity.text_entity.text.empty();
       },
       "entity_idx [9] get failed"},
      {"the messages of an unknown conversation",
       [&] {
         Stub::GetConversationMessagesArgs args;
         args.conversation_id = "nope";
         // A list read differs from the single reads: an unknown conversation simply has no
         // messages, which gives an empty list and no error line.
         auto r = client.GetConversationMessages(std::move(args));
         return r && r->messages.empty();
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ModelLines(env_.log().Text(), 'E').size();
    bool is_default = false;
    OnMain([&] { is_default = c.read(); });
    EXPECT_TRUE(is_default);
    const std::vector<std::string> errors = ModelLines(env_.log().Text(), 'E');
    // One line and no more: a lookup that fails early must not report the later levels as failures
    // too.
    ASSERT_EQ(errors.size(), before + (c.error_line ? 1 : 0));
    if (c.error_line) {
      EXPECT_NE(errors.back().find(c.error_line), std::string::npos)
          << errors.back();
    }
  }
  // What is held reads back whole.
  OnMain([&] {
    Stub::GetConversationMessagesArgs args;
    args.conversation_id = "c1";
    auto r = client.GetConversationMessages(std::move(args));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->messages.size(), 1u);
    EXPECT_EQ(r->messages[0].id, "q1");
    // The content index is left at its default, which must lead to the single content that q1 has.
    Stub::GetContentEntitiesArgs entities;
    entities.conversation_id = "c1";
    entities.msg_id = "q1";
    auto e = client.GetContentEntities(std::move(entities));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->entities.size(), 1u);
    EXPECT_EQ(e->entities[0].text_entity.text, "hello");
  });
}

TEST_F(ChatBizModelTest, ReplaceEntitiesWithoutIdAreLeftOut) {
  ChatBizModelProxy client = Client();
  kevda::ChatConversation* conv = Open("c1");
  std::vector<std::string> ids;
  OnMain([&] {
    std::unique_ptr<kevda::ChatMessage> message =
        kevda::MakeChatMessage("c1", "a1");
    auto content = kevda::MutableMessageContent::Create("c1");
    content->AppendReplaceEntity(ReplaceEntityOf("r1"));
    // Placed between two valid ones to show that the read skips it and goes on: r2 must still
    // follow r1, in the order they were appended.
    content->AppendReplaceEntity(ReplaceEntityOf(""));
    content->AppendReplaceEntity(ReplaceEntityOf("r2"));
    message->AppendContent(std::move(content));
    conv->AppendChatMessage(std::move(message));
    Stub::GetMessageReplaceEntitiesArgs args;
    args.conversation_id = "c1";
    args.msg_id = "a1";
    auto r = client.GetMessageReplaceEntities(std::move(args));
    ASSERT_TRUE(r);
    for (const ReplaceEntity& entity : r->replace_entities)
      ids.push_back(entity.replace_id);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
  // The wording is that of the read. A live report of such an entity logs "replace entity id is
  // empty", which this text does not match, so that path cannot supply the line counted here.
  EXPECT_EQ(ModelLineCount(env_.log().Text(), 'E', "replace_id is empty"), 1u);
}

TEST_F(ChatBizModelTest, SwitchesAreKeptAndCallsOffTheMainLooperRefused) {
  ChatBizModelProxy client = Client();
  Record(client);
  kevda::ChatConversation* conv = Open("c1");
  // From the test's own thread: refused, nothing changes, nothing fires.
  Stub::SetIsTemporaryModeArgs off_thread;
  // Set to true, the opposite of the switch's initial value, so that a call which got through
  // would be seen when the switch is read below.
  off_thread.is_temporary_mode = true;
  client.SetIsTemporaryMode(std::move(off_thread));
  kevda::IChatConversationListener* model = nullptr;
  OnMain([&] {
    model =
        dynamic_cast<kevda::IChatConversationListener*>(TypeModelOf("kChat"));
  });
  ASSERT_NE(model, nullptr);
  // The listener side keeps the same thread rule. If this call were let through, the recorder
  // would hold "3 c1 x", and the check for no events would fail.
  model->OnChatMessagesRemove(conv, {"x"});
  // One refusal for the setter and one for the listener call. A lower bound is enough, as the
  // unchanged switches and the empty event list are checked separately.
  EXPECT_GE(ModelLineCount(env_.log().Text(), 'E',
                           "called off kevda's main looper, refused"),
            2u);
  // Both start as true so that the false expected after the reads must come from the model and not
  // from these initial values.
  bool temporary = true;
  bool sensitive = true;
  OnMain([&] {
    temporary = client.GetIsTemporaryMode({})->is_temporary_mode;
    sensitive = client.GetIsEnableSensitiveAtomic({})->enable_sensitive_atomic;
  });
  EXPECT_FALSE(temporary);
  EXPECT_FALSE(sensitive);
  EXPECT_TRUE(TakeEvents().empty());
  OnMain([&] {
    Stub::SetIsTemporaryModeArgs on;
    on.is_temporary_mode = true;
    client.SetIsTemporaryMode(std::move(on));
    temporary = client.GetIsTemporaryMode({})->is_temporary_mode;
    Stub::SetEnableSensitiveAtomicArgs atomic;
    atomic.enable_sensitive_atomic = true;
    client.SetEnableSensitiveAtomic(std::move(atomic));
    sensitive = client.GetIsEnableSensitiveAtomic({})->enable_sensitive_atomic;
  });
  EXPECT_TRUE(temporary);
  EXPECT_TRUE(sensitive);
  const std::string text = env_.log().Text();
  // Exactly one: the refused setter from the test's thread must not have logged this line as well.
  // The same goes for the getter below, whose first read returned false and so does not match the
  // text ending in 1.
  EXPECT_EQ(ModelLineCount(text, 'I', "set is_temporary_mode:1"), 1u);
  EXPECT_EQ(ModelLineCount(text, 'I', "get is_temporary_mode:1"), 1u);
}

// The provider releases its models without UnInit. A conversation that
// changes afterwards (an answer still streaming while the application
// quits) must not reach the released model.
TEST_F(ChatBizModelTest, ReleasedModelHearsNoLaterChange) {
  // Creates the model, and with it the listener that the release has to detach from the
  // conversation service.
  Client();
  kevda::ChatConversation* conv = Open("c1");
  // Releasing belongs on kevda's main looper: from another thread the
  // runtime refuses, and the model lives on.
  runtime_.runtime().UnInit();
  OnMain([&] { EXPECT_NE(TypeModelOf("kChat"), nullptr); });
  // This one does release the model. The conversation belongs to its manager and not to the
  // runtime, so `conv` stays valid and can still change below.
  runtime_.UnInit();
  OnMain([&] {
    conv->AppendChatMessage(TextMessage("c1", "late", "still streaming"));
  });
  const std::string text = env_.log().Text();
  // Searches the model's own lines for the new message's id, which appears nowhere else in this
  // test, so a match would mean that the released model still handled the insert.
  EXPECT_EQ(ModelLineCount(text, 'I', "late"), 0u);
  // The service was told, not merely unlucky: it found nobody to report to.
  EXPECT_NE(text.find("OnChatMessagesInsert listener is nullptr"),
            std::string::npos);
}

}  // namespace
}  // namespace chat_biz_model_impl_test
}  // namespace tv::Chat
