// The red-dot service as the registry makes it: pulls and resets against
// the API peer, red-dot pushes fed through the server push service, sign-out
// from the account service, and the long connection's state changes as that
// service delivers them.
#include "kevda/services/reddot/reddot_biz_service.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/push_notification/directed_push_for_test.h"
#include "kevda/services/reddot/reddot_request.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::test {
namespace {

using base::json::JsonValue;

// The peer's replies are keyed by these full paths, while Sent() reports just the part after the
// last slash, so kListPath appears in the expectations as "pull-list".
constexpr char kListPath[] = "/api/msg/reddot/pull-list";
constexpr char kSubPath[] = "/api/msg/reddot/pull-sub-dynamic-items";
constexpr char kResetPath[] = "/api/msg/reddot/reset";

// Each delivery is one line: the update "key=num,shown;..." (in key order),
// or "error kind paths status", "reset path status code", "connected".
class RecordingReddotListener : public ReddotBizListener {
 public:
  // One update gives one line however many items it carries: an item "a" with num 2 that is not
  // shown reads "a=2,0;". An update without items still adds an empty string, so WaitHeard counts
  // it as a delivery too.
  void OnUpdateReddotInfos(
      const std::map<std::string, ReddotItem>& infos) override {
    std::string line;
    for (const auto& [key, item] : infos) {
      line += key + "=" + std::to_string(item.num) + "," +
              (item.is_show ? "1" : "0") + ";";
    }
    heard.push_back(line);
  }
  // Each path is followed by a comma and the list by a space, so one failed path reads "error 0 a,
  // 500". The cases expect kind 0 from a pull-list, 1 from a sub-item pull and 2 from a reset. The
  // message and the business code are dropped, so no expectation covers them.
  void OnUpdateError(const std::vector<std::string>& paths,
                     int32_t error_code,
                     const std::string& /*error_msg*/,
                     int32_t biz_type,
                     int64_t /*biz_code*/) override {
    std::string joined;
    for (const std::string& path : paths)
      joined += path + ",";
    heard.push_back("error " + std::to_string(biz_type) + " " + joined + " " +
                    std::to_string(error_code));
  }
  // Both codes are kept because they can disagree: "reset a 200 3" is a reply with HTTP status 200
  // whose body carried business code 3.
  void OnResetResponse(int32_t error_code,
                       const std::string& /*error_msg*/,
                       const std::string& path,
                       int64_t biz_code) override {
    heard.push_back("reset " + path + " " + std::to_string(error_code) + " " +
                    std::to_string(biz_code));
  }
  void OnSignalStateConnected() override { heard.push_back("connected"); }

  std::vector<std::string> heard;
};

JsonValue Parsed(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text, text.size());
  return value;
}

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there (Call), and read what the listener
// heard once RunUntil saw it there or a call there returned.
class ReddotServiceTest : public ApiClientTest {
 protected:
  ReddotServiceTest() : ApiClientTest() {}

