/*
 * Drives the recommendation service through its public calls against a scripted HTTP peer, and
 * checks both what the callbacks report and which requests reach the peer. A test starts the
 * runtime with its intervals, scripts a reply for a path, calls the service through OnMain and
 * reads the callbacks back as short strings from a shared event list. Taking the events empties
 * that list, so a wait counts from the last take. Time is moved in two ways: the server clock is
 * shifted to pass intervals and expiry, and a manual clock makes the debounce timer fall due.
 */
#include "kevda/services/recommend/recommend_biz_service_impl.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace {

constexpr char kHot[] = "api/inputguide/hotRecommend";
constexpr char kHint[] = "api/user/agent/conversation/hintV2";
constexpr char kSug[] = "api/user/agent/conversation/promptSug";

// The outer object tells the peer how to answer, the inner body is what the service parses. The
// business code comes before the HTTP status in the arguments: Envelope(x, 5) is an HTTP 200 whose
// body refuses with code 5. `data` is pasted in raw, so it has to be valid JSON.
std::string Envelope(const std::string& data,
                     int code = 0,
                     int status = 200,
                     int delay_ms = 0) {
  return R"({"status": )" + std::to_string(status) + R"(, "delay_ms": )" +
         std::to_string(delay_ms) + R"(, "body": {"code": )" +
         std::to_string(code) + R"(, "msg": "srv", "data": )" + data + "}}";
}

// Words(2) gives ids i0 and i1 with texts w0 and w1; Words(0) gives an empty array.
std::string Words(int n) {
  std::string words = "[";
  for (int i = 0; i < n; ++i) {
    // The std::string in the middle turns the sum into a concatenation; the separator before it is
    // a plain char pointer.
    words += (i ? "," : "") + std::string(R"({"id": "i)") + std::to_string(i) +
             R"(", "text": "w)" + std::to_string(i) + R"("})";
  }
  return words + "]";
}

// The texts are pasted in without escaping, so callers pass plain words. The id and the display
// text are filled because the reader drops a suggestion with any of its three fields empty.
std::string Sugs(const std::string& session, const std::string& sug) {
  return R"({"sessionId": ")" + session +
         R"(", "sug": [{"sugId": "s", "sug": ")" + sug +
         R"(", "display": "d"}]})";
}

// Two parts are wrong on purpose: jumpData is a number and the second element is no object. One
// hint is read from it, with an empty jump_data.
constexpr char kHints[] =
    R"({"type": "t", "title": "T", "hints": [{"prompt": "p1",
    "promptTraceId": "tr", "hintType": "h", "paramsAttachPrompt": "pa",
    "jumpData": 7}, 3]})";

// Callbacks add to the list while the test waits on it, so each access goes through the mutex.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> list;

  void Add(std::string event) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(event));
    cv.notify_all();
  }
  // True as soon as at least `count` events are there, including ones added before the wait began;
  // false after the timeout. Since more than `count` also passes, callers compare the whole list
  // afterwards.
  bool Wait(size_t count, int seconds = 20) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds),
                       [&] { return list.size() >= count; });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Swapping under the lock hands over the events and leaves the list empty in one step, so none
    // is lost or seen twice.
    out.swap(list);
    return out;
  }
};

class RecommendServiceTest : public AgentRuntimeTest {
 protected:
  // The server clock is process-wide: an earlier case's fake pong may have
  // set it near the epoch, where the first query reads as debounced.
  RecommendServiceTest() {
    util::time::SetServerTimestamp(util::time::GetTimestamp());
  }
  void TearDown() override {
    AgentRuntimeTest::TearDown();
    // Undoes the shifts a test made, so that the next case does not start minutes ahead.
    util::time::SetServerTimestamp(util::time::GetTimestamp());
  }

  // Starts the runtime with these configuration values; the service reads
  // them when it is made.
  void StartWith(const std::map<std::string, int64_t>& config) {
    for (const auto& [key, value] : config)
      adapters_.config->Set(
          key, base::variant::Variant(static_cast<long long>(value)));
    // A fatal assertion returns just from the function it stands in. The macro stops this helper
    // when Start fails, and the tests wrap StartWith in it for the same reason.
    ASSERT_NO_FATAL_FAILURE(Start());
    OnMain([] { ASSERT_NE(QueryRecommendBizService(), nullptr); });
  }

