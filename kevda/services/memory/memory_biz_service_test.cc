/*
 * Runs the memory service inside a real runtime against a scripted HTTP peer and checks request
 * bodies, parsed results, change notices, refresh triggers and log contents. The fixture starts
 * the runtime, lets the service make its first fetch and then clears the recorded requests, so
 * each test counts from zero. Tests script a reply with Reply, call the service inside OnMain
 * because it checks its looper, and collect what the callbacks saw in Events. An empty OnMain task
 * serves as a fence: once it has run, work queued on the main looper before it is done.
 */
#include "kevda/services/memory/memory_biz_service_impl.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/memory/long_connection_state_fake_for_test.h"

namespace kevda::test {
namespace {

constexpr char kList[] = "api/memory/list";
constexpr char kSearch[] = "api/memory/search";
constexpr char kDelete[] = "api/memory/delete";
constexpr char kConfig[] = "api/memory/config";
constexpr char kUpdate[] = "api/userinfo/update_user_memory_config";

// Builds the peer's reply: an HTTP status and a body with code, msg and data. Envelope("{}", 7,
// 200, "bad") gives status 200 and the body {"code": 7, "msg": "bad", "data": {}}. data is
// inserted as it stands and must itself be JSON, and msg is not escaped.
std::string Envelope(const std::string& data,
                     int code = 0,
                     int status = 200,
                     const std::string& msg = "ok") {
  return R"({"status": )" + std::to_string(status) + R"(, "body": {"code": )" +
         std::to_string(code) + R"(, "msg": ")" + msg + R"(", "data": )" +
         data + "}}";
}

// Writes all four configuration keys, so a test that needs a key to be absent has to spell out its
// own JSON. The two strings are not escaped.
std::string ConfigData(bool enable,
                       bool limit,
                       const std::string& desc,
                       const std::string& url) {
  return std::string(R"({"enableMemory": )") + (enable ? "true" : "false") +
         R"(, "isLimitReached": )" + (limit ? "true" : "false") +
         R"(, "limitReachedDesc": ")" + desc + R"(", "jumpUrl": ")" + url +
         R"("})";
}

// Builds n items numbered from 0: Items(2) holds id0 and id1 with the contents m0 and m1 and the
// update ids u0 and u1. Items(0) gives an empty array.
std::string Items(int n, const std::string& text = "m") {
  std::string items = "[";
  for (int i = 0; i < n; ++i) {
    items += (i ? "," : "") + std::string(R"({"memoryId": "id)") +
             std::to_string(i) + R"(", "memoryContent": ")" + text +
             std::to_string(i) + R"(", "updateId": "u)" + std::to_string(i) +
             R"("})";
  }
  return items + "]";
}

// Puts a configuration on one line for comparison: enabled, limit reached, description "full" and
// url "u1" read "on/limit/full/u1", and a default one reads "off/room//". Code and message are
// left out.
std::string Describe(const GetMemoryConfigResult& c) {
  return std::string(c.enable_memory ? "on" : "off") + "/" +
         (c.is_limit_reached ? "limit" : "room") + "/" + c.limit_reached_desc +
         "/" + c.jump_url;
}

// What the callbacks saw, in the order they ran (any thread may wait).
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> list;

  void Add(std::string event) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(event));
    cv.notify_all();
  }
  // Waits for the total number of events since the last Take, not for new ones, and removes
  // nothing. It gives up with false after 20 seconds.
  bool Wait(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return list.size() >= count; });
  }
  // Empties the list as it returns it, so that the next Wait counts from zero again.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.swap(list);
    return out;
  }
};

