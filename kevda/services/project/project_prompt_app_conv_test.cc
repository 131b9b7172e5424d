// Prompts, templates, applications and the conversation operations of the
// project service on the real runtime, answered by the API peer.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/services/project/project_cache_peer_for_test.h"
#include "kevda/services/project/project_service_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda {
namespace project_prompt_app_conv_test {
namespace {

using base::variant::Variant;
using project::CommonProjectResult;
using S = project::ProjectBizServiceImpl;

constexpr char kAppsPath[] = "api/v1/application/list";
constexpr char kTemplatesPath[] =
    "api/v5/projectLogic/prompt/get-prompt-templates";
constexpr char kSetPromptPath[] =
    "api/v5/projectLogic/prompt/set-project-prompt";
constexpr char kGetPromptPath[] =
    "api/v5/projectLogic/prompt/get-project-prompt";
constexpr char kMovePath[] = "api/user/agent/conversation/move";
constexpr char kCopyPath[] = "api/user/agent/conversation/v2/copy";
constexpr char kBatchPath[] = "api/user/agent/conversation/batchMove";
// Written as the answer of a project request is read, before its caller
// hears of it.
constexpr char kAnswerParsed[] = "Project Cgi common parse response";

// Wraps a payload in the success envelope that the scripted answers share. The argument is pasted
// in as raw JSON, so it has to be valid JSON itself: Envelope("[1]") puts an array under "data",
// while a plain word would break the whole answer.
std::string Envelope(const std::string& data) {
  return R"({"body": {"code": 0, "message": "ok", "data": )" + data + "}}";
}

// Fixture that puts the project cache on a clock the test moves by hand, so cache ages can be
// tested without sleeping, and that turns callback operations into plain return values through
// Run.
class ProjectPromptAppConvTest : public test::ProjectServiceTest {
 protected:
  // The base fixture has to be up before the cache can be reached, and a fatal failure there ends
  // SetUp at once. The clock is installed on the main looper.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::ProjectServiceTest::SetUp());
    OnMain([this] {
      project::ProjectCacheTestPeer::SetClock(Peer().cache(),
                                              [this] { return now_.load(); });
    });
  }

  // Calls `operation` on the main looper; the outcome, waiting for it.
  test::Outcome Run(
      const std::function<void(S*, ProjectBizService::CB&&)>& operation) {
    // The callback only fills this reply, so the test thread can block in Wait until the answer
    // has arrived and then check the outcome itself.
    test::Reply reply;
    OnMain([&] {
      operation(service_, [&reply](bool ok, const CommonProjectResult& r) {
        reply.Set(ok, r);
      });
    });
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning an Outcome cannot do.
    EXPECT_TRUE(reply.Wait());
    return reply.Take();
  }