  // Script is given the whole set collected so far, with the new reply in place of the older one
  // for this path. Changing one path's answer therefore keeps the others in the list.
  void Reply(const std::string& path, const std::string& reply) {
    replies_[path] = reply;
    std::vector<std::pair<std::string, std::string>> paths(replies_.begin(),
                                                           replies_.end());
    Script(paths);
  }

  static RecommendBizService* Service() { return QueryRecommendBizService(); }

  // Events read "tag success code message words", the message left out when empty. "hot 0 5 srv"
  // is a refusal with code 5; "hot 1 0 w0 w1" is a success, where the server's "srv" is not passed
  // on.
  RecommendBizService::HotWordsCallback HotWords(const std::string& tag) {
    return [this, tag](bool success, const RecommendHotWordsResult& r) {
      std::string words;
      for (const RecommendHotWord& w : r.hot_words)
        words += " " + w.text;
      events_.Add(tag + (success ? " 1 " : " 0 ") + std::to_string(r.code) +
                  (r.message.empty() ? "" : " " + r.message) + words);
    };
  }
  // The prompt in the event tells which call an answer belongs to: "c 1 0 c x" is tag c, success,
  // code 0, prompt c and the suggestion x.
  RecommendBizService::PromptSugsCallback PromptSugs(const std::string& tag) {
    return [this, tag](bool success, const RecommendPromptSugsResult& r) {
      std::string sugs;
      for (const RecommendPromptSug& s : r.prompt_sugs)
        sugs += " " + s.sug;
      events_.Add(tag + (success ? " 1 " : " 0 ") + std::to_string(r.code) +
                  " " + r.prompt + sugs);
    };
  }
  // As PromptSugs, with the answer's session id after "@".
  RecommendBizService::PromptSugsCallback SessionSugs(const std::string& tag) {
    return [this, tag](bool success, const RecommendPromptSugsResult& r) {
      std::string sugs;
      for (const RecommendPromptSug& s : r.prompt_sugs)
        sugs += " " + s.sug;
      events_.Add(tag + (success ? " 1 " : " 0 ") + std::to_string(r.code) +
                  " " + r.prompt + sugs + " @" + r.session_id);
    };
  }
  // The last number counts the hints, so a throttled call reads "hint 0 -3 0".
  RecommendBizService::PromptHintsCallback PromptHints(const std::string& tag) {
    return [this, tag](bool success, const RecommendPromptHintsResult& r) {
      events_.Add(tag + (success ? " 1 " : " 0 ") + std::to_string(r.code) +
                  (r.message.empty() ? "" : " " + r.message) + " " +
                  std::to_string(r.prompt_hints.size()));
    };
  }
  void FetchHot(int count, const std::string& tag) {
    // The lambda refers to locals of this helper, so it has to run before OnMain returns. The
    // callback may come later and keeps its own copy of the tag.
    OnMain([&] { Service()->FetchRecommendHotWords(count, HotWords(tag)); });
  }
  void FetchSugs(const std::string& prompt, const std::string& tag) {
    OnMain(
        [&] { Service()->FetchRecommendPromptSugs(prompt, PromptSugs(tag)); });
  }
  void FetchHints(const std::string& tag) {
    OnMain([&] {
      Service()->FetchRecommendPromptHints("c1", "m1", 2, PromptHints(tag));
    });
  }
  // Waits for `count` callbacks, then lets anything else due land too.
  std::vector<std::string> Await(size_t count) {
    // A timeout is recorded but does not stop the helper: the caller still gets the events that
    // did come, and its comparison shows them.
    EXPECT_TRUE(events_.Wait(count));
    OnMain([] {});
    return events_.Take();
  }
  // Moves the server clock on by `seconds`.
  static void ShiftServerClock(int64_t seconds) {
    // Counted from the present server time, so shifts add up: 100 and then 201 make 301 s.
    util::time::SetServerTimestamp(util::time::GetServerTimestamp() + seconds);
  }

  std::map<std::string, std::string> replies_;
  Events events_;
};