class MemoryServiceTest : public AgentRuntimeTest {
 protected:
  void SetUp() override {
    // The configuration reply has to be scripted before the service exists, because its first
    // fetch starts during creation.
    replies_[kConfig] = Envelope(ConfigData(false, false, "", ""));
    Rescript();
    ASSERT_NO_FATAL_FAILURE(Start());
    // Made on first lookup; signed in, it fetches the configuration once.
    OnMain([] { ASSERT_NE(QueryMemoryBizService(), nullptr); });
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return !BodiesTo(kConfig).empty(); }, 20000));
    // The request having arrived is not enough: the reply must be handled too, or it could reach
    // the cache in the middle of a test. The empty task below lets the remaining main looper work
    // finish.
    ASSERT_TRUE(WaitForLog("GetMemoryConfig response: "));
    OnMain([] {});
    peer_.ClearRequests();
  }

  void TearDown() override {
    // A shut-down proper first, so that the services' OnUnInit runs (the
    // base fixture releases the scope singletons, the runtime among them,
    // before it shuts down).
    Runtime::ShutdownRuntime();
    // The service has left the long connection's listeners.
    EXPECT_TRUE(ScopedLongConnectionStateFake::listeners().empty());
    // The base class's TearDown is not called from here, so the singletons and the loopers are
    // released by hand, after the services have been shut down.
    base::DestroyScopeSingletons();
    LooperThread::UnInitializeLoopers();
  }

  // Sets the reply for one path and keeps the others. It stays in force for later requests until
  // it is replaced.
  void Reply(const std::string& path, const std::string& reply) {
    replies_[path] = reply;
    Rescript();
  }
  void Rescript() {
    std::vector<std::pair<std::string, std::string>> paths(replies_.begin(),
                                                           replies_.end());
    Script(paths);
  }

  static MemoryBizService* Service() { return QueryMemoryBizService(); }

  // Registering reports nothing by itself, so the first "notify" event is the first change after
  // this call. The observer refers to the fixture, which outlives the service because TearDown
  // shuts the runtime down first.
  void Observe() {
    OnMain([this] {
      Service()->RegisterMemoryConfigChangeNotify(
          [this](const GetMemoryConfigResult& c) {
            events_.Add("notify " + Describe(c));
          });
    });
  }
  GetMemoryConfigResult Direct() {
    GetMemoryConfigResult config;
    // The local is captured by reference, which works because OnMain returns only after the task
    // has run.
    OnMain([&] { config = Service()->GetMemoryConfigDirect(); });
    return config;
  }
  // Fetches the configuration and waits for its callback.
  void FetchConfig() {
    OnMain([this] {
      Service()->GetMemoryConfig(
          [this](bool success, const GetMemoryConfigResult& c) {
            // The event appears when the reply lands, which can be after FetchConfig has returned,
            // so tests follow up with events_.Wait. "config 1 0 ok on/limit/full/u1" reads as
            // success, code 0, message "ok" and the described values.
            events_.Add(std::string("config ") + (success ? "1 " : "0 ") +
                        std::to_string(c.code) + " " + c.message + " " +
                        Describe(c));
          });
    });
  }
  // Runs the push through the server push service and lets it land.
  void Push(uint32_t type, const std::string& content) {
    PushThroughService(type, content);
    OnMain([] {});
  }
  // Counts the configuration requests the peer has seen since its records were last cleared.
  size_t ConfigFetches() { return BodiesTo(kConfig).size(); }

  // As a member this exists before SetUp runs, and so before the service's OnInit looks for the
  // connection hooks.
  ScopedLongConnectionStateFake connection_;
  std::map<std::string, std::string> replies_;
  Events events_;
};