  // The API domain is pointed at the peer's port before the service is fetched and before the
  // sign-in, so a request that either of them sets off already goes to the peer.
  void SetUp() override {
    ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    OnMain([&] { service_ = QueryReddotBizService(); });
    // Fatal on purpose: the calls below go through the pointer.
    ASSERT_NE(service_, nullptr);
    Call([&] { service_->AddReddotBizListener(&listener_); });
    SignIn("u1", "t1");
  }
  // The service holds a raw pointer to listener_, a member of this fixture, so it has to be taken
  // out before the fixture is destroyed. TearDown runs even when SetUp ended in a fatal failure,
  // hence the check for a null service_.
  void TearDown() override {
    if (service_)
      Call([&] { service_->RemoveReddotBizListener(&listener_); });
    ApiClientTest::TearDown();
  }
  // Runs `call` on the main looper; gives what the listener had heard when
  // it returned (cached answers come before the call returns).
  std::vector<std::string> Call(const std::function<void()>& call) {
    std::vector<std::string> heard;
    // The copy is made in the same main-looper call as `call`, so an answer that needs a later
    // turn of the looper cannot slip into it. That is what lets a case tell a cached answer from a
    // pulled one.
    OnMain([&] {
      call();
      heard = listener_.heard;
    });
    return heard;
  }
  // `replies` maps an API path to its script (see api_peer.py).
  void Script(const std::map<std::string, std::string>& replies) {
    // The scripts are inserted as raw JSON and just the paths are quoted. A size above 1 means
    // that something follows the opening brace, so a comma is due.
    std::string json = "{";
    for (const auto& [path, script] : replies)
      json += (json.size() > 1 ? "," : "") + ("\"" + path + "\":" + script);
    peer_.Script(json + "}");
  }
  // `data` is raw JSON as well: Ok("[]") gives {"status":200,"body":{"code":0,"data":[]}}.
  static std::string Ok(const std::string& data) {
    return R"({"status":200,"body":{"code":0,"data":)" + data + "}}";
  }
  // "short-path compact-body" of every request so far, sorted: requests to
  // one host may go out side by side.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (JsonValue& request : peer_.Requests()) {
      std::string path = request["path"].AsString();
      path = path.substr(path.rfind('/') + 1);
      const std::string body = request["body"].AsString();
      // The requests are sent with styled bodies; parsing and writing them again compactly keeps
      // line breaks and indentation out of the expectations.
      sent.push_back(path + " " + Parsed(body).ToCompactString());
    }
    std::sort(sent.begin(), sent.end());
    return sent;
  }
  // Waits for at least `count` lines, so a count of 0 holds at once and a surplus line goes
  // unnoticed here. It is the comparison with Take() that catches a surplus.
  bool WaitHeard(size_t count) {
    return RunUntil([&] { return listener_.heard.size() >= count; });
  }
  // Ends a case: the main looper gets a turn first, so that a late delivery lands in this result
  // and not in the next case's. The peer's requests are cleared too, so Sent() has to be read
  // before this call.
  std::vector<std::string> Take() {
    RunMain();
    peer_.ClearRequests();
    std::vector<std::string> heard;
    OnMain([&] { heard = std::exchange(listener_.heard, {}); });
    return heard;
  }
  // Fills the cache with items of `paths` (num 1 each), listening to them.
  void Cache(const std::vector<std::string>& paths) {
    // Builds one pull-list reply for all the paths. Cache({"a"}) scripts
    // [{"path":"a","num":1,"is_show":true}] and asks for "a" with kind 1, so the entry reads
    // "a=1,1;" in later answers.
    std::string items = "[";
    std::map<std::string, int32_t> kinds;
    for (const std::string& path : paths) {
      items += (items.size() > 1 ? "," : "") +
               (R"({"path":")" + path + R"(","num":1,"is_show":true})");
      kinds[path] = 1;
    }
    Script({{kListPath, Ok(items + "]")}});
    Call([&] { service_->InitReddot(kinds); });
    // A fatal failure here leaves this helper alone; the test body that called it goes on.
    ASSERT_TRUE(WaitHeard(1));
    // Drops the update and the request that filled the cache, so a case sees just its own.
    Take();
  }

  // Borrowed from the registry; the fixture never deletes it.
  ReddotBizService* service_ = nullptr;
  RecordingReddotListener listener_;
};