using Strings = std::vector<std::string>;

// Sends one request of each kind and checks the bodies as raw text and as parsed JSON. The
// suggestion interval is 0 so that no timer stands between the call and the request.
TEST_F(RecommendServiceTest, RequestsCarryTheirBodies) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptSugQueryDurationKey, 0}}));
  Reply(kHot, Envelope(Words(1)));
  Reply(kHint, Envelope(kHints));
  Reply(kSug, Envelope(Sugs("s1", "x")));
  FetchHot(1, "hot");
  FetchHints("hint");
  FetchSugs("he", "sug");
  Await(3);
  std::map<std::string, std::string> bodies;
  for (base::json::JsonValue& request : peer_.Requests()) {
    EXPECT_EQ(request["method"].AsString(), "POST");
    // The three requests may arrive in any order, hence the map by path. substr(1) takes off the
    // leading slash, which the path constants lack.
    bodies[request["path"].AsString().substr(1)] = request["body"].AsString();
  }
  EXPECT_EQ(bodies[kHot], "");
  const std::string& hint = bodies[kHint];
  // The order of members is checked in the raw text, as a lookup in parsed JSON would not show it.
  // A missing second name gives npos and would pass here; the parsed checks below catch that.
  EXPECT_LT(hint.find("\"conversationId\""), hint.find("\"msgId\""));
  EXPECT_LT(hint.find("\"msgId\""), hint.find("\"speechIndex\""));
  const std::vector<base::json::JsonValue> hints = BodiesTo(kHint);
  EXPECT_EQ(hints[0]["conversationId"].AsString(), "c1");
  EXPECT_EQ(hints[0]["msgId"].AsString(), "m1");
  EXPECT_TRUE(hints[0]["speechIndex"].IsInteger());
  EXPECT_EQ(hints[0]["speechIndex"].AsInteger(), 2);
  const std::string& sug = bodies[kSug];
  EXPECT_LT(sug.find("\"prompt\""), sug.find("\"session_id\""));
  const std::vector<base::json::JsonValue> sugs = BodiesTo(kSug);
  EXPECT_EQ(sugs[0]["prompt"].AsString(), "he");
  // The session member has to be present as a string even before there is a session, not left out
  // or null.
  EXPECT_TRUE(sugs[0]["session_id"].IsString());
  EXPECT_EQ(sugs[0]["session_id"].AsString(), "");
}

TEST_F(RecommendServiceTest, HotWordsRotateThroughTheCache) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  Reply(kHot, Envelope(Words(5)));
  struct Step {
    int count;
    std::string words;
  };
  // The first answer comes from the server, the rest from the cache.
  const std::vector<Step> steps = {
      {3, " w0 w1 w2"},
      {3, " w3 w4 w0"},
      {3, " w1 w2 w3"},
      {10, " w4 w0 w1 w2 w3"},
      {10, " w4 w0 w1 w2 w3"},
      {0, ""},
      {-1, ""},
      {1, " w4"},
  };
  // Five words are cached. Calls for 3, 3 and 3 leave the next word at w3, w1 and w4. A call for
  // 10 is cut to the five there are, and a full circle ends where it began, so both give the same
  // list. 0 and -1 succeed with nothing and do not move the index, which is why the last step
  // still gets w4.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.count);
    FetchHot(step.count, "hot");
    EXPECT_EQ(Await(1), Strings{"hot 1 0" + step.words});
  }
  EXPECT_EQ(BodiesTo(kHot).size(), 1u);
}