TEST_F(MemoryServiceTest, RequestsCarryTheirBodiesInOrder) {
  for (const char* path : {kList, kSearch, kDelete, kUpdate})
    replies_[path] = Envelope("{}");
  Rescript();
  OnMain([this] {
    Service()->GetMemoryList(
        20, "", [this](bool, MemoryListResult&) { events_.Add("list"); });
    Service()->SearchMemory(
        "tea", 7, "u3",
        [this](bool, const SearchMemoryResult&) { events_.Add("search"); });
    Service()->DeleteMemory(2, {}, [this](bool, const DeleteMemoryResult&) {
      events_.Add("delete");
    });
    Service()->DeleteMemory(
        1, {"a", "b"},
        [this](bool, const DeleteMemoryResult&) { events_.Add("delete"); });
    Service()->UpdateMemoryConfig(
        false, [this](bool, const UpdateMemoryConfigResult&) {
          events_.Add("update");
        });
  });
  FetchConfig();
  // Six calls were made: list, search, two deletions, update and the configuration fetch. Only
  // their number is awaited, since the replies may come in any order.
  ASSERT_TRUE(events_.Wait(6));

  struct Expected {
    const char* path;
    std::vector<std::string> keys;
  };
  std::map<std::string, std::vector<std::string>> bodies;
  for (base::json::JsonValue& request : peer_.Requests()) {
    EXPECT_EQ(request["method"].AsString(), "POST");
    // The recorded path starts with a slash and the constants do not, so the first character is
    // cut off before it is used as a key.
    bodies[request["path"].AsString().substr(1)].push_back(
        request["body"].AsString());
  }
  const std::vector<Expected> expected = {
      {kList, {"pageSize", "lastUpdateId"}},
      {kSearch, {"pageSize", "searchContent", "lastUpdateId"}},
      {kDelete, {"deleteOp", "memoryIdList"}},
      {kUpdate, {"closeMemorySwitch"}},
  };
  for (const Expected& e : expected) {
    ASSERT_FALSE(bodies[e.path].empty()) << e.path;
    // The first body is enough for deletions too: both carry the same two keys, whichever arrived
    // first. The raw text is searched because looking a key up in parsed JSON would not reveal its
    // position.
    const std::string& text = bodies[e.path][0];
    size_t last = 0;
    for (const std::string& key : e.keys) {
      const size_t at = text.find("\"" + key + "\"");
      ASSERT_NE(at, std::string::npos) << e.path << " " << key << " " << text;
      // Positions are kept one higher than found, so that 0 can stand for "nothing yet". In
      // {"pageSize":20,"lastUpdateId":""} the keys are found at 1 and 15, and 16 is greater than
      // 2.
      EXPECT_GT(at + 1, last) << e.path << ": " << key << " out of order";
      last = at + 1;
    }
  }

  const std::vector<base::json::JsonValue> list = BodiesTo(kList);
  EXPECT_EQ(list[0]["pageSize"].AsInteger(), 20);
  // An absent key would also read as an empty string, so the type is checked as well: the first
  // page must send the key with an empty value.
  EXPECT_TRUE(list[0]["lastUpdateId"].IsString());
  EXPECT_EQ(list[0]["lastUpdateId"].AsString(), "");
  const std::vector<base::json::JsonValue> search = BodiesTo(kSearch);
  EXPECT_EQ(search[0]["searchContent"].AsString(), "tea");
  EXPECT_EQ(search[0]["pageSize"].AsInteger(), 7);
  EXPECT_EQ(search[0]["lastUpdateId"].AsString(), "u3");
  // The requests run side by side: their order at the server is free.
  std::map<int64_t, base::json::JsonValue> deletes;
  for (base::json::JsonValue& body : BodiesTo(kDelete))
    deletes[body["deleteOp"].AsInteger()] = std::move(body);
  ASSERT_EQ(deletes.size(), 2u);
  // An empty id list still has to be sent as an array rather than be left out.
  EXPECT_TRUE(deletes[2]["memoryIdList"].IsArray());
  EXPECT_EQ(deletes[2]["memoryIdList"].Size(), 0u);
  ASSERT_EQ(deletes[1]["memoryIdList"].Size(), 2u);
  EXPECT_EQ(deletes[1]["memoryIdList"][0].AsString(), "a");
  EXPECT_EQ(deletes[1]["memoryIdList"][1].AsString(), "b");
  const std::vector<base::json::JsonValue> updates = BodiesTo(kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  // The switch is sent as "close": the negation of enable.
  EXPECT_TRUE(updates[0]["closeMemorySwitch"].IsBoolean());
  // The call above passed enable as false, so the closing switch must be true.
  EXPECT_TRUE(updates[0]["closeMemorySwitch"].AsBoolean());
  const std::vector<base::json::JsonValue> config = BodiesTo(kConfig);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_TRUE(config[0].IsObject());
  // The configuration request has no parameters, yet its body is an empty object and not an empty
  // text.
  EXPECT_EQ(config[0].Size(), 0u);
}

TEST_F(MemoryServiceTest, ListPagesAndEnvelopeRule) {
  struct Case {
    const char* name;
    int page_size;
    std::string reply;
    bool success;
    int32_t code;
    std::string message;
    bool has_more;
    size_t items;
    int32_t total;
  };
  // The cases pin three rules. has_more compares the item count with the page size, so 20 of 20
  // says more, 19 of 20 does not, and 0 of 0 does. With HTTP 200, body codes 0 and 200 are
  // successes while 1 is a failure that keeps its own code and message; HTTP 500 becomes -1 and
  // "network error". A count that is no integer reads as 0, and a list element that is no object
  // is skipped.
  const std::vector<Case> cases = {
      {"twenty of twenty", 20,
       Envelope(R"({"count": 57, "memoryList": )" + Items(20) + "}"), true, 0,
       "ok", true, 20, 57},
      {"nineteen of twenty", 20,
       Envelope(R"({"count": 19, "memoryList": )" + Items(19) + "}"), true, 0,
       "ok", false, 19, 19},
      {"page size 0, empty reply", 0,
       Envelope(R"({"count": 0, "memoryList": []})"), true, 0, "ok", true, 0,
       0},
      {"body code 200 is a success", 20,
       Envelope(R"({"memoryList": )" + Items(2) + "}", 200), true, 200, "ok",
       false, 2, 0},
      {"no list, count not an integer", 20, Envelope(R"({"count": "3"})"), true,
       0, "ok", false, 0, 0},
      {"a number between two objects", 20,
       Envelope(R"({"memoryList": [{"memoryId": "a"}, 5, {"memoryId": "b"}]})"),
       true, 0, "ok", false, 2, 0},
      {"server refuses", 20, Envelope(Items(3), 1, 200, "no"), false, 1, "no",
       false, 0, 0},
      {"HTTP 500", 20, Envelope(R"({"memoryList": )" + Items(3) + "}", 0, 500),
       false, -1, "network error", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(kList, c.reply);
    struct Seen {
      bool success;
      MemoryListResult result;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    OnMain([&] {
      Service()->GetMemoryList(c.page_size, "",
                               [&](bool success, MemoryListResult& result) {
                                 std::lock_guard lock(mutex);
                                 // The callback receives a result it may change, so the list can
                                 // be moved out instead of copied.
                                 seen.push_back({success, std::move(result)});
                                 // Added last: once Wait returns, the result is already in seen.
                                 // The other way round, the test thread could find the vector
                                 // still empty.
                                 events_.Add("list");
                               });
    });
    ASSERT_TRUE(events_.Wait(1));
    // Clears the event, or the next case's Wait(1) would succeed before its reply had come.
    events_.Take();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].success, c.success);
    EXPECT_EQ(seen[0].result.code, c.code);
    EXPECT_EQ(seen[0].result.message, c.message);
    EXPECT_EQ(seen[0].result.has_more, c.has_more);
    EXPECT_EQ(seen[0].result.memory_list.size(), c.items);
    EXPECT_EQ(seen[0].result.total_count, c.total);
  }
}

TEST_F(MemoryServiceTest, ItemsAreReadWholeAndStatusKeepsThirtyTwoBits) {
  Reply(kList,
        Envelope(
            R"({"memoryList": [{"memoryId": "m1", "memoryContent": "likes tea",
            "status": 4294967298, "updateAt": 1700000000123, "cid": "c1",
            "msgId": "g1", "updateId": "u1"}, {}]})"));
  std::vector<CGIMemoryItemInfo> items;
  OnMain([&] {
    Service()->GetMemoryList(20, "", [&](bool, MemoryListResult& result) {
      // The items are stored before the event is added, so they are complete by the time the
      // waiting thread goes on.
      items = std::move(result.memory_list);
      events_.Add("list");
    });
  });
  ASSERT_TRUE(events_.Wait(1));
  OnMain([] {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].memory_id, "m1");
  EXPECT_EQ(items[0].memory_content, "likes tea");
  // 4294967298 is 2^32 + 2, so keeping the low 32 bits leaves 2.
  EXPECT_EQ(items[0].status, 2);
  // This value does not fit in 32 bits, which shows that the time is kept in a wider field than
  // the status.
  EXPECT_EQ(items[0].update_at, 1700000000123);
  EXPECT_EQ(items[0].cid, "c1");
  EXPECT_EQ(items[0].msg_id, "g1");
  EXPECT_EQ(items[0].update_id, "u1");
  // An empty object reads as empty strings and zeros.
  EXPECT_EQ(items[1].memory_id, "");
  EXPECT_EQ(items[1].status, 0);
}