  // Atomic because the test thread advances it while the cache's clock callback may read it on
  // another thread.
  std::atomic<uint64_t> now_{2'000'000};
};

TEST_F(ProjectPromptAppConvTest, TheApplicationListIsCachedFor180Seconds) {
  const std::string apps =
      Envelope(R"([{"application_id": "x", "name": "X", "darkIcon": "d"},)"
               R"( "not an app", {"application_id": "y"}])");
  // One call per step, run in order against the same cache, so each step builds on what the
  // earlier ones left there.
  struct Step {
    const char* name;
    // Added to the clock before the call. With the list stored at offset 0, the advances 60, 10
    // and 200 give it ages of 60, 70 and 270, and only the last is past 180.
    uint64_t advance;
    std::string reply;
    const char* agent;
    int calls;  // answers the caller gets
    // List requests expected in this step alone. In the refresh step it is 1 although the caller
    // still gets the old x and y; the new z shows up one step later.
    size_t requests;
    bool ok;
    std::vector<std::string> ids;
  } steps[] = {
      {"a failed first answer", 0, R"({"status": 500})", "a", 1, 1, false, {}},
      {"then a request again", 0, apps, "a", 1, 1, true, {"x", "y"}},
      {"within 180 s from the cache", 60, "", "a", 1, 0, true, {"x", "y"}},
      {"another agent gets the cached list",
       10,
       "",
       "b",
       1,
       0,
       true,
       {"x", "y"}},
      {"later, the cache and a refresh",
       200,
       Envelope(R"([{"application_id": "z"}])"),
       "a",
       1,
       1,
       true,
       {"x", "y"}},
      {"the refresh is what the cache holds", 1, "", "a", 1, 0, true, {"z"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now_ += step.advance;
    // Forgetting earlier requests makes the count per step, which is what lets a cached step
    // expect exactly 0.
    peer_.ClearRequests();
    if (!step.reply.empty())
      Script(kAppsPath, step.reply);
    // Taken before the call because the log count keeps growing over the steps; the wait below
    // looks for this step's increase.
    const size_t parsed = log_.Count(kAnswerParsed);
    test::Reply reply;
    OnMain([&] {
      service_->GetApplicationList(
          step.agent, [&reply](bool ok, const CommonProjectResult& r) {
            reply.Set(ok, r);
          });
    });
    ASSERT_TRUE(reply.Wait());
    if (step.requests > 0) {
      // When the cache answers first, the reply may arrive before the refresh request has reached
      // the peer, so the wait for the reply does not cover the request.
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return BodiesTo(kAppsPath).size() == step.requests; }, 20000));
      // The answer of a refresh reaches the cache alone: each answer is
      // read in the turn of the main looper that hands it on.
      ASSERT_TRUE(WaitForLog(kAnswerParsed, parsed + step.requests));
      // An empty turn behind the one that logged the line, so that turn can finish and the next
      // step finds the refreshed cache.
      OnMain([] {});
    }
    // Checked after the refresh has been read, so a second callback caused by the refresh would be
    // counted here too.
    EXPECT_EQ(reply.Calls(), step.calls);
    EXPECT_EQ(BodiesTo(kAppsPath).size(), step.requests);
    const test::Outcome outcome = reply.Take();
    EXPECT_EQ(outcome.ok, step.ok);
    std::vector<std::string> ids;
    // A failed answer need not carry an array; ids then stays empty, which is what the first step
    // expects.
    if (outcome.data.IsArray()) {
      for (const Variant& app : outcome.data.AsArray())
        ids.push_back(app.GetString("application_id"));
    }
    EXPECT_EQ(ids, step.ids);
  }
}

