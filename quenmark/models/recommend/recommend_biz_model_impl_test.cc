#include "quenmark/models/recommend/recommend_biz_model_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_input_models_fixture_for_test.h"

namespace tv::Recommend {
namespace {

using Chat::test::OnMainLooper;
using Chat::test::Record;
using Stub = RecommendBizModelStub;

constexpr char kHot[] = "api/inputguide/hotRecommend";
constexpr char kSug[] = "api/user/agent/conversation/promptSug";
constexpr char kHint[] = "api/user/agent/conversation/hintV2";

class RecommendModelTest : public Chat::test::ChatInputModelsTest {
 protected:
  RecommendBizModelProxy Model() { return Client<RecommendBizModelProxy>(); }

  size_t RequestsTo(const std::string& path) { return BodiesTo(path).size(); }

  Record record_;
};

TEST_F(RecommendModelTest, HintsWithoutAMessageIdAreRefusedUnasked) {
  RecommendBizModelProxy model = Model();
  OnMainLooper([&] {
    Stub::GetRecommendPromptHintsArgs args;
    args.conversation_id = "c1";
    auto job = model.GetRecommendPromptHints(*scope_, args);
    ASSERT_TRUE(job);
    job->OnResult([&](const Stub::GetRecommendPromptHintsResult& r) {
      record_.Add(std::to_string(r.success) + " " + std::to_string(r.code) +
                  " " + r.msg);
    });
  });
  EXPECT_EQ(record_.Take(), std::vector<std::string>{"0 -2 param error"});
  EXPECT_EQ(RequestsTo(kHint), 0u);
}

TEST_F(RecommendModelTest, CancelledHotWordCallIsNeverAnswered) {
  Reply(kHot, Chat::test::Envelope(R"([{"id": "1", "text": "sun"}])", 400));
  RecommendBizModelProxy model = Model();
  std::shared_ptr<
      kevda::AsyncJob<Stub::GetRecommendHotWordsResult, kevda::GenericError>>
      job;
  OnMainLooper([&] {
    Stub::GetRecommendHotWordsArgs args;
    args.count = 4;
    job = model.GetRecommendHotWords(*scope_, args);
    ASSERT_TRUE(job);
    job->OnResult([&](const auto&) { record_.Add("answered"); });
  });
  base::threading::test::WaitUntil([&] { return RequestsTo(kHot) == 1; },
                                   20000);
  OnMainLooper([&] { job->Cancel(); });
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return LogCount("recommend_biz_model_impl",
                        "get hot words cancelled") == 1;
      },
      20000));
  OnMainLooper([] {});
  EXPECT_TRUE(record_.Take().empty());
}

TEST_F(RecommendModelTest, AnswersCarryTheServiceOutcome) {
  Reply(kHot,
        Chat::test::Envelope(
            R"([{"id": "1", "text": "sun"}, {"id": "2", "text": "rain"}])"));
  Reply(kSug, R"({"status": 500, "body": {}})");
  RecommendBizModelProxy model = Model();
  OnMainLooper([&] {
    Stub::GetRecommendHotWordsArgs hot;
    hot.count = 4;
    model.GetRecommendHotWords(*scope_, hot)
        ->OnResult([&](const Stub::GetRecommendHotWordsResult& r) {
          std::string line = "hot " + std::to_string(r.success);
          for (const HotWord& w : r.hot_words)
            line += " " + w.id + "=" + w.text;
          record_.Add(line);
        });
    Stub::GetRecommendPromptSugsArgs sug;
    sug.prompt = "wea";
    model.GetRecommendPromptSugs(*scope_, sug)
        ->OnResult([&](const Stub::GetRecommendPromptSugsResult& r) {
          record_.Add("sug " + std::to_string(r.success) + " " +
                      std::to_string(r.code) + " " +
                      std::to_string(r.prompt_sugs.size()));
        });
  });
  std::vector<std::string> lines = record_.Wait(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"hot 1 1=sun 2=rain", "sug 0 -1 0"}));
}

// The page ties later suggestions to the server's session: an answer
// carries it, a failed one the session still held.
TEST_F(RecommendModelTest, SuggestionAnswersCarryTheSession) {
  RecommendBizModelProxy model = Model();
  auto ask = [&](const std::string& prompt) {
    OnMainLooper([&] {
      Stub::GetRecommendPromptSugsArgs args;
      args.prompt = prompt;
      model.GetRecommendPromptSugs(*scope_, args)
          ->OnResult([&](const Stub::GetRecommendPromptSugsResult& r) {
            std::string line = std::to_string(r.success) + " " +
                               std::to_string(r.code) + " @" + r.session_id;
            for (const PromptSug& s : r.prompt_sugs)
              line += " " + s.sug_id + "=" + s.sug + "/" + s.display;
            record_.Add(line);
          });
    });
    record_.Wait(1);
    return record_.Take();
  };
  Reply(kSug, Chat::test::Envelope(
                  R"({"sessionId": "s7", "sug": [{"sugId": "1", "sug": "sun",)"
                  R"( "display": "Sun"}]})"));
  EXPECT_EQ(ask("su"), std::vector<std::string>{"1 0 @s7 1=sun/Sun"});
  Reply(kSug, R"({"status": 500, "body": {}})");
  EXPECT_EQ(ask("sun"), std::vector<std::string>{"0 -1 @s7"});
}

// Without the service (no runtime at all) every asynchronous call answers
// at once: a caller must not wait for an answer that never comes.
TEST(RecommendModelWithoutServiceTest, AsynchronousCallsAnswerAtOnce) {
  auto model = std::make_shared<RecommendBizModelImpl>();
  model->SetType("kRecommend");
  std::vector<std::string> answers;
  auto line = [&](const auto& r) {
    answers.push_back(std::to_string(r.success) + " " + std::to_string(r.code) +
                      " " + r.msg);
  };
  kevda::AsyncScope scope;
  RecommendBizModelProxy proxy(model.get());
  proxy.GetRecommendHotWords(scope, {})->OnResult(line);
  proxy.GetRecommendPromptSugs(scope, {})->OnResult(line);
  Stub::GetRecommendPromptHintsArgs hints;
  hints.conversation_id = "c";
  hints.msg_id = "m";
  proxy.GetRecommendPromptHints(scope, hints)->OnResult(line);
  const std::string missing = "0 -1 recommend service not found";
  EXPECT_EQ(answers, (std::vector<std::string>{missing, missing, missing}));
  EXPECT_FALSE(proxy.ClearRecommendPromptSugs({})->success);
  EXPECT_FALSE(proxy.CancelGetRecommendHotWords({})->success);
}

}  // namespace
}  // namespace tv::Recommend