TEST_F(RecommendServiceTest, HotWordRepliesAndTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kHotWordQueryDurationKey, 0}}));
  struct Case {
    std::string reply;
    std::string event;
  };
  // Code -1 stands for an HTTP failure and comes with the network message, a refusal passes on the
  // server's own code and text, and -2 means a good reply without a usable word. Business code 200
  // counts as success like 0. Bad entries are dropped one by one: the mixed array still yields
  // "w".
  const std::vector<Case> cases = {
      {Envelope(Words(2), 0, 503), "hot 0 -1 网络异常，操作失败"},
      {Envelope(Words(2), 5), "hot 0 5 srv"},
      {Envelope(Words(2), 200), "hot 1 0 w0 w1"},
      {Envelope(R"([{"id": "a", "text": "w"}, 3, {"id": "", "text": "x"}])"),
       "hot 1 0 w"},
      {Envelope(R"([{"id": "", "text": "x"}])"), "hot 0 -2"},
      {Envelope(R"({"id": "a"})"), "hot 0 -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Reply(kHot, c.reply);
    // Asks for more words than any reply holds, so the event lists all that were kept.
    FetchHot(5, "hot");
    EXPECT_EQ(Await(1), Strings{c.event});
  }
  // With a duration of 0 every call asked the server.
  EXPECT_EQ(BodiesTo(kHot).size(), cases.size());
}

TEST_F(RecommendServiceTest, OneHotWordRequestAtATime) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kHotWordQueryDurationKey, 0}}));
  Reply(kHot, Envelope(Words(2), 0, 200, 1500));
  FetchHot(2, "first");
  // The second call has to meet a request that is really running, so the test goes on once the
  // peer has seen the first.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return BodiesTo(kHot).size() == 1; }, 20000));
  FetchHot(2, "second");
  // Taken without a wait: the refusal with -3 comes within the call itself.
  EXPECT_EQ(events_.Take(), Strings{"second 0 -3"});
  // Cancelling also ends the querying state; otherwise the third call would be refused like the
  // second.
  OnMain([] { Service()->CancelFetchRecommendHotWords(); });
  // As slow as the first and asked after it reached the server: the
  // withdrawn reply, were it heard, would come before this one.
  Reply(kHot, Envelope(Words(3), 0, 200, 1500));
  FetchHot(3, "third");
  EXPECT_EQ(Await(1), Strings{"third 1 0 w0 w1 w2"});
  // Two bodies, from the first and the third call: the refused one never reached the server.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return BodiesTo(kHot).size() == 2; }, 20000));
  OnMain([] {});
  EXPECT_EQ(events_.Take(), Strings{});
}

TEST_F(RecommendServiceTest, SignOutEmptiesHotWordsSuggestionsAndThrottle) {
  // The hint interval is far longer than the test runs, so a hint request that does go out after
  // the sign-out shows that the throttle was reset and had not just run out.
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptSugQueryDurationKey, 0},
                                     {kPromptHintQueryDurationKey, 600000}}));
  Reply(kHot, Envelope(Words(2)));
  Reply(kSug, Envelope(Sugs("s1", "abcd")));
  Reply(kHint, Envelope(kHints));
  FetchHot(1, "hot");
  FetchSugs("abc", "sug");
  FetchHints("hint");
  EXPECT_EQ(Await(3).size(), 3u);
  // Still the first account: cache, session and throttle hold.
  FetchSugs("abc", "again");
  FetchHints("again");
  EXPECT_EQ(Await(2), (Strings{"again 1 0 abc abcd", "again 0 -3 0"}));

  Logout();
  Login("u2");
  // The counts below are to cover the second account alone.
  peer_.ClearRequests();
  FetchHot(1, "hot");
  FetchSugs("abc", "sug");
  FetchHints("hint");
  EXPECT_EQ(Await(3).size(), 3u);
  // One request per path: had the words, the suggestion for "abc" or the hint throttle outlived
  // the sign-out, the count for that path would be 0.
  EXPECT_EQ(BodiesTo(kHot).size(), 1u);
  const std::vector<base::json::JsonValue> sugs = BodiesTo(kSug);
  ASSERT_EQ(sugs.size(), 1u);
  EXPECT_EQ(sugs[0]["session_id"].AsString(), "");
  EXPECT_EQ(BodiesTo(kHint).size(), 1u);
}