TEST_F(ProjectPromptAppConvTest, PromptAndTemplateRequestsAndAnswers) {
  // Three entries of which one is a bare string, and a first template with a wrongly typed
  // question and URL, to show that bad parts are dropped without failing the whole list.
  Script(
      kTemplatesPath,
      Envelope(R"({"template_list": [{"prompt_key": "Reviewer", )"
               R"("questions": ["a", {"q": 1}, "b"], "example_url": 5, )"
               R"("template_type": 3}, "skipped", {"prompt_key": "Two"}]})"));
  // The recommend flag is not checked as such in the request; it selects the scene number, 1 when
  // set and 2 when not.
  struct Case {
    bool recommend;
    int64_t scene;
  } cases[] = {{true, 1}, {false, 2}};
  for (const Case& c : cases) {
    peer_.ClearRequests();
    ProjectBizService::GetTemplateListParams params;
    params.project_id = "p";
    params.recommend = c.recommend;
    const test::Outcome outcome = Run([&](S* s, auto&& cb) {
      s->GetProjectPromptTemplateList(params, std::move(cb));
    });
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(BodiesTo(kTemplatesPath).at(0)["scene"].AsInteger(), c.scene);
    ASSERT_EQ(outcome.data.AsArray().size(), 2u);
    const Variant& first = outcome.data.AsArray()[0];
    // The scripted template has no title of its own: the title is taken from prompt_key.
    EXPECT_EQ(first.GetString("title"), "Reviewer");
    EXPECT_EQ(first.GetInteger("template_type"), 3);
    // The number 5 is not accepted as a URL and reads back as an empty string.
    EXPECT_EQ(first.GetString("example_url"), "");
    // The object between "a" and "b" is left out, so "b" moves up to index 1.
    ASSERT_EQ(first.Get("questions").AsArray().size(), 2u);
    EXPECT_EQ(first.Get("questions").AsArray()[1].AsStr(), "b");
  }

  // A prompt answer without a prompt is a success with empty fields.
  Script(kGetPromptPath, Envelope("{}"));
  test::Outcome prompt =
      Run([](S* s, auto&& cb) { s->GetProjectPrompt("p", std::move(cb)); });
  EXPECT_TRUE(prompt.ok);
  EXPECT_EQ(prompt.data.GetString("content"), "");
  EXPECT_EQ(prompt.data.GetUint64("update_time"), 0u);
  EXPECT_EQ(log_.Count("Project Cgi Prompt GetProjectPrompt prompt not object"),
            1u);

  // The prompt's body, and its text kept out of the level-6 log.
  Script(kSetPromptPath, Envelope("{}"));
  // With default_scene set, the 7 must not appear in the body at all; without it, even a scene of
  // 0 has to be sent explicitly.
  struct PromptCase {
    bool default_scene;
    int64_t scene;
    bool sends_scene;
  } prompts[] = {{true, 7, false}, {false, 0, true}};
  base::log::SetLogLevel(6);
  for (const PromptCase& c : prompts) {
    peer_.ClearRequests();
    ProjectBizService::SetTemplateListParams params;
    params.project_id = "p";
    params.prompt = "SECRET-PROMPT-TEXT";
    params.prompt_title = "SECRET-TITLE";
    params.default_scene = c.default_scene;
    params.scene = c.scene;
    const test::Outcome outcome = Run(
        [&](S* s, auto&& cb) { s->SetProjectPrompt(params, std::move(cb)); });
    EXPECT_TRUE(outcome.ok);
    const base::json::JsonValue body = BodiesTo(kSetPromptPath).at(0);
    EXPECT_EQ(body.Contain("scene"), c.sends_scene);
    // Reads 0 in both cases, once because the key is absent and once because 0 was sent, so only
    // the Contain check above tells them apart.
    EXPECT_EQ(body["scene"].AsInteger(), 0);
    // Compared as a vector, so a missing, extra or reordered key fails.
    EXPECT_EQ(
        KeysOf(body["prompt"]),
        (std::vector<std::string>{"prompt_key", "content", "template_type",
                                  "template_id", "extra_info"}));
    // Shows that the text really went out, which gives the zero log counts below their meaning.
    EXPECT_EQ(body["prompt"]["content"].AsString(), "SECRET-PROMPT-TEXT");
  }
  EXPECT_EQ(log_.Count("SECRET-PROMPT-TEXT"), 0u);
  EXPECT_EQ(log_.Count("SECRET-TITLE"), 0u);
}