TEST_F(MemoryServiceTest, SearchKeepsItsKeywordWhateverTheReply) {
  struct Case {
    std::string reply;
    bool success;
    bool has_more;
  };
  // The first reply names another keyword, "other", and the result must still say "green tea". Its
  // two items fill a page of 2, hence more. The two failures, by HTTP status and by body code,
  // leave the list empty and has_more false.
  const std::vector<Case> cases = {
      {Envelope(R"({"searchContent": "other", "memoryList": )" + Items(2) +
                "}"),
       true, true},
      {Envelope("{}", 0, 503), false, false},
      {Envelope("{}", 7, 200, "bad"), false, false},
  };
  for (const Case& c : cases) {
    Reply(kSearch, c.reply);
    OnMain([&] {
      Service()->SearchMemory(
          "green tea", 2, "", [&](bool success, const SearchMemoryResult& r) {
            events_.Add(std::string(success ? "1 " : "0 ") + r.search_content +
                        (r.has_more ? " more " : " end ") +
                        std::to_string(r.memory_list.size()));
          });
    });
    ASSERT_TRUE(events_.Wait(1));
    // Gives "1 green tea more 2" for the success and "0 green tea end 0" for the failures.
    const std::string expected = std::string(c.success ? "1 " : "0 ") +
                                 "green tea" +
                                 (c.has_more ? " more 2" : " end 0");
    EXPECT_EQ(events_.Take(), std::vector<std::string>{expected});
  }
}

