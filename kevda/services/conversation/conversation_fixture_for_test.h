// Tests only: a started runtime, the messages a test drives by hand, a
// recording application-side listener and a recording data service that a
// test puts under id 31.
//
// The main looper runs on a thread of its own, as in production: the cases
// reach the conversation units there through OnMain and take answers back
// through locals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_recorders_for_test.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"
#include "kevda/services/conversation/conversation_service.h"

namespace kevda::test {

// Joins with commas and no spaces, so {"a", "b"} gives "a,b" and an empty list gives "". The comma
// depends on text being non-empty, so an empty id at the front leaves no trace.
inline std::string JoinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids)
    text += (text.empty() ? "" : ",") + id;
  return text;
}

// One line per report: the operation, then its positions and values.
class RecordingConversationListener : public IChatConversationListener,
                                      public CallLines {
 public:
  void OnChatConversationStateChanged(IChatConversation*,
                                      ChatConversationState state) override {
    Add("State " + std::to_string(state));
  }
  void OnChatConversationMetaDataUpdate(IChatConversation*) override {
    Add("MetaData");
  }
  void OnChatMessagesInsert(IChatConversation*,
                            int64_t position,
                            const std::vector<std::string>& ids) override {
    // Inserting m1 and m2 at position 0 reads "Insert 0 m1,m2". Expected strings in tests have to
    // match this spacing exactly.
    Add("Insert " + std::to_string(position) + " " + JoinIds(ids));
  }
  void OnChatMessageRemove(IChatConversation*,
                           int64_t position,
                           const std::string& id) override {
    Add("Remove " + std::to_string(position) + " " + id);
  }
  void OnChatMessagesRemove(IChatConversation*,
                            const std::vector<std::string>& ids) override {
    Add("Removes " + JoinIds(ids));
  }
  void OnChatMessageReplace(IChatConversation*,
                            int64_t position,
                            IChatMessage*) override {
    // Only the position is written; a test that cares about the new message has to look it up
    // itself.
    Add("Replace " + std::to_string(position));
  }
  void OnChatMessageUpdate(IChatConversation*,
                           int64_t position,
                           IChatMessage* message,
                           int32_t kind) override {
    // The state is read during the callback, so the line keeps the value of that moment even if
    // the message moves on later. Position 0, kind 2 and state 1 give "Update 0 2 state 1".
    Add("Update " + std::to_string(position) + " " + std::to_string(kind) +
        " state " + std::to_string(static_cast<int>(message->GetState())));
  }
  void OnChatMessageContentInsert(IChatConversation*,
                                  int64_t position,
                                  IChatMessage*,
                                  int64_t content_idx,
                                  IChatMessageContent*) override {
    Add("ContentInsert " + std::to_string(position) + " " +
        std::to_string(content_idx));
  }
  void OnChatMessageContentUpdate(IChatConversation*,
                                  int64_t position,
                                  IChatMessage*,
                                  int64_t content_idx,
                                  IChatMessageContent*,
                                  int32_t update_type) override {
    Add("ContentUpdate " + std::to_string(position) + " " +
        std::to_string(content_idx) + " " + std::to_string(update_type));
  }
  void OnChatMessageEntityInsert(IChatConversation*,
                                 int64_t position,
                                 IChatMessage*,
                                 int64_t content_idx,
                                 IChatMessageContent*,
                                 int64_t entity_idx,
                                 IChatMessageEntity* entity) override {
    // The last number is the entity's type as an integer, after the message, content and entity
    // positions: "EntityInsert 0 0 1 3" is entity 1 with type value 3.
    Add("EntityInsert " + std::to_string(position) + " " +
        std::to_string(content_idx) + " " + std::to_string(entity_idx) + " " +
        std::to_string(static_cast<int>(entity->type())));
  }
  void OnChatMessageEntityUpdate(IChatConversation*,
                                 int64_t position,
                                 IChatMessage*,
                                 int64_t content_idx,
                                 IChatMessageContent*,
                                 int64_t entity_idx,
                                 IChatMessageEntity*,
                                 bool flag) override {
    Add("EntityUpdate " + std::to_string(position) + " " +
        std::to_string(content_idx) + " " + std::to_string(entity_idx) +
        (flag ? " true" : " false"));
  }
  void OnChatMessageEntityTextUpdate(IChatConversation*,
                                     int64_t position,
                                     IChatMessage*,
                                     int64_t content_idx,
                                     IChatMessageContent*,
                                     int64_t entity_idx,
                                     int64_t start,
                                     int64_t delete_count,
                                     const std::string& text,
                                     int64_t version,
                                     IChatMessageEntity*) override {
    // Replacing 2 units from 5 with "abc" at version 3, in the first entity of the first message,
    // reads "Text 0 0 0 5 2 abc v3". The text goes in unescaped, so a pure deletion shows two
    // spaces before the "v".
    Add("Text " + std::to_string(position) + " " + std::to_string(content_idx) +
        " " + std::to_string(entity_idx) + " " + std::to_string(start) + " " +
        std::to_string(delete_count) + " " + text + " v" +
        std::to_string(version));
  }
  void OnChatMessageEntityRemove(IChatConversation*,
                                 int64_t position,
                                 IChatMessage*,
                                 int64_t content_idx,
                                 IChatMessageContent*,
                                 int64_t start,
                                 int64_t end) override {
    Add("EntityRemove " + std::to_string(position) + " " +
        std::to_string(content_idx) + " " + std::to_string(start) + " " +
        std::to_string(end));
  }
  void OnChatMessageReplaceEntityInsert(IChatConversation*,
                                        int64_t position,
                                        IChatMessage*,
                                        int64_t content_idx,
                                        IChatMessageContent*,
                                        int64_t entity_idx,
                                        IChatMessageEntity*) override {
    Add("ReplaceEntityInsert " + std::to_string(position) + " " +
        std::to_string(content_idx) + " " + std::to_string(entity_idx));
  }
};