// Calls the parsers directly, without a request. Each key is judged by itself, so a wrong type in
// one key leaves that field at its default and does not spoil the others.
TEST_F(ReddotServiceTest, ItemsAreReadKeyByKey) {
  struct Case {
    const char* name;
    const char* object;
    const char* item;  // content|path|is_show|num|path_id|type|has_next_level
  };
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. 18446744073709551615 is 2^64 - 1, which num
  // can hold because it is unsigned.
  const Case cases[] = {
      {"every key",
       R"({"content":"c","path":"p","is_show":true,"num":5,"path_id":7,
           "type":2,"has_next_level":1})",
       "c|p|1|5|7|2|1"},
      {"wrong types keep the defaults",
       R"({"content":1,"path":null,"is_show":1,"num":"5","path_id":1.5,
           "type":"1","has_next_level":true})",
       "||0|0|0|0|0"},
      {"type keeps its low 32 bits", R"({"type":4294967297})", "||0|0|0|1|0"},
      {"an unsigned count above the signed range",
       R"({"num":18446744073709551615})", "||0|18446744073709551615|0|0|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new item for each case, so a field the parser leaves alone shows the default of the
    // struct.
    ReddotItem item;
    EXPECT_TRUE(ParseReddotItem(Parsed(c.object), item));
    EXPECT_EQ(item.content + "|" + item.path + "|" +
                  (item.is_show ? "1" : "0") + "|" + std::to_string(item.num) +
                  "|" + std::to_string(item.path_id) + "|" +
                  std::to_string(item.type) + "|" +
                  std::to_string(item.has_next_level),
              c.item);
  }
  // Filled beforehand to tell the two outcomes apart: a value that is no array leaves the three
  // items in place, while an array replaces them.
  std::vector<ReddotItem> items(3);
  EXPECT_FALSE(ParseReddotItemList(Parsed(R"({"a":1})"), items));
  EXPECT_EQ(items.size(), 3u);
  // The elements 1 and "x" are no objects and are skipped. The empty object counts and becomes an
  // item of defaults, so two items remain.
  EXPECT_TRUE(ParseReddotItemList(Parsed(R"([1,{"path":"a"},"x",{}])"), items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "a");
}