// Each step starts from the cache the one before it left behind, so the steps cannot be reordered
// or run alone.
TEST_F(MemoryServiceTest, ChangeCallbackFollowsFetchesSwitchesDeletesPushes) {
  Observe();
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> events;
  };
  auto update = [this](bool enable) {
    OnMain([this, enable] {
      Service()->UpdateMemoryConfig(
          enable, [this](bool success, const UpdateMemoryConfigResult&) {
            events_.Add(std::string("update ") + (success ? "1" : "0"));
          });
    });
  };
  auto erase = [this] {
    // The id is arbitrary: the scripted peer gives the same answer whatever is deleted.
    OnMain([this] {
      Service()->DeleteMemory(
          1, {"m1"}, [this](bool success, const DeleteMemoryResult&) {
            events_.Add(std::string("delete ") + (success ? "1" : "0"));
          });
    });
  };
  Reply(kUpdate, Envelope("{}"));
  Reply(kDelete, Envelope("{}"));
  // The expected lists also fix the order: the observer hears of a change before the caller's
  // callback runs. The first deletion turns "limit" into "room" and is announced, while the second
  // finds room already and is not. A switch to the value it already had is still announced,
  // because updates force the notice.
  const std::vector<Step> steps = {
      {"a fetch with new values",
       [&] {
         // The fetch in SetUp left the cache at "off/room//", so these values are a change.
         Reply(kConfig, Envelope(ConfigData(true, true, "full", "u1")));
         FetchConfig();
       },
       {"notify on/limit/full/u1", "config 1 0 ok on/limit/full/u1"}},
      {"an equal reply with another code and message",
       [&] {
         // The four values equal the cache, and only code and message differ. The caller sees 200
         // and "hi", but the observer hears nothing.
         Reply(kConfig,
               Envelope(ConfigData(true, true, "full", "u1"), 200, 200, "hi"));
         FetchConfig();
       },
       {"config 1 200 hi on/limit/full/u1"}},
      {"jump url alone",
       [&] {
         Reply(kConfig, Envelope(ConfigData(true, true, "full", "u2")));
         FetchConfig();
       },
       {"notify on/limit/full/u2", "config 1 0 ok on/limit/full/u2"}},
      {"a deletion while the limit was reached",
       erase,
       {"notify on/room/full/u2", "delete 1"}},
      {"a deletion with room left", erase, {"delete 1"}},
      {"a switch to the value it had",
       [&] { update(true); },
       {"notify on/room/full/u2", "update 1"}},
      {"a switch off",
       [&] { update(false); },
       {"notify off/room/full/u2", "update 1"}},
      {"a push keeps the description",
       [&] {
         // The push has no description, so "full" from the cache has to survive in the notice.
         Push(14, R"({"enableMemory": true, "isLimitReached": true,
                      "jumpUrl": "u3"})");
       },
       {"notify on/limit/full/u3"}},
      {"a push equal to the cache",
       [&] {
         Push(14, R"({"enableMemory": true, "isLimitReached": true,
                      "jumpUrl": "u3"})");
       },
       {}},
      {"a push that is not JSON", [&] { Push(14, "{nope"); }, {}},
      {"a failed switch",
       [&] {
         // The switch off fails with HTTP 500, so there is no notice and the cache must stay on,
         // which the check after the loop confirms.
         Reply(kUpdate, Envelope("{}", 0, 500));
         update(false);
       },
       {"update 0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // A step that expects silence has no event to wait for; the fence below gives an unwanted one
    // the chance to show up.
    if (!step.events.empty()) {
      ASSERT_TRUE(events_.Wait(step.events.size()));
    }
    OnMain([] {});
    EXPECT_EQ(events_.Take(), step.events);
  }
  EXPECT_EQ(Describe(Direct()), "on/limit/full/u3");
}

