// Project pushes on the real runtime: a fake long connection fills the
// runtime's slots, real ProjectUpdatePush bytes come from protoc's encoder,
// and the service's listener hears what each push means.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/project/project_knowledge_biz_service.h"
#include "kevda/services/project/project_service_fixture_for_test.h"

namespace kevda {
namespace project_push_manager_test {
namespace {

using project::CommonProjectNotify;

// The list endpoint: the fixture scripts its answer, and the tests count the requests sent to it
// to tell whether a push or a state change reloaded the list.
constexpr char kListPath[] = "api/v5/projectLogic/project/get-user-projects";

// The long connection as the slots show it; one at a time.
struct FakeLongConnection {
  // Taken by all four slot lambdas and by the test that inspects the fields from its own thread.
  std::mutex mutex;
  std::vector<std::string> keys;
  // Not owned. Set by subscribing and cleared only when the same pointer unsubscribes; Push calls
  // it directly.
  LongConnectionPushReceiver* receiver = nullptr;
  LongConnectionStateListener* listener = nullptr;
  // Rises only when the pointer handed in is the one held, so a count of 1 shows that the right
  // receiver left, and left once.
  int unsubscribed = 0;
  int removed = 0;
};
// The slot lambdas capture nothing and reach the fake through this pointer, so it must be set
// before a slot runs and stay set until the slots are restored.
FakeLongConnection* g_connection = nullptr;

void FillSlots(FakeLongConnection* connection) {
  g_connection = connection;
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.subscribe_long_connection_pushes =
      [](const std::vector<std::string>& keys,
         LongConnectionPushReceiver* receiver) {
        std::lock_guard lock(g_connection->mutex);
        // Replaces the earlier keys, so the comparison in the test sees exactly what the last
        // subscription asked for.
        g_connection->keys = keys;
        g_connection->receiver = receiver;
        return true;
      };
  hooks.unsubscribe_long_connection_pushes =
      [](LongConnectionPushReceiver* receiver) {
        std::lock_guard lock(g_connection->mutex);
        if (g_connection->receiver == receiver) {
          g_connection->receiver = nullptr;
          ++g_connection->unsubscribed;
        }
      };
  hooks.add_long_connection_state_listener =
      [](LongConnectionStateListener* listener) {
        std::lock_guard lock(g_connection->mutex);
        g_connection->listener = listener;
        return true;
      };
  hooks.remove_long_connection_state_listener =
      [](LongConnectionStateListener* listener) {
        std::lock_guard lock(g_connection->mutex);
        if (g_connection->listener == listener) {
          g_connection->listener = nullptr;
          ++g_connection->removed;
        }
      };
}

// Clears the same four slots that FillSlots sets and leaves the other hooks alone.
void EmptySlots() {
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.subscribe_long_connection_pushes = nullptr;
  hooks.unsubscribe_long_connection_pushes = nullptr;
  hooks.add_long_connection_state_listener = nullptr;
  hooks.remove_long_connection_state_listener = nullptr;
}

// The push of `text` (protobuf text format) as it travels.
std::string Encode(const std::string& text) {
  const std::string dir = TAVELIN_SOURCE_DIR "/kevda/protocol/project";
  // The text goes to the shell between single quotes, so it must not contain one itself. Handing
  // it to printf as an argument of %s keeps percent signs and backslashes in it literal.
  const std::string command =
      "printf '%s' '" + text +
      "' | protoc --encode=vrpc.tavelin_conn.push.ProjectUpdatePush -I " + dir +
      " " + dir + "/project_update.proto";
  // The deleter is pclose, which also waits for the shell to end; unique_ptr doesn't call it on
  // the null pointer of a failed popen.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"),
                                             ::pclose);
  std::string out;
  char buffer[512];
  // fread with a byte count keeps the zero bytes a binary message may hold. A failed popen skips
  // the loop, and the result is then empty.
  for (size_t n;
       pipe && (n = std::fread(buffer, 1, sizeof(buffer), pipe.get())) > 0;)
    out.append(buffer, n);
  return out;
}

// Puts the slots back as they were: an earlier runtime of this process may
// have filled them with the long connection's own.
class FilledSlots {
 public:
  // The initializer copies the hooks before the body fills them; the other way round, the
  // destructor would put the fake's lambdas back.
  explicit FilledSlots(FakeLongConnection* connection)
      : saved_(MutableRuntimeHooks()) {
    FillSlots(connection);
  }
  // Only the slots filled here: the first runtime of the process fills
  // others once (the event reporter's), which the runtimes after it need.
  ~FilledSlots() {
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.subscribe_long_connection_pushes =
        saved_.subscribe_long_connection_pushes;
    hooks.unsubscribe_long_connection_pushes =
        saved_.unsubscribe_long_connection_pushes;
    hooks.add_long_connection_state_listener =
        saved_.add_long_connection_state_listener;
    hooks.remove_long_connection_state_listener =
        saved_.remove_long_connection_state_listener;
    // Last, after the slots are restored: a fake lambda run with a null pointer here would crash.
    g_connection = nullptr;
  }