TEST_F(ReddotServiceTest, RepliesBecomeItemsOrErrors) {
  Script({{kListPath, R"({"status":500,"body":{}})"}});
  // Makes "a" a listened path while the failed reply leaves the cache empty; the error it causes
  // is taken away before the cases start.
  Call([&] { service_->InitReddot({{"a", 1}}); });
  ASSERT_TRUE(WaitHeard(1));
  Take();
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    std::function<void()> call;
    std::vector<std::string> heard;
  };
  // The cases share one service and depend on their order: the last one expects "a=2,0;", the num
  // 2 that the second one's reply brought.
  const std::vector<Case> cases = {
      {"pull-list data an object: success without items",
       {{kListPath, Ok(R"({"path":"a","num":4})")}},
       [&] {
         // Kind 2 goes to the server even when the path is cached, which the cases after the first
         // one need.
         service_->GetReddotInfo({{"a", 2}});
       },
       {"a=0,0;"}},
      {"pull-list element not an object: an item of defaults under \"\"",
       {{kListPath, Ok(R"([7,{"path":"a","num":2,"is_show":1}])")}},
       [&] {
         // The is_show of 1 is a number and no boolean, so the field stays false and the line ends
         // in 0.
         service_->GetReddotInfo({{"a", 2}});
       },
       {"a=2,0;"}},
      {"pull-list failed",
       {{kListPath, R"({"status":500,"body":{}})"}},
       [&] {
         service_->GetReddotInfo({{"a", 2}});
       },
       {"error 0 a, 500"}},
      {"sub items without item_list",
       {{kSubPath, Ok(R"({"items":[]})")}},
       [&] {
         // The reply has HTTP status 200 but no item_list, so it is told as an error that carries
         // status 200.
         service_->ListenReddotPath({{"b", 2}}, 0);
       },
       {"error 1 b, 200"}},
      {"sub items of an empty list",
       {{kSubPath, Ok(R"({"item_list":[]})")}},
       [&] {
         service_->ListenReddotPath({{"b", 2}}, 0);
       },
       {"a=2,0;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.replies);
    Call(c.call);
    ASSERT_TRUE(WaitHeard(c.heard.size()));
    EXPECT_EQ(Take(), c.heard);
  }
}

TEST_F(ReddotServiceTest, ResetsLeaveTheCacheAlone) {
  Cache({"a"});
  // Code 3 in the body does not make the reset an error: a reply with status 200 goes to
  // OnResetResponse with both codes. The 502 below goes to OnUpdateError instead.
  Script({{kResetPath, R"({"status":200,"body":{"code":3}})"}});
  Call([&] { service_->ResetReddotPath("a"); });
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(Take(), std::vector<std::string>{"reset a 200 3"});
  Script({{kResetPath, R"({"status":502,"body":{}})"}});
  Call([&] { service_->ResetReddotPath("a"); });
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(Take(), std::vector<std::string>{"error 2 a, 502"});
  // Still cached, answered at once and without a request.
  EXPECT_EQ(Call([&] {
              service_->GetReddotInfo({{"a", 1}});
            }),
            std::vector<std::string>{"a=1,1;"});
  // Gives a stray request the chance to go out before the list is checked to be empty. The two
  // resets are not in it, since Take() cleared them.
  RunMain();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ReddotServiceTest, CacheMatchesAndListenedPaths) {
  Cache({"news", "x.news", "news#2", "other#news", "zzz"});
  // Listened: "news" and the other four; a "#" path through a path inside.
  struct Case {
    const char* name;
    std::map<std::string, int32_t> paths;
    std::vector<std::string> heard;
    std::vector<std::string> sent;
  };
  // The asked path is looked for inside the cached key: "news" is found in "x.news" and "news#2"
  // but not in "zzz". The matches come as one update in key order, which puts "x.news" last.
  const Case cases[] = {
      {"a substring anywhere in the key",
       {{"news", 1}},
       {"news=1,1;news#2=1,1;other#news=1,1;x.news=1,1;"},
       {}},
      {"an empty path matches every entry",
       {{"", 1}},
       {"news=1,1;news#2=1,1;other#news=1,1;x.news=1,1;zzz=1,1;"},
       {}},
      {"no match: pulled",
       {{"none", 1}},
       {},
       {"pull-list {\"path_list\":[\"none\"]}"}},
      {"kind 2 always pulled",
       {{"zzz", 2}},
       {},
       {"pull-list {\"path_list\":[\"zzz\"]}"}},
  };
  // Pulls fail here, so each ends in one error line and the cache stays as filled for the next
  // case.
  Script({{kListPath, R"({"status":500,"body":{}})"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cached answers come before the call returns.
    EXPECT_EQ(Call([&] { service_->GetReddotInfo(c.paths); }), c.heard);
    if (!c.sent.empty()) {
      // One line more than the cached answer: the error of the failed pull.
      ASSERT_TRUE(WaitHeard(c.heard.size() + 1));
    }
    EXPECT_EQ(Sent(), c.sent);
    Take();
  }
}

TEST_F(ReddotServiceTest, OnlyListenedPathsReachTheListeners) {
  // "root" listened; items under keys that hold it with and without "#".
  Script(
      {{kListPath, Ok(R"([{"path":"root","num":1},{"path":"a#root#b","num":2},
                  {"path":"rootless","num":3},{"path":"x#y","num":4}])")}});
  Call([&] { service_->InitReddot({{"root", 1}}); });
  ASSERT_TRUE(WaitHeard(1));
  // "rootless" holds "root" but has no "#", and "x#y" has a "#" but no "root"; neither is told.
  // The two told items lack is_show, hence the 0.
  EXPECT_EQ(Take(), std::vector<std::string>{"a#root#b=2,0;root=1,0;"});
}

TEST_F(ReddotServiceTest, InitClearsOnlyACache) {
  Script({{kListPath, R"({"status":500,"body":{}})"}});
  // Empty cache: the paths of the earlier call stay listened.
  Call([&] { service_->InitReddot({{"first", 1}}); });
  // The failed pull before it left the cache empty, so this second call must not drop "first" from
  // the listened paths.
  Call([&] { service_->InitReddot({{"second", 1}}); });
  ASSERT_TRUE(WaitHeard(2));
  Take();
  Script({{kListPath, Ok(R"([{"path":"first","num":1},
                             {"path":"second","num":2}])")}});
  // The push just sets off a pull of "zz". The scripted reply names "first" and "second" instead,
  // and one update with both shows that both are still listened. It also fills the cache for the
  // next step.
  ASSERT_TRUE(FeedDirectedPush(2, R"({"path_info":[{"path":"zz","type":1}]})"));
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(Take(), std::vector<std::string>{"first=1,0;second=2,0;"});
  // A filled cache: both cleared, so "first" is no longer listened.
  Script({{kListPath, Ok(R"([{"path":"first","num":5},
                             {"path":"third","num":3}])")}});
  Call([&] { service_->InitReddot({{"third", 1}}); });
  ASSERT_TRUE(WaitHeard(1));
  // The reply also carried "first" with num 5; a path still listened would have added "first=5,0;"
  // to this line.
  EXPECT_EQ(Take(), std::vector<std::string>{"third=3,0;"});
}

TEST_F(ReddotServiceTest, ListenTypesAndKinds) {
  Cache({"a", "b"});
  // The sub-item pull fails, so no case changes what the next one finds in the cache.
  Script({{kSubPath, R"({"status":500,"body":{}})"}});
  struct Case {
    const char* name;
    std::map<std::string, int32_t> paths;
    int32_t type;
    std::vector<std::string> heard;  // before the call returns
    std::vector<std::string> sent;
  };
  // The type picks what is told from the cache before the call returns, and the kind decides about
  // the pull. In the last case both happen: "b" is answered from the cache and pulled as well.
  const Case cases[] = {
      {"type 1: the whole cache", {{"a", 1}}, 1, {"a=1,1;b=1,1;"}, {}},
      {"type 2: the matches", {{"a", 1}}, 2, {"a=1,1;"}, {}},
      {"type 2 without matches: nothing", {{"c", 3}}, 2, {}, {}},
      {"type 3: nothing", {{"a", 1}}, 3, {}, {}},
      {"kind 2 pulled although cached",
       {{"b", 2}},
       2,
       {"b=1,1;"},
       {"pull-sub-dynamic-items {\"path\":\"b\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call([&] { service_->ListenReddotPath(c.paths, c.type); }),
              c.heard);
    if (!c.sent.empty()) {
      ASSERT_TRUE(WaitHeard(c.heard.size() + 1));
    }
    EXPECT_EQ(Sent(), c.sent);
    Take();
  }
}

TEST_F(ReddotServiceTest, PushesPullByType) {
  Script(
      {{kListPath, Ok("[]")}, {kSubPath, Ok(R"({"item_list":[{"path":"deeper",
                                          "has_next_level":1}]})")}});
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> sent;
    const char* log;
  };
  // In the first case type 3 counts as both others: "b" joins "a" in the single pull-list and also
  // gets a sub-item pull. The type 4294967297 is 2^32 + 1 and narrows to 1, whereas the text "1"
  // is read as 0 and pulls nothing.
  const Case cases[] = {
      {"types 1, 3 and 2",
       R"({"path_info":[{"path":"a","type":1},{"path":"b","type":3},
                        {"path":"c","type":2}]})",
       {"pull-list {\"path_list\":[\"a\",\"b\"]}",
        "pull-sub-dynamic-items {\"path\":\"b\"}",
        "pull-sub-dynamic-items {\"path\":\"c\"}"},
       ""},
      {"type as text",
       R"({"path_info":[{"path":"a","type":"1"}]})",
       {},
       "erro type:0"},
      {"type by its low bits",
       R"({"path_info":[{"path":"a","type":4294967297}]})",
       {"pull-list {\"path_list\":[\"a\"]}"},
       ""},
      {"no path_info",
       R"({"path":"a"})",
       {},
       "push_content not array, check data: "},
      {"path_info an object",
       R"({"path_info":{"path":"a","type":1}})",
       {},
       "push_content not array, check data: "},
      {"empty", "", {}, "push_content is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log lasts across the cases and two of them expect the same line, so the count is
    // compared with the one before the push. An empty `log` means that nothing is checked.
    const size_t before = *c.log ? log_.Count(c.log) : 0;
    ASSERT_TRUE(FeedDirectedPush(2, c.content));
    // A push that pulls nothing makes the wait below end at once, so it is this turn of the looper
    // that lets the push be handled and logged.
    RunMain();
    // Each pull is answered once; the sub-item pulls of a push go no deeper
    // although their reply has a next level.
    ASSERT_TRUE(WaitHeard(c.sent.size()));
    RunMain();
    EXPECT_EQ(Sent(), c.sent);
    if (*c.log) {
      EXPECT_EQ(log_.Count(c.log), before + 1);
    }
    Take();
  }
}

TEST_F(ReddotServiceTest, SubItemChainsFollowLevelsButNeverLoop) {
  // root -> l1 -> l2 -> l3 (no next level); l2 also names root and l1 again.
  Script({{kSubPath,
           R"({"match":"path","cases":{
               "root":)" +
               Ok(R"({"item_list":[{"path":"l1","has_next_level":1}]})") + R"(,
               "l1":)" +
               Ok(R"({"item_list":[{"path":"l2","has_next_level":1}]})") + R"(,
               "l2":)" +
               Ok(R"({"item_list":[{"path":"l3","has_next_level":1},
                                            {"path":"root","has_next_level":1},
                                            {"path":"l1","has_next_level":1}]})") +
               R"(,
               "l3":)" +
               Ok(R"({"item_list":[{"path":"l3x","num":9}]})") + R"(}})"}});
  // Kind 2 starts with a sub-item pull of "root". The peer picks each reply by the path in the
  // request body, so every level gets its own answer and four pulls are due: root, l1, l2 and l3.
  Call([&] { service_->InitReddot({{"root", 2}}); });
  ASSERT_TRUE(WaitHeard(4));
  RunMain();
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "pull-sub-dynamic-items {\"path\":\"l1\"}",
                        "pull-sub-dynamic-items {\"path\":\"l2\"}",
                        "pull-sub-dynamic-items {\"path\":\"l3\"}",
                        "pull-sub-dynamic-items {\"path\":\"root\"}"}));
  EXPECT_EQ(listener_.heard.size(), 4u);
  // The two are "root" and "l1", which the reply for "l2" names again.
  EXPECT_EQ(log_.Count("sub path already pulled in this chain, path:"), 2u);
}