// Writes down the loads, stops and deletions asked of it; each is answered
// when the test says so.
class RecordingDataService : public ConversationDataBizService {
 public:
  // Lives apart from the service because the service is made inside a factory, where the test has
  // no hold on it; the test keeps its own shared pointer to this. Entries pair by index: loads[i]
  // is answered through load_callbacks[i], and likewise for stops and delete_all. Plain deletions
  // keep only their callback.
  struct Calls {
    std::vector<LoadConversationOptions> loads;
    std::vector<LoadCallback> load_callbacks;
    std::vector<std::string> stops;
    std::vector<BoolCallback> stop_callbacks;
    std::vector<BoolCallback> delete_callbacks;
    std::vector<std::string> delete_all;
    std::vector<BoolCallback> delete_all_callbacks;
  };

  // The pointer must not be null, as the recording methods use it unchecked.
  explicit RecordingDataService(std::shared_ptr<Calls> calls)
      : calls_(std::move(calls)) {}

  void OnInit() override {}
  void OnUnInit() override {}
  void LoadConversation(const std::string&,
                        const LoadConversationOptions& options,
                        LoadCallback callback) override {
    // Nothing is answered here, so the request stays pending until the test calls the stored
    // callback. The conversation id is not kept.
    calls_->loads.push_back(options);
    calls_->load_callbacks.push_back(std::move(callback));
  }
  void DeleteChatMessages(const std::string&,
                          const std::vector<std::string>&,
                          BoolCallback callback) override {
    calls_->delete_callbacks.push_back(std::move(callback));
  }
  void DeleteAllChatMessages(const std::string& conversation_id,
                             BoolCallback callback) override {
    calls_->delete_all.push_back(conversation_id);
    calls_->delete_all_callbacks.push_back(std::move(callback));
  }
  void StopChatMessages(const std::string& conversation_id,
                        BoolCallback callback) override {
    calls_->stops.push_back(conversation_id);
    calls_->stop_callbacks.push_back(std::move(callback));
  }
  // The callback is dropped without being called, so a test cannot answer this request and nothing
  // of it is recorded. The same goes for the two other empty methods below that take a callback.
  void DeleteConversation(const std::string&,
                          const std::vector<std::string>&,
                          BoolCallback) override {}
  void SetMessagesSuitable(const std::string&,
                           const std::string&,
                           int64_t,
                           int64_t,
                           int64_t,
                           BoolCallback) override {}
  void RemoveQueryingConversationState(const std::string&) override {}
  void FetchConversationExtInfo(const std::string&, ExtInfoCallback) override {}

 private:
  std::shared_ptr<Calls> calls_;
};

// Puts a factory (or none) under a business id for its lifetime. Make it
// before the first lookup of that id.
class ScopedBizService {
 public:
  // The old factory is looked up in the initializer list, before the body registers the new one;
  // the other way round, saved_ would hold the new factory and there would be nothing to restore.
  ScopedBizService(int32_t id, ServiceFactory factory)
      : id_(id), saved_(FindServiceFactory(kBizServiceCategory, id)) {
    kevda::internal::AddServiceFactory(kBizServiceCategory, id,
                                       std::move(factory));
  }
  // Puts back what was found at construction, so guards on the same id must end in reverse order.
  // If A saved F and B then saved A's factory, ending B restores A's and ending A restores F.
  ~ScopedBizService() {
    kevda::internal::AddServiceFactory(kBizServiceCategory, id_, saved_);
  }
  // A copy would write saved_ back a second time, perhaps over a factory registered in between.
  ScopedBizService(const ScopedBizService&) = delete;
  ScopedBizService& operator=(const ScopedBizService&) = delete;