 private:
  RuntimeHooks saved_;
};

// Pushes with a live service behind them. The slots are filled in the constructor, before SetUp
// runs, and the listener turns each notification into one line of text. Tests push bytes through
// the fake connection and compare those lines.
class ProjectPushTest : public test::ProjectServiceTest {
 protected:
  ProjectPushTest() : slots_(&connection_) {}

  void SetUp() override {
    // A fatal failure in the base SetUp only leaves that function; without this check the code
    // below would go on with a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(test::ProjectServiceTest::SetUp());
    Script(kListPath,
           R"({"body": {"code": 0, "data": {"items": [{"project_id":)"
           R"( "p", "name": "P", "type": 2}]}}})");
    OnMain([this] {
      service_->RegisterProjectNotify([this](const CommonProjectNotify& n) {
        // Notes are written on the main looper and read by the test's thread.
        std::lock_guard lock(mutex_);
        // A note is the notification's number followed by the keys it carries, in the fixed order
        // of the loop, such as "3 reason= cid=c title=t project_id=p". A key that is present but
        // empty still shows as "reason=", while an absent key leaves no trace.
        std::string text = std::to_string(n.type);
        for (const char* key :
             {"reason", "cid", "title", "project_id", "last_project_id"}) {
          if (n.data.Has(key)) {
            // The same key may hold text or a number: conversation notifications give
            // "reason=moved", project notifications "reason=3".
            const auto& value = n.data.Get(key);
            text += std::string(" ") + key + "=" +
                    (value.IsString() ? value.AsStr()
                                      : std::to_string(n.data.GetInt32(key)));
          }
        }
        notes_.push_back(text);
      });
    });
  }

  // Delivers the body on the main looper, as the long connection does. The closure writes a local
  // by reference, so this relies on OnMain returning only after the closure has run.
  bool Push(const std::string& body) {
    bool handled = false;
    OnMain([&] {
      handled =
          connection_.receiver->OnLongConnectionPush("project_update", body);
    });
    return handled;
  }

  // Returns a copy made under the lock, so a comparison never reads the vector while the listener
  // appends to it.
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  void ClearNotes() {
    std::lock_guard lock(mutex_);
    notes_.clear();
  }