TEST_F(ReddotServiceTest, EndlessDepthStopsAtTheEighthLevel) {
  // Every reply names a new path one level down.
  std::string cases;
  // Twelve levels are scripted, more than the bound of eight, so the chain ends because of the
  // bound and not because the replies run out.
  for (int level = 0; level < 12; ++level) {
    cases += (level ? "," : "") + ("\"p" + std::to_string(level) + "\":") +
             Ok(R"({"item_list":[{"path":"p)" + std::to_string(level + 1) +
                R"(","has_next_level":1}]})");
  }
  Script({{kSubPath, R"({"match":"path","cases":{)" + cases + "}}"}});
  Call([&] { service_->InitReddot({{"p0", 2}}); });
  ASSERT_TRUE(WaitHeard(8));
  // The eighth reply names "p8", which is where the chain has to stop. Waiting for that log line
  // makes the counts below final: p0 to p7 were pulled, and no ninth request went out.
  ASSERT_TRUE(
      RunUntil([&] { return log_.Count("sub path chain stopped") > 0; }));
  RunMain();
  EXPECT_EQ(Sent().size(), 8u);
  EXPECT_EQ(listener_.heard.size(), 8u);
}

TEST_F(ReddotServiceTest, ASignInIsLoggedWithoutTheUserId) {
  PlatformLogout();
  RunMain();
  SignIn("user-4711", "t2");
  RunMain();
  // At least one, because the sign-in in SetUp may have been logged as well.
  EXPECT_GE(log_.Count("[REDDOT] login successed :"), 1u);
  EXPECT_EQ(log_.Count("login successed :user-4711"), 0u);
}