TEST_F(ProjectPromptAppConvTest, ConversationOperationsHandOutTheirData) {
  // A single script object answers all three paths. The path constants have no leading slash, so
  // it is added to each key here.
  peer_.Script(std::string("{") + "\"/" + kMovePath + "\": " + Envelope("[1]") +
               ", \"/" + kCopyPath +
               "\": " + Envelope(R"({"cid": "c2", "last_replied_at": 77})") +
               ", \"/" + kBatchPath + "\": " +
               Envelope(R"({"last_cid": "c9", "last_reply_at": 99})") + "}");
  // The answer's data is an array instead of an object: the move still succeeds, cid and time fall
  // back to empty and 0, and project_id is the target passed in.
  test::Outcome moved = Run([](S* s, auto&& cb) {
    s->MoveConversation("a", "c1", "target", std::move(cb));
  });
  EXPECT_TRUE(moved.ok);
  EXPECT_EQ(moved.data.GetString("cid"), "");
  EXPECT_EQ(moved.data.GetUint64("last_replied_at"), 0u);
  EXPECT_EQ(moved.data.GetString("project_id"), "target");

  test::Outcome copied = Run([](S* s, auto&& cb) {
    s->CopyConversation("a", "c1", "other", std::move(cb));
  });
  EXPECT_EQ(copied.data.GetString("cid"), "c2");
  EXPECT_EQ(copied.data.GetUint64("last_replied_at"), 77u);
  // The scripted answer has no project id, so "other" can only come from the call's argument.
  EXPECT_EQ(copied.data.GetString("project_id"), "other");

  test::Outcome batch = Run([](S* s, auto&& cb) {
    s->BatchMoveConversations({}, "", "t", 0, 123, std::move(cb));
  });
  EXPECT_EQ(batch.data.GetString("last_cid"), "c9");
  EXPECT_EQ(batch.data.GetUint64("last_reply_at"), 99u);
  const auto bodies = BodiesTo(kBatchPath);
  ASSERT_EQ(bodies.size(), 1u);
  // An empty list of conversations still has to travel as an empty array, not as a missing key.
  EXPECT_TRUE(bodies[0]["source_cids"].IsArray());
  EXPECT_EQ(bodies[0]["source_cids"].Size(), 0u);
  EXPECT_EQ(bodies[0]["move_timestamp"].AsInteger(), 123);
}

// Needs no fixture or peer: SearchResultData is called directly on a filled-in result.
TEST(ProjectSearchDataTest, HitsCarryTheirLabelsAndSegments) {
  // One instant serves both as the current day and as the hit's last reply time, so the expected
  // label below can be computed from today against today.
  const int64_t now = util::time::GetTimestamp();
  const util::time::TimeStruct today = util::time::MakeTime(now);
  project::SearchConvInProjectResult answer;
  answer.has_next = true;
  answer.trace_id = "t";
  answer.priority = 0.5;
  project::SearchConvItem hit;
  hit.conversation_id = "c";
  hit.agent_id = "a";
  hit.id = "m";
  hit.display_name = "Train to the coast";
  hit.last_replay_time = now;
  hit.title_abstract = {{"Train to the ", false}, {"coast", true}};
  hit.data.speech_index = 4;
  answer.items.push_back(hit);
  const Variant data = project::SearchResultData(answer, today);
  ASSERT_EQ(data.Get("list").AsArray().size(), 1u);
  const Variant& first = data.Get("list").AsArray()[0];
  EXPECT_EQ(first.GetString("cid"), "c");
  EXPECT_EQ(first.GetString("msg_id"), "m");
  EXPECT_EQ(first.GetString("title"), "Train to the coast");
  EXPECT_EQ(first.GetString("last_replied_tag"),
            project::MakeLastRepliedTag(today, today));
  const auto& segments = first.Get("title_abstract").AsArray();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_TRUE(segments[1].GetBoolean("hit"));
  EXPECT_EQ(segments[1].GetString("text"), "coast");
  EXPECT_EQ(first.Get("msg_conv_data").GetInteger("speech_index"), 4);
  EXPECT_TRUE(data.GetBoolean("has_next"));
  EXPECT_EQ(data.GetString("trace_id"), "t");
  EXPECT_DOUBLE_EQ(data.GetDouble("priority"), 0.5);

  // No hits: the list is an empty array beside the other keys.
  const Variant empty =
      project::SearchResultData(project::SearchConvInProjectResult(), today);
  EXPECT_TRUE(empty.Get("list").IsArray());
  EXPECT_TRUE(empty.Get("list").AsArray().empty());
  // This key is present even for a default-constructed result.
  EXPECT_TRUE(empty.Has("more_text"));
}

}  // namespace
}  // namespace project_prompt_app_conv_test
}  // namespace kevda