  // Declared before slots_, which takes its address, and therefore destroyed after it: the slots
  // are restored while the fake still exists.
  FakeLongConnection connection_;
  FilledSlots slots_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

TEST_F(ProjectPushTest, SubscribesTheProjectKeyUntilUnInit) {
  {
    // The inner block frees the mutex before OnUnInit: the unsubscribing lambdas take it on the
    // main looper, and holding it here while waiting for them would deadlock.
    std::lock_guard lock(connection_.mutex);
    EXPECT_EQ(connection_.keys, std::vector<std::string>{"project_update"});
    EXPECT_NE(connection_.receiver, nullptr);
    EXPECT_NE(connection_.listener, nullptr);
  }
  EXPECT_EQ(log_.Count("no long connection"), 0u);
  OnMain([&] { service_->OnUnInit(); });
  std::lock_guard lock(connection_.mutex);
  EXPECT_EQ(connection_.receiver, nullptr);
  EXPECT_EQ(connection_.listener, nullptr);
  EXPECT_EQ(connection_.unsubscribed, 1);
  EXPECT_EQ(connection_.removed, 1);
}

TEST_F(ProjectPushTest, EachUpdateTypeReachesItsListener) {
  struct Case {
    const char* name;
    std::string text;
    // The push's return value, which is independent of the notes: type 9 counts as handled
    // although it tells the listener nothing.
    bool handled;
    // All the notes expected, in order. The leading number is the notification's, not the push's:
    // update type 2 arrives as 3, type 3 as 4 and type 4 as 5. Operation 7 gives the reason
    // "moved", and 42, outside the table, an empty one.
    std::vector<std::string> notes;
  } cases[] = {
      {"conversation info, unknown operation",
       R"(type: 2 conversation { conversation_id: "c" operation_type: 42 )"
       R"(project_id: "p" title: "t" })",
       true,
       {"3 reason= cid=c title=t project_id=p"}},
      {"conversation content, moved",
       R"(type: 3 conversation { conversation_id: "c" operation_type: 7 )"
       R"(project_id: "p" })",
       true,
       {"4 reason=moved cid=c title= project_id=p"}},
      {"conversation content, model changed",
       R"(type: 3 conversation { conversation_id: "c" operation_type: 5 })",
       false,
       {}},
      {"conversation info without its item",
       R"(type: 2 project { })",
       false,
       {}},
      {"project prompt ignores the operation",
       R"(type: 4 project { project_id: "p" operation_type: 3 title: "x" })",
       true,
       {"5 project_id=p"}},
      {"novice guidance without a project",
       R"(type: 5 conversation { })",
       true,
       {}},
      {"knowledge base",
       R"(type: 6 knowledge_base { project_id: "p" })",
       true,
       {}},
      {"knowledge base without its item", R"(type: 6)", false, {}},
      {"project without its item", R"(type: 1)", false, {}},
      {"a type outside the table", R"(type: 9 project { })", true, {}},
      {"a zero-byte body", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearNotes();
    const std::string body = Encode(c.text);
    // Encode doesn't report a protoc failure, which would look like a zero-byte body; only the row
    // with empty text may produce one.
    EXPECT_EQ(c.text.empty(), body.empty());
    EXPECT_EQ(Push(body), c.handled);
    // An empty turn of the main looper lets work that the push queued there run before the notes
    // are compared.
    OnMain([] {});
    EXPECT_EQ(Notes(), c.notes);
  }
  EXPECT_EQ(log_.Count("unsupported push type:9"), 1u);
  // From the zero-byte row: an empty body is a valid message with its fields at their defaults, so
  // it parses and its type reads as 0.
  EXPECT_EQ(log_.Count("unsupported push type:0"), 1u);
  // 0x08 is the tag of field 1 as a varint (1 << 3 | 0) with the value missing, so unlike the
  // empty body this one can't be parsed.
  EXPECT_FALSE(Push("\x08"));
  EXPECT_EQ(log_.Count("Failed to parse protocol buffer!"), 1u);
  // Titles stay out of the log; the body shows only as its size.
  EXPECT_EQ(log_.Count("Packet buffer: "), 0u);
}

// Knowledge-base pushes go on to the knowledge-base service: type 1 stores
// the remaining capacity, 2 and 3 end one file's analysis.
TEST_F(ProjectPushTest, KnowledgePushesReachTheKnowledgeService) {
  ProjectKnowledgeBizService* knowledge = nullptr;
  std::vector<std::string> analyses;
  OnMain([&] {
    knowledge = QueryProjectKnowledgeBizService();
    ASSERT_NE(knowledge, nullptr);
    knowledge->RegisterKnowledgeBaseAnalysisStateChangeNotify(
        [&](const std::string& p, const std::string& r,
            project::KnowledgeBaseAnalysisState state) {
          // One entry per call: project, resource and the state's number.
          analyses.push_back(p + " " + r + " " + std::to_string(state));
        });
  });
  // Names no resource and must leave the analysis list empty; the final comparison has room for
  // the second push's entry only.
  EXPECT_TRUE(Push(
      Encode(R"(type: 6 knowledge_base { project_id: "p" operation_type: 1 )"
             R"(rest_capacity: 77 })")));
  EXPECT_TRUE(Push(
      Encode(R"(type: 6 knowledge_base { project_id: "p" operation_type: 3 )"
             R"(resource_id: "r" })")));
  uint64_t capacity = 0;
  OnMain([&] {
    capacity = knowledge->GetKnowledgeBaseRestCapacity("p");
    // The callback holds references to locals of this test, so it is taken out before they go
    // away.
    knowledge->RegisterKnowledgeBaseAnalysisStateChangeNotify(nullptr);
  });
  EXPECT_EQ(capacity, 77u);
  // Operation 3 of the push arrives as analysis state 2.
  EXPECT_EQ(analyses, std::vector<std::string>{"p r 2"});
}

TEST_F(ProjectPushTest, ProjectPushesChangeTheList) {
  // A renamed project the cache holds.
  OnMain([&] {
    // The cache must know "p" before the push, which then changes its title from "P" to "Q".
    Peer().cache().UpdateProjectList(
        [] {
          base::variant::Variant list(base::variant::kVariantTypeArray);
          base::variant::Variant p(base::variant::kVariantTypeMap);
          p.Set("project_id", "p");
          p.Set("name", "P");
          list.Add(std::move(p));
          return list;
        }(),
        0, 20, false);
  });
  EXPECT_TRUE(Push(Encode(R"(type: 1 project { project_id: "p" )"
                          R"(operation_type: 3 title: "Q" })")));
  // One push gives two notifications, 2 and then 6, both with the operation's number as reason.
  // They are compared without waiting, so they must be told before Push returns.
  EXPECT_EQ(Notes(), (std::vector<std::string>{"2 reason=3 project_id=p",
                                               "6 reason=3 project_id=p"}));
  // Without this the wait below would be satisfied at once by the two notes of the rename.
  ClearNotes();
  // Novice guidance reloads the list as operation 4.
  peer_.ClearRequests();
  EXPECT_TRUE(Push(Encode(R"(type: 5 project { project_id: "p" })")));
  // This push needs an answer from the peer first, so its notes come some time after Push has
  // returned.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Notes().size() == 2; }, 20000));
  EXPECT_EQ(Notes(), (std::vector<std::string>{"2 reason=4 project_id=p",
                                               "6 reason=4 project_id=p"}));
  // Counted since ClearRequests: one push causes one list request, not one for each notification.
  EXPECT_EQ(BodiesTo(kListPath).size(), 1u);
}

// A push carries project and conversation titles: at the ordinary level the
// log shows the push, not its text.
TEST_F(ProjectPushTest, TitlesStayOutOfTheOrdinaryLog) {
  base::log::SetLogLevel(6);
  for (const char* text :
       {R"(type: 1 project { project_id: "p" operation_type: 3 )"
        R"(title: "SECRET-TITLE" })",
        R"(type: 4 project { project_id: "p" title: "SECRET-TITLE" })",
        R"(type: 3 conversation { conversation_id: "c" operation_type: 1 )"
        R"(title: "SECRET-TITLE" })"}) {
    EXPECT_TRUE(Push(Encode(text)));
  }
  // Shows that all three pushes reached the captured log; without it, finding no title there would
  // prove little.
  EXPECT_EQ(log_.Count("Packet buffer size: "), 3u);
  EXPECT_EQ(log_.Count("SECRET-TITLE"), 0u);
}

TEST_F(ProjectPushTest, OnlyAChangeIntoConnectedRefreshes) {
  struct Case {
    int32_t new_state;
    int32_t last_state;
    // True only for 1 from 0. A repeated 1 is no change, and the other two rows end outside the
    // connected state.
    bool refreshes;
  } cases[] = {{1, 0, true}, {1, 1, false}, {-1, 1, false}, {0, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.new_state) + " from " +
                 std::to_string(c.last_state));
    ClearNotes();
    peer_.ClearRequests();
    OnMain([&] {
      connection_.listener->OnLongConnectionStateChanged(c.new_state,
                                                         c.last_state, 0);
    });
    if (c.refreshes) {
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return Notes().size() == 2; }, 20000));
      // Only notification 6: the reload names no project.
      EXPECT_EQ(Notes(), (std::vector<std::string>{"7 last_project_id=",
                                                   "6 reason=4 project_id="}));
      EXPECT_EQ(BodiesTo(kListPath).size(), 1u);
    } else {
      // A refresh tells notification 7 within the change itself; its list
      // request would reach the peer before a request sent after it is
      // answered.
      EXPECT_TRUE(Notes().empty());
      test::Reply sentinel;
      OnMain([&] {
        service_->GetProjectPrompt(
            "sentinel",
            [&sentinel](bool ok, const project::CommonProjectResult& r) {
              sentinel.Set(ok, r);
            });
      });
      // Must end before the block does, since the callback writes to the local sentinel.
      ASSERT_TRUE(sentinel.Wait());
      // Checked again after the round trip, to catch a note told later than the state change
      // itself.
      EXPECT_TRUE(Notes().empty());
      EXPECT_TRUE(BodiesTo(kListPath).empty());
    }
  }
}