// Observe is not called here: the cache must follow fetches and pushes even when nobody listens.
TEST_F(MemoryServiceTest, CacheFollowsFetchesAndPushesWithoutAnObserver) {
  Reply(kConfig, Envelope(ConfigData(true, true, "full", "u1")));
  FetchConfig();
  ASSERT_TRUE(events_.Wait(1));
  EXPECT_EQ(Describe(Direct()), "on/limit/full/u1");
  Push(14, R"({"enableMemory": false, "jumpUrl": "u9"})");
  // The push lacks isLimitReached, which therefore reads as false and turns "limit" into "room".
  // The description "full" is carried over from the fetch.
  EXPECT_EQ(Describe(Direct()), "off/room/full/u9");
}

TEST_F(MemoryServiceTest, SignOutForgetsTheConfigurationAndSaysSo) {
  Reply(kConfig, Envelope(ConfigData(true, true, "full", "u1")));
  FetchConfig();
  ASSERT_TRUE(events_.Wait(1));
  events_.Take();
  // Registered only after the fetch, so the sign-out is the first thing the observer can report.
  Observe();
  Logout();
  // Lets the sign-out finish on the main looper, to which the service moves the event when it is
  // raised elsewhere.
  OnMain([] {});
  peer_.ClearRequests();
  EXPECT_EQ(Describe(Direct()), "off/room//");
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"notify off/room//"});

  // Signed out, a reconnection does not ask; signing in does.
  OnMain([] { ScopedLongConnectionStateFake::Announce(1, 0); });
  OnMain([] {});
  EXPECT_EQ(ConfigFetches(), 0u);
  // Scripted before Login, because signing in starts the fetch at once.
  Reply(kConfig, Envelope(ConfigData(true, false, "", "u2")));
  Login("u2");
  ASSERT_TRUE(events_.Wait(1));
  // A single event: the service's own refresh passes no callback, so only the observer speaks.
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"notify on/room//u2"});
  EXPECT_EQ(ConfigFetches(), 1u);
}

TEST_F(MemoryServiceTest, LanguageAndEachReconnectionRefresh) {
  struct Case {
    const char* name;
    std::function<void()> act;
    size_t fetches;
  };
  // Each pair is the new state followed by the last one. Entering state 1 from 0 or from -1
  // fetches once; staying at 1, or moving from -1 to 0, fetches nothing.
  const std::vector<Case> cases = {
      {"connected from connecting",
       [] { ScopedLongConnectionStateFake::Announce(1, 0); }, 1},
      {"connected again from disconnected",
       [] { ScopedLongConnectionStateFake::Announce(1, -1); }, 1},
      {"connected to connected",
       [] { ScopedLongConnectionStateFake::Announce(1, 1); }, 0},
      {"connecting", [] { ScopedLongConnectionStateFake::Announce(0, -1); }, 0},
      {"a language change",
       [] {
         dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService())
             ->SetCurrentLanguageTag("fr-FR");
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    // Earlier cases have already logged this text, so the wait below asks for one line more than
    // there were before the action.
    const size_t before = log_.Count("GetMemoryConfig response: ");
    OnMain(c.act);
    if (c.fetches) {
      ASSERT_TRUE(WaitForLog("GetMemoryConfig response: ", before + 1));
    }
    // For the cases without a fetch this is the only wait: the state change has been handled by
    // then, so a count of 0 means something.
    OnMain([] {});
    EXPECT_EQ(ConfigFetches(), c.fetches);
  }
}

// Without a long connection to follow, the other triggers still refresh.
class MemoryServiceWithoutLongConnectionTest : public MemoryServiceTest {
 protected:
  // Runs after the base class's members are built and before SetUp starts the runtime, so the
  // service's OnInit finds the slot empty and follows no connection.
  MemoryServiceWithoutLongConnectionTest() {
    MutableRuntimeHooks().add_long_connection_state_listener = nullptr;
    MutableRuntimeHooks().remove_long_connection_state_listener = nullptr;
  }
};

TEST_F(MemoryServiceWithoutLongConnectionTest, SignInAndLanguageStillRefresh) {
  EXPECT_TRUE(ScopedLongConnectionStateFake::listeners().empty());
  const size_t before = log_.Count("GetMemoryConfig response: ");
  OnMain([] {
    dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService())
        ->SetCurrentLanguageTag("de-DE");
  });
  ASSERT_TRUE(WaitForLog("GetMemoryConfig response: ", before + 1));
  Logout();
  // Signing in must fetch without the help of a connection; the sign-out just before it only
  // resets the cache.
  Login("u3");
  ASSERT_TRUE(WaitForLog("GetMemoryConfig response: ", before + 2));
  OnMain([] {});
  // One fetch for the language and one for the sign-in. The first fetch of SetUp was cleared and
  // is not counted.
  EXPECT_EQ(ConfigFetches(), 2u);
}