TEST_F(ReddotServiceTest, SignOutCleansTheCacheButKeepsThePaths) {
  Cache({"a"});
  PlatformLogout();
  RunMain();
  SignIn("u1", "t1");
  Script({{kListPath, R"({"status":500,"body":{}})"}});
  // A filled cache would answer kind 1 before the call returns. The empty result, and the error of
  // the pull that follows, show that the entry of "a" is gone.
  EXPECT_TRUE(Call([&] { service_->GetReddotInfo({{"a", 1}}); }).empty());
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(Take(), std::vector<std::string>{"error 0 a, 500"});
}

TEST_F(ReddotServiceTest, EveryChangeToConnectedIsTold) {
  // ReddotBizService does not offer the signal callbacks; the object behind it implements the
  // signal listener too, and the cast reaches that side.
  auto* listener = dynamic_cast<signal::SignalService::Listener*>(service_);
  ASSERT_NE(listener, nullptr);
  // Told on the main looper, as the signal service tells its listeners.
  bool connected = true;
  // Two of the four changes end in kConnected, and both are told, even the last one that was
  // connected before. IsSignalStateConnected() still gives false, so it does not repeat the state
  // last told here. `connected` starts as true so that a call that never ran would fail the test.
  EXPECT_EQ(Call([&] {
              listener->OnSignalStateChanged(signal::kConnecting,
                                             signal::kDisconnected, 0);
              listener->OnSignalStateChanged(signal::kConnected,
                                             signal::kConnecting, 0);
              listener->OnSignalStateChanged(signal::kDisconnected,
                                             signal::kConnected, 0);
              listener->OnSignalStateChanged(signal::kConnected,
                                             signal::kConnected, 0);
              connected = service_->IsSignalStateConnected();
            }),
            (std::vector<std::string>{"connected", "connected"}));
  // No long connection has been made here.
  EXPECT_FALSE(connected);
}