// With the slots empty (a bare runtime: no long connection was ever made)
// the manager says so once and works on; pushes handed to it still work.
class EmptiedSlots {
 public:
  EmptiedSlots() : saved_(MutableRuntimeHooks()) { EmptySlots(); }
  // Puts the whole copy back, unlike FilledSlots, so a hook that something else fills in the
  // meantime is lost; use it only where no runtime is started.
  ~EmptiedSlots() { MutableRuntimeHooks() = saved_; }

 private:
  RuntimeHooks saved_;
};

TEST(ProjectPushWithoutConnectionTest, SaysOnceThatPushesWillNotArrive) {
  test::LogCaptureForTest log;
  EmptiedSlots emptied;
  // Declared after the emptied slots, so the manager is destroyed while they are still empty.
  project::ProjectPushManager manager;
  manager.Init();
  manager.UnInit();
  // The second Init finds the slots empty again but must stay silent: UnInit doesn't reset what
  // has been said.
  manager.Init();
  EXPECT_EQ(log.Count("no long connection, project pushes will not arrive"),
            1u);
  int prompts = 0;
  manager.SetProjectPromptUpdateCallback(
      [&](project::OperationType, const auto&) { ++prompts; });
  // Handed over directly, showing that decoding and callbacks don't depend on a successful
  // subscription.
  EXPECT_TRUE(manager.OnLongConnectionPush(
      "project_update", Encode(R"(type: 4 project { project_id: "p" })")));
  EXPECT_EQ(prompts, 1);
}

}  // namespace
}  // namespace project_push_manager_test
}  // namespace kevda