TEST_F(RecommendServiceTest, SuggestionsAreDebouncedByTheTimer) {
  // The timer falls due when the test moves this clock on; the interval is
  // read from the server clock, which the cases shift past it. That clock
  // runs on in real time too: the interval is long enough that no pause of
  // a loaded machine between two calls reaches it.
  base::threading::test::ManualClock clock;
  constexpr int64_t kIntervalMs = 60000;
  constexpr auto kInterval = std::chrono::milliseconds(kIntervalMs);
  // The server clock is shifted in seconds: 2 * 60000 / 1000 = 120, twice the interval, so
  // whole-second steps cannot fall short of it.
  constexpr int64_t kPastTheIntervalS = 2 * kIntervalMs / 1000;
  // Hot words go to the server every time: they make the sentinel below.
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptSugQueryDurationKey, kIntervalMs},
                                     {kHotWordQueryDurationKey, 0}}));
  Reply(kSug, Envelope(Sugs("s1", "x")));
  Reply(kHot, Envelope(Words(1)));
  // `events` holds what is left after the waits inside `act`, and `sent` the prompts that reached
  // the server, in order.
  struct Case {
    const char* name;
    std::function<void()> act;
    Strings events;
    Strings sent;
  };
  const std::vector<Case> cases = {
      {"a call inside the interval is sent when the timer fires, a later one "
       "re-arms it",
       [&] {
         // Sent directly, as the loop has moved the clock past the interval. Its answer is taken
         // here, and the interval for the next calls now runs.
         FetchSugs("a", "a");
         EXPECT_EQ(Await(1), Strings{"a 1 0 a x"});
         FetchSugs("b", "b");
         // Replaces "b" in the timer. "b" is neither sent nor called back, which the exact lists
         // of events and prompts check.
         FetchSugs("c", "c");
         clock.Advance(kInterval);
       },
       {"c 1 0 c x"},
       {"a", "c"}},
      {"a direct call after the interval stops the timer",
       [&] {
         FetchSugs("d0", "d0");
         EXPECT_EQ(Await(1), Strings{"d0 1 0 d0 x"});
         FetchSugs("d", "d");
         // Moves the server clock but not the manual one: "e" may go out at once while the timer
         // still holds "d". Had "e" not stopped it, "d" would be sent when the manual clock moves
         // on below.
         ShiftServerClock(kPastTheIntervalS);
         FetchSugs("e", "e");
       },
       {"e 1 0 e x"},
       {"d0", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the interval the previous case left open, so the first call of this one is sent
    // directly.
    ShiftServerClock(kPastTheIntervalS);
    peer_.ClearRequests();
    c.act();
    EXPECT_EQ(Await(c.events.size()), c.events);
    // Nothing else comes once the interval has gone by twice: a timer that
    // fired in it would have sent its text before the sentinel, asked
    // afterwards, is answered.
    clock.Advance(2 * kInterval);
    FetchHot(1, "sentinel");
    EXPECT_EQ(Await(1), Strings{"sentinel 1 0 w0"});
    Strings sent;
    for (const base::json::JsonValue& body : BodiesTo(kSug))
      sent.push_back(body["prompt"].AsString());
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(RecommendServiceTest, ATimerFiringWhileTheFirstRunsWithdrawsIt) {
  // The timer's period and the server's delay in the ratio of the first
  // request still running when the second's timer fires.
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptSugQueryDurationKey, 1000}}));
  // "a" goes out at 0 s and its reply is due at 2.5 s. The timer sends "b" at about 1 s, with "a"
  // still open, and the reply to "b" is due at about 3.5 s.
  Reply(kSug, Envelope(Sugs("s1", "x"), 0, 200, 2500));
  FetchSugs("a", "a");
  // On the wire, not only queued, when the timer fires.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return BodiesTo(kSug).size() == 1; }, 20000));
  FetchSugs("b", "b");
  // The first reached the server a second before the second and is as
  // slow: its reply, were it heard, would come first.
  EXPECT_EQ(Await(1), Strings{"b 1 0 b x"});
  OnMain([] {});
  EXPECT_EQ(events_.Take(), Strings{});
}