// A listener that leaves while the service tells it (a page's answer that
// releases its model): the walk goes on over the others, each told once.
TEST_F(ReddotServiceTest, AListenerMayLeaveWhileItIsTold) {
  class Leaving : public RecordingReddotListener {
   public:
    explicit Leaving(ReddotBizService* service) : service_(service) {}
    void OnSignalStateConnected() override {
      RecordingReddotListener::OnSignalStateConnected();
      service_->RemoveReddotBizListener(this);
    }
    ReddotBizService* service_;
  };
  // The service keeps its listeners in a set of pointers, so their order is not fixed. With two
  // leavers among three listeners, at least one leaves while another is still to be told, whatever
  // the order. Both have removed themselves before they go out of scope.
  Leaving first(service_);
  Leaving second(service_);
  Call([&] {
    service_->AddReddotBizListener(&first);
    service_->AddReddotBizListener(&second);
    dynamic_cast<signal::SignalService::Listener*>(service_)
        ->OnSignalStateChanged(signal::kConnected, signal::kConnecting, 0);
  });
  EXPECT_EQ(first.heard.size(), 1u);
  EXPECT_EQ(second.heard.size(), 1u);
  // The fixture's own listener stays registered and must be told once as well, wherever it stands
  // among the leavers.
  EXPECT_EQ(listener_.heard.size(), 1u);
}

}  // namespace
}  // namespace kevda::test