TEST_F(MemoryServiceTest, ReleaseLogsCarryNoMemoryTextKeywordOrPush) {
  // At level 6 the service's level 7 lines, which do contain the keyword and the push content, are
  // not written.
  base::log::SetLogLevel(6);
  // The item texts become "secret-text0" and "secret-text1", so a search for the bare
  // "secret-text" would find either of them.
  Reply(kList, Envelope(R"({"memoryList": )" + Items(2, "secret-text") + "}"));
  Reply(kSearch,
        Envelope(R"({"memoryList": )" + Items(1, "secret-found") + "}"));
  OnMain([this] {
    Service()->GetMemoryList(
        20, "", [this](bool, MemoryListResult&) { events_.Add("list"); });
    Service()->SearchMemory(
        "secret-keyword", 20, "",
        [this](bool, const SearchMemoryResult&) { events_.Add("search"); });
  });
  ASSERT_TRUE(events_.Wait(2));
  // The replies to a deletion and to the configuration's reads and writes
  // are the server's words about the user's memories: only their outcome
  // is written.
  Reply(kDelete, Envelope(R"({"note": "secret-deleted"})"));
  Reply(kConfig, Envelope(ConfigData(true, true, "secret-desc", "secret-url")));
  Reply(kUpdate, Envelope(R"({"note": "secret-updated"})"));
  OnMain([this] {
    Service()->DeleteMemory(
        1, {"m1", "m2"},
        [this](bool, const DeleteMemoryResult&) { events_.Add("delete"); });
    Service()->UpdateMemoryConfig(
        true, [this](bool, const UpdateMemoryConfigResult&) {
          events_.Add("update");
        });
  });
  // Events are not taken in this test, so the counts add up: list and search make 2, delete and
  // update 4, and the configuration fetch 5.
  ASSERT_TRUE(events_.Wait(4));
  FetchConfig();
  ASSERT_TRUE(events_.Wait(5));
  Push(14, R"({"enableMemory": true, "jumpUrl": "secret-push"})");
  // Not JSON, so it takes the parse failure path, whose low-level log line must give the size and
  // not the content.
  Push(14, "secret-broken");
  ASSERT_TRUE(WaitForLog("Memory Cgi Service SearchMemory list count : 1"));
  // At level 6 each push writes this text once, so two matches mean that both pushes were logged
  // before the log is read.
  ASSERT_TRUE(WaitForLog("recv push,type:14", 2));
  const std::string text = log_.Text();
  for (const char* secret : {"secret-text", "secret-found", "secret-keyword",
                             "secret-push", "secret-broken", "secret-deleted",
                             "secret-desc", "secret-url", "secret-updated"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // These lines must be present: they show that logging was on and that counts are still written,
  // so the missing texts above are not due to a silent log.
  EXPECT_NE(text.find("Memory Cgi Service Memory list count : 2"),
            std::string::npos);
  EXPECT_NE(text.find("DeleteMemory count: 2"), std::string::npos);
  // Puts the level back to 7 for the tests that follow in the same process.
  base::log::SetLogLevel(7);
}

}  // namespace
}  // namespace kevda::test