 private:
  int32_t id_;
  ServiceFactory saved_;
};

inline ServiceFactory RecordingDataServiceFactory(
    std::shared_ptr<RecordingDataService::Calls> calls) {
  ServiceFactory factory;
  // Captures the shared pointer by value: the factory keeps the record alive, and every service it
  // makes writes to the same one.
  factory.make = [calls]() -> std::shared_ptr<Service> {
    return std::make_shared<RecordingDataService>(calls);
  };
  // The void pointer carries no type, so it must already point at the interface the receiver will
  // cast it back to. Casting the Service pointer straight to void* could give a different address
  // where the class has several bases. A service of another type yields null.
  factory.to_interface = [](Service* service) -> void* {
    return dynamic_cast<ConversationDataBizService*>(service);
  };
  return factory;
}

// A message with one content that the test drives; the content stays
// reachable through the returned pointer while the message lives.
struct DrivenMessage {
  std::unique_ptr<ChatMessage> message;
  // Not owned. It stays good when message is moved to another owner, since the message object
  // itself does not move, but it dangles once that owner destroys the message.
  MutableMessageContent* content = nullptr;
};

inline DrivenMessage MakeDrivenMessage(const std::string& conversation_id,
                                       const std::string& local_id,
                                       const std::string& speaker) {
  DrivenMessage made;
  made.message = MakeChatMessage(conversation_id, local_id);
  made.message->SetSpeaker(speaker);
  auto content = MutableMessageContent::Create(conversation_id);
  // Taken before the move below, after which the local no longer holds the content.
  made.content = content.get();
  made.message->AppendContent(std::move(content));
  return made;
}

// Brings up loopers and runtime around each case and takes them down in the opposite order.
// Conversation objects belong to the main looper, so a case touches them inside OnMain or a
// RunUntil condition, and uses RunMain to let posted work finish before it checks results.
class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() : log_(/*start=*/false) {}

  void SetUp() override {
    base::threading::LooperOptions options;
    // Loopers come first here and go last in TearDown, so the runtime is prepared, started and
    // shut down while they exist.
    base::threading::LooperThread::InitializeLoopers("kevda", options);
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
    // Lets work posted during startup finish, so the case begins with an idle main looper.
    RunMain();
  }

  void TearDown() override {
    // Conversations are destroyed on the looper they are used on, and while the runtime is still
    // up.
    OnMain([] { manager()->DestroyAllConversations(); });
    // Runs what the destruction posted before the runtime goes away; the second call below does
    // the same for work posted by the shutdown, before the loopers go.
    RunMain();
    Runtime::ShutdownRuntime();
    RunMain();
    // The loopers go with the case: the next one makes its own, with its
    // main looper where it wants it.
    base::threading::LooperThread::UnInitializeLoopers();
  }

  // Runs `task` on the main looper and returns once it ran (at once on the
  // main looper's own thread).
  static void OnMain(std::function<void()> task) {
    // ASSERT_TRUE needs a function returning void, which is why answers come back through captured
    // locals. A failure here is recorded but returns only from OnMain, so the calling case goes on
    // unless it checks for it.
    ASSERT_TRUE(base::threading::test::RunOnMainLooper(std::move(task)));
  }
  // Lets the main looper run what is due: inline on its own thread, else
  // waiting for it.
  void RunMain() {
    // Does nothing when there is no main looper.
    if (auto main = base::threading::LooperThread::MainLooper())
      base::threading::test::RunLooperUntilIdle(main);
  }
  // Waits until `done`, asked on the main looper, holds; false after 20
  // seconds.
  bool RunUntil(const std::function<bool()>& done) {
    // The limit is in milliseconds, 20000 being the 20 seconds above. A timeout does not fail the
    // case by itself, so callers should assert on the result. The condition may be asked more than
    // once and should change nothing.
    return base::threading::test::WaitUntilOnMainLooper(done, 20000);
  }

  // Call it inside a task given to OnMain, as TearDown does, and not from the test's own thread.
  static ChatConversationManager* manager() {
    return ChatConversationManager::GetInstance();
  }

  // Supplies the log, app and temp paths used in SetUp. As a member it is built before SetUp and
  // destroyed after TearDown, so it outlasts the runtime that was given those paths.
  kevda::test::LogCaptureForTest log_;
};

}  // namespace kevda::test