TEST_F(RecommendServiceTest, SuggestionCacheSessionAndExpiry) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptSugQueryDurationKey, 0}}));
  struct Step {
    const char* name;
    std::string reply;  // empty: no request expected
    std::string prompt;
    // Added before the call, and the shifts add up. "ab" is stored at 0 and "cd" at 100; at the
    // last step the clock stands at 301, so "cd" is 201 s old and stays.
    int64_t shift_seconds;
    std::string event;
    std::string session_sent;
  };
  // Every answer carries the session the service holds once it was handled:
  // the one of the last reply with suggestions (an empty or failed reply
  // keeps it), the cached ones the session they were stored under.
  const std::vector<Step> steps = {
      {"first text, no session yet", Envelope(Sugs("s1", "ab1")), "ab", 0,
       "sug 1 0 ab ab1 @s1", ""},
      {"the same text from the cache", "", "ab", 100, "sug 1 0 ab ab1 @s1", ""},
      {"an empty reply is cached too",
       Envelope(R"({"sessionId": "s9", "sug": [{"sugId": "x", "sug": "y"}]})"),
       "cd", 0, "sug 0 -2 cd @s1", "s1"},
      {"the empty one from the cache", "", "cd", 0, "sug 1 -2 cd @s1", ""},
      {"a failed reply is not cached", Envelope("{}", 0, 500), "ef", 0,
       "sug 0 -1 ef @s1", "s1"},
      {"so it is asked again", Envelope(Sugs("s2", "ef1")), "ef", 0,
       "sug 1 0 ef ef1 @s2", "s1"},
      {"later requests carry the last session", Envelope(Sugs("s3", "gh1")),
       "gh", 0, "sug 1 0 gh gh1 @s3", "s2"},
      {"an entry over the timeout is dropped at the next call",
       Envelope(Sugs("s4", "ab2")), "ab", 201, "sug 1 0 ab ab2 @s4", "s3"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ShiftServerClock(step.shift_seconds);
    peer_.ClearRequests();
    if (!step.reply.empty())
      Reply(kSug, step.reply);
    // Calls the service directly, not through FetchSugs, to get the callback that also prints the
    // session.
    OnMain([&] {
      Service()->FetchRecommendPromptSugs(step.prompt, SessionSugs("sug"));
    });
    EXPECT_EQ(Await(1), Strings{step.event});
    const std::vector<base::json::JsonValue> sent = BodiesTo(kSug);
    // A step answered from the cache sends nothing, so its session_sent is not looked at.
    if (step.reply.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["session_id"].AsString(), step.session_sent);
    }
  }
  // The timeout is 300 s: "ab" was 301 s old; "cd" and "gh" were not.
  EXPECT_GE(log_.Count("remove prompt sugs"), 1u);
  // "gh" was still cached under s3. After clearing it is asked again, and with an empty session.
  OnMain([] { Service()->ClearRecommentPromptSugs(); });
  Reply(kSug, Envelope(Sugs("s5", "gh2")));
  peer_.ClearRequests();
  FetchSugs("gh", "sug");
  EXPECT_EQ(Await(1), Strings{"sug 1 0 gh gh2"});
  ASSERT_EQ(BodiesTo(kSug).size(), 1u);
  EXPECT_EQ(BodiesTo(kSug)[0]["session_id"].AsString(), "");
}

TEST_F(RecommendServiceTest, HintsAreThrottledFromTheLastReplyWithHints) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptHintQueryDurationKey, 600000}}));
  struct Step {
    const char* name;
    std::string reply;  // empty: no request expected
    // Runs before the fetch, to clear the hints or to change the configuration.
    std::function<void()> before;
    std::string event;
  };
  // A refusal with code 9 is reported as -1 here, while hot words would pass the 9 on. The first
  // three replies bring no hints and leave the throttle open, so the fourth goes out; the fifth
  // falls within its interval and gets -3 without a request.
  const std::vector<Step> steps = {
      {"HTTP 503", Envelope(kHints, 0, 503), nullptr, "hint 0 -1 0"},
      {"the server refuses", Envelope(kHints, 9), nullptr, "hint 0 -1 0"},
      {"no hints", Envelope(R"({"hints": []})"), nullptr, "hint 0 -2 0"},
      {"hints, not throttled after replies without", Envelope(kHints), nullptr,
       "hint 1 0 1"},
      {"too soon after hints", "", nullptr, "hint 0 -3 0"},
      {"cleared, it asks at once", Envelope(kHints),
       [] { Service()->ClearRecommentPromptHints(); }, "hint 1 0 1"},
      {"the duration alone is not followed", "",
       [this] {
         adapters_.config->Set(kPromptHintQueryDurationKey,
                               base::variant::Variant(0));
         adapters_.config->Fire(kPromptHintQueryDurationKey,
                                kPromptHintQueryDurationKey);
       },
       "hint 0 -3 0"},
      {"it is re-read with a followed key", Envelope(kHints),
       [this] {
         // The 0 set in the step before is still in the configuration. This notice makes the
         // service read it, and the throttle that refused the last call is gone.
         adapters_.config->Fire(kHotWordQueryDurationKey,
                                kHotWordQueryDurationKey);
       },
       "hint 1 0 1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    peer_.ClearRequests();
    if (!step.reply.empty())
      Reply(kHint, step.reply);
    if (step.before) {
      OnMain(step.before);
      // One more pass over the main thread, so that work `before` posted there is done by the time
      // of the fetch.
      OnMain([] {});
    }
    FetchHints("hint");
    EXPECT_EQ(Await(1), Strings{step.event});
    EXPECT_EQ(BodiesTo(kHint).size(), step.reply.empty() ? 0u : 1u);
  }
}

