/*
 * Runs the location model against a fake service whose answers come from globals, and checks the
 * JSON that reaches the caller. The fixture installs the fake and then makes the model; Ask sends
 * a question on the main looper and waits on the test thread for the outcome. Further tests take
 * away the service, or the model while an answer is pending. The last test covers a second model,
 * which takes direct calls for two methods and leaves an asynchronous callback uncalled.
 */
#include "quenmark/models/lbs/lbs_biz_model.h"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "kevda/services/lbs/lbs_biz_service.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/quorvin/quorvin_biz_model.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

// What the fake location service answers, later on the main looper.
int32_t g_access = 0;
double g_lat = 0;
double g_lng = 0;
// Reset by the fixture for each test, unlike the three values above, which a test has to set
// itself if it depends on them.
int g_calls = 0;

class FakeLbsService : public kevda::LbsBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void GetLocation(std::function<void(double, double)> callback) override {
    ++g_calls;
    // Posting makes the answer arrive after GetLocation has returned. The position is copied at
    // the time of the question, so changing g_lat afterwards does not alter an answer already
    // under way.
    base::threading::LooperThread::MainLooper()->PostTask(
        FROM_HERE,
        [callback, lat = g_lat, lng = g_lng] { callback(lat, lng); });
  }
  void QueryLocationAccess(std::function<void(int32_t)> callback) override {
    ++g_calls;
    base::threading::LooperThread::MainLooper()->PostTask(
        FROM_HERE, [callback, status = g_access] { callback(status); });
  }
};

class LbsBizModelTest : public ::testing::Test {
 protected:
  LbsBizModelTest() : service_(23, [] { kevda::RegisterLbsServices(); }) {
    g_calls = 0;
    // The fake goes in before the model is made, so the model finds it from the start.
    service_.Use<kevda::LbsBizService, FakeLbsService>();
    model_ = env_.Make<LbsBizModel>("kLbs");
  }

  // The answer's JSON, "released" when the callback was destroyed uncalled
  // or "refused" when the call was.
  std::string Ask(kevda::BaseModel& model, int method, const char* args = "") {
    // Shared because a callback may still arrive after Ask has given up waiting and returned.
    auto answer = std::make_shared<std::promise<std::string>>();
    // Lives in the callback's capture, so its destructor runs when the last copy of the callback
    // goes. The called flag keeps it from setting a promise that already has a value, which would
    // throw inside a destructor.
    struct Guard {
      std::shared_ptr<std::promise<std::string>> answer;
      bool called = false;
      ~Guard() {
        if (!called)
          answer->set_value("released");
      }
    };
    auto guard = std::make_shared<Guard>();
    guard->answer = answer;
    // Empty args are sent as a default-constructed Variant and are not parsed as JSON.
    Variant parsed = *args ? base::json::JsonStrToVariant(args) : Variant();
    bool accepted = CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model.AsyncCall(
              method, &parsed,
              [guard](Variant&& value) {
                guard->called = true;
                guard->answer->set_value(base::json::VariantToJsonStr(value));
              },
              nullptr);
        },
        false);
    // Ask has to let go of its own reference before waiting. Otherwise the guard could not be
    // destroyed, and a dropped callback would show up as "no answer" after ten seconds instead of
    // "released".
    guard.reset();
    // Tested before the future, since a refused call may also have dropped its callback and set
    // "released".
    if (!accepted)
      return "refused";
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return "no answer";
    return future.get();
  }

  // Members are destroyed in reverse order: the fixture's model reference goes first, then the
  // service, then the environment.
  Env env_;
  test::ScopedServiceForTest service_;
  std::shared_ptr<LbsBizModel> model_;
};

TEST_F(LbsBizModelTest, AnswersOfTheLocationService) {
  // Method 1 reads only the access column and method 2 only lat and lng; the remaining columns are
  // filler.
  const struct {
    int method;
    int32_t access;
    double lat;
    double lng;
    const char* expected;
  } cases[] = {
      {1, 1, 0, 0, R"({"access_status":1})"},
      {1, 2, 0, 0, R"({"access_status":2})"},
      {2, 0, 39.5, 116.25, R"({"lat":39.5,"lng":116.25})"},
      // No fix within the service's time-out.
      {2, 0, 0, 0, R"({"lat":0.0,"lng":0.0})"},
  };
  for (const auto& c : cases) {
    g_access = c.access;
    g_lat = c.lat;
    g_lng = c.lng;
    EXPECT_EQ(Ask(*model_, c.method, R"({"ignored":1})"), c.expected);
  }
  EXPECT_EQ(Ask(*model_, 3), "refused");
  EXPECT_FALSE(Env::Call(*model_, 1, ""));
  EXPECT_EQ(env_.log().Count("direct call is not supported, async please"), 1u);
}

// The caller always hears: what the service answers when it knows nothing.
TEST_F(LbsBizModelTest, WithoutTheServiceEachMethodAnswersThatNothingIsKnown) {
  // The fixture's model was made while the fake was there, so a new one is made after the removal.
  // With g_calls still 0, the answers cannot have come from the fake, and the two log lines match
  // the two questions.
  service_.Remove();
  auto model = env_.Make<LbsBizModel>("kLbs");
  EXPECT_EQ(Ask(*model, 1), R"({"access_status":0})");
  EXPECT_EQ(Ask(*model, 2), R"({"lat":0.0,"lng":0.0})");
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(env_.log().Count("location service not found"), 2u);
}

// A fix that arrives after the model is gone still reaches the caller, as
// the answer that tells nothing.
TEST_F(LbsBizModelTest, AnAnswerAfterTheModelIsGoneTellsNothing) {
  // Non-zero on purpose: if the fix were delivered after all, lat would read 39.5 and not the
  // expected 0.0.
  g_lat = 39.5;
  std::promise<std::string> answer;
  // Question and reset share one main-looper task. The fake's answer is posted to the same looper
  // and cannot run until this task ends, so the model is gone by then.
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    model_->AsyncCall(
        2, nullptr,
        [&](Variant&& value) {
          answer.set_value(base::json::VariantToJsonStr(value));
        },
        nullptr);
    model_.reset();
  });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(future.get(), R"({"lat":0.0,"lng":0.0})");
}

TEST(QuorvinBizModelTest, AnswersOnlyMethodsOneAndTwo) {
  Env env;
  auto model = env.Make<QuorvinBizModel>("kQuorvin");
  Variant result;
  for (int method : {1, 2})
    EXPECT_TRUE(Env::Call(*model, method, R"({"any":1})", &result));
  EXPECT_TRUE(result.IsNull());
  // The numbers just outside the accepted range, 0 below and 3 above.
  for (int method : {0, 3})
    EXPECT_FALSE(Env::Call(*model, method, ""));
  // No asynchronous method: taken, and the callback let go uncalled (the
  // shell answers a page whose callback is let go).
  bool called = false;
  EXPECT_TRUE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model->AsyncCall(
            9, nullptr, [&](Variant&&) { called = true; }, nullptr);
      },
      false));
  // Lets tasks already posted to the main looper run first, so a callback that was merely delayed
  // would be noticed.
  Env::RunMainLooper();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tv