TEST_F(RecommendServiceTest, ASecondHintRequestWithdrawsTheFirst) {
  // With an interval of 0 the second call is not throttled, so withdrawal is the one thing that
  // can silence the first.
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptHintQueryDurationKey, 0}}));
  Reply(kHint, Envelope(kHints, 0, 200, 1500));
  FetchHints("first");
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return BodiesTo(kHint).size() == 1; }, 20000));
  FetchHints("second");
  // The first reached the server first: its reply would come first.
  EXPECT_EQ(Await(1), Strings{"second 1 0 1"});
  OnMain([] {});
  EXPECT_EQ(events_.Take(), Strings{});
}

TEST_F(RecommendServiceTest, HintFieldsAreReadAsTheyCome) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptHintQueryDurationKey, 0}}));
  Reply(kHint, Envelope(kHints));
  RecommendPromptHintsResult seen;
  OnMain([&] {
    Service()->FetchRecommendPromptHints(
        "c1", "m1", 0, [&](bool, const RecommendPromptHintsResult& r) {
          // Copied before the event is added: the event list's mutex then makes the whole result
          // visible to the test once Await returns.
          seen = r;
          events_.Add("hint");
        });
  });
  Await(1);
  EXPECT_EQ(seen.type, "t");
  EXPECT_EQ(seen.title, "T");
  ASSERT_EQ(seen.prompt_hints.size(), 1u);
  EXPECT_EQ(seen.prompt_hints[0].prompt, "p1");
  EXPECT_EQ(seen.prompt_hints[0].prompt_trace_id, "tr");
  EXPECT_EQ(seen.prompt_hints[0].hint_type, "h");
  // A present string is taken; a number is not.
  EXPECT_EQ(seen.prompt_hints[0].params_attach_prompt, "pa");
  EXPECT_EQ(seen.prompt_hints[0].jump_data, "");
}

TEST_F(RecommendServiceTest, ReleaseLogsCarryNoTypedText) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{kPromptSugQueryDurationKey, 60000}}));
  // Level 6 leaves out the level 7 lines, which hold the request body and the texts of dropped
  // suggestions.
  base::log::SetLogLevel(6);
  Reply(kSug, Envelope(Sugs("s1", "x")));
  FetchSugs("secret-typed-1", "one");
  Await(1);
  FetchSugs("secret-typed-2", "two");
  // 400 s is past both the 60 s interval and the 300 s expiry. "three" is thus sent directly, and
  // the entry for the first secret text is removed, which brings the removal line into the log.
  ShiftServerClock(400);
  FetchSugs("other", "three");
  Await(1);
  ASSERT_TRUE(WaitForLog("Recommend GetPromptSugList count : 1", 2));
  ASSERT_TRUE(WaitForLog("remove prompt sugs"));
  const std::string text = log_.Text();
  // Searched after both waits, so the lines written while sending, parsing and removing are
  // already in the text.
  EXPECT_EQ(text.find("secret-typed"), std::string::npos);
  base::log::SetLogLevel(7);
}

}  // namespace
}  // namespace kevda::test
