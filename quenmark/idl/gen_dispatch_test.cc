// The dispatch written from the generator's test table
// (tools/gen_models/testdata/dispatch), driven through a model of the
// test's own: argument rules, a missing service, one answer per
// asynchronous call and the looper check.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/biz_models/probe_biz_model_base.h"

// The model of the generator's dispatch test table
// (tools/gen_models/testdata/dispatch): each handler records what reached
// it and answers as the case asks.
namespace gen_test {

ProbeService* g_probe_service = nullptr;
ProbeService* QueryProbeService() {
  return g_probe_service;
}

}  // namespace gen_test

namespace tv {

class ProbeBizModel : public biz_dispatch::ProbeBase {
 public:
  // What the next asynchronous handler does with its reply.
  enum class Then { kAnswer, kAnswerTwice, kDrop, kKeep };
  Then then = Then::kAnswer;
  std::vector<std::string> handled;
  SetArgs set;
  bool ping_had_service = false;
  AsyncReply::Callback kept;

  using BaseModel::AsyncCall;
  void Changed(const Variant& payload) { FireChanged(payload); }

 protected:
  bool OnSet(Service*, const SetArgs& args, Variant*) override {
    handled.push_back("Set");
    set = args;
    return true;
  }
  bool OnLabel(Service*, const LabelArgs& args, Variant* result) override {
    handled.push_back("Label " + args.value);
    if (result)
      *result = Variant(args.value);
    return true;
  }
  bool OnPing(Service* service, Variant*) override {
    handled.push_back("Ping");
    ping_had_service = service != nullptr;
    return true;
  }
  // Called from any thread: touches nothing of the model.
  bool OnPeek(Variant* result) override {
    if (result)
      *result = Variant("peeked");
    return true;
  }
  bool OnFetch(Service*, FetchArgs args, AsyncReply reply, Token) override {
    handled.push_back("Fetch " + std::to_string(args.id));
    Finish(std::move(reply));
    return true;
  }
  bool OnCreate(Service*, AsyncReply reply, Token) override {
    handled.push_back("Create");
    Finish(std::move(reply));
    return true;
  }
  bool OnWatch(Service*, AsyncReply reply, Token) override {
    handled.push_back("Watch");
    kept = reply.TakeCallback();
    return true;
  }
  bool OnUpload(Service*, Token) override {
    handled.push_back("Upload");
    return true;
  }

 private:
  void Finish(AsyncReply reply) {
    switch (then) {
      case Then::kAnswerTwice:
        reply.Answer(Variant("first"));
        reply.Answer(Variant("second"));
        break;
      case Then::kAnswer:
        reply.Answer(Variant("answer"));
        break;
      case Then::kDrop:
        break;
      case Then::kKeep: {
        // Handed on to a copyable completion that is dropped uncalled.
        std::function<void()> completion = [shared = std::move(reply).Share()] {
          shared.Answer(Variant("late"));
        };
        completion = nullptr;
        break;
      }
    }
  }
};

namespace {

using kevda::Variant;

Variant Json(const char* text) {
  return base::json::JsonStrToVariant(text);
}

class GenDispatchTest : public ::testing::Test {
 protected:
  GenDispatchTest() {
    gen_test::g_probe_service = &service_;
    model_->SetType("kProbe");
    model_->Init();
  }
  ~GenDispatchTest() override {
    model_->UnInit();
    gen_test::g_probe_service = nullptr;
  }

  bool Sync(int method, const char* args, Variant* result = nullptr) {
    const Variant value = Json(args);
    return model_->Call(method, &value, result);
  }
  // The replies of one asynchronous call, and what the call returned.
  std::vector<std::string> Async(
      int method,
      const char* args,
      bool* taken = nullptr,
      std::shared_ptr<base::CancellationToken> token = nullptr) {
    const Variant value = Json(args);
    std::vector<std::string> replies;
    const bool result = model_->AsyncCall(
        method, &value,
        [&replies](Variant&& reply) { replies.push_back(reply.ToString()); },
        std::move(token));
    if (taken)
      *taken = result;
    return replies;
  }

  kevda::test::LogCaptureForTest log_;
  gen_test::ProbeService service_;
  std::shared_ptr<ProbeBizModel> model_ = std::make_shared<ProbeBizModel>();
};

// Every argument is read by one rule into the handler's typed arguments; a
// missing, mistyped or out-of-range one never reaches the handler and is
// logged with the table's text.
TEST_F(GenDispatchTest, ArgumentsAreReadByTheTablesRule) {
  const struct {
    const char* args;
    const char* error;  // null: handled
  } cases[] = {
      {R"({"count": 3, "name": "n"})", nullptr},
      {R"({"count": 10, "name": "n", "big": 18446744073709551615,
           "ratio": 2, "on": false, "tags": ["a"], "extra": {}})",
       nullptr},
      {R"({"name": "n"})", "set failed: "},
      {R"({"count": null, "name": "n"})", "set failed: "},
      {R"({"count": "3", "name": "n"})", "set failed: "},
      {R"({"count": 0, "name": "n"})", "set failed: "},
      {R"({"count": 11, "name": "n"})", "set failed: "},
      {R"({"count": 3})", "bad name: "},
      {R"({"count": 3, "name": ""})", "bad name: "},
      {R"({"count": 3, "name": 5})", "bad name: "},
      {R"({"count": 3, "name": "n", "big": -1})", "set failed: "},
      {R"({"count": 3, "name": "n", "bits": "1"})", "set failed: "},
      {R"({"count": 3, "name": "n", "bits": 1.5})", "set failed: "},
      {R"({"count": 3, "name": "n", "ratio": "x"})", "set failed: "},
      {R"({"count": 3, "name": "n", "on": 1})", "set failed: "},
      {R"({"count": 3, "name": "n", "tags": ["a", 1]})", "set failed: "},
      {R"({"count": 3, "name": "n", "extra": []})", "set failed: "},
      {R"(["count", 3])", "set failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    model_->handled.clear();
    const size_t logged = c.error ? log_.Count(c.error) : 0;
    EXPECT_EQ(Sync(1, c.args), c.error == nullptr);
    EXPECT_EQ(model_->handled.size(), c.error ? 0u : 1u);
    if (c.error) {
      EXPECT_EQ(log_.Count(c.error), logged + 1);
    }
  }
  // The defaults, and the values of the second case.
  Sync(1, R"({"count": 3, "name": "n"})");
  EXPECT_EQ(model_->set.big, 7u);
  EXPECT_EQ(model_->set.ratio, 0.5);
  EXPECT_TRUE(model_->set.on);
  EXPECT_TRUE(model_->set.tags.empty());
  Sync(1, R"({"count": 10, "name": "m", "big": 18446744073709551615,
              "ratio": 2, "on": false, "tags": ["a"], "extra": {"k": 1}})");
  EXPECT_EQ(model_->set.count, 10);
  EXPECT_EQ(model_->set.name, "m");
  EXPECT_EQ(model_->set.big, UINT64_MAX);
  EXPECT_EQ(model_->set.ratio, 2.0);
  EXPECT_FALSE(model_->set.on);
  EXPECT_EQ(model_->set.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(model_->set.extra.GetInt32("k"), 1);
  // A 64-bit pattern: signed as it is, unsigned as the same bits, 0 unsent.
  EXPECT_EQ(model_->set.bits, 0);
  const struct {
    const char* value;
    int64_t bits;
  } patterns[] = {{"-5", -5},
                  {"9223372036854775807", INT64_MAX},
                  {"-9223372036854775808", INT64_MIN},
                  {"18446744073709551615", -1}};
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.value);
    const std::string args =
        std::string(R"({"count": 3, "name": "n", "bits": )") + p.value + "}";
    ASSERT_TRUE(Sync(1, args.c_str()));
    EXPECT_EQ(model_->set.bits, p.bits);
  }
  // An argument whose absence leaves something as it was says whether it
  // came; null counts as not given.
  const struct {
    const char* args;
    bool given;
    int32_t limit;
  } presence[] = {
      {R"({"count": 3, "name": "n"})", false, 0},
      {R"({"count": 3, "name": "n", "limit": null})", false, 0},
      {R"({"count": 3, "name": "n", "limit": 0})", true, 0},
      {R"({"count": 3, "name": "n", "limit": 4})", true, 4},
  };
  for (const auto& p : presence) {
    SCOPED_TRACE(p.args);
    ASSERT_TRUE(Sync(1, p.args));
    EXPECT_EQ(model_->set.has_limit, p.given);
    EXPECT_EQ(model_->set.limit, p.limit);
  }
  EXPECT_FALSE(Sync(1, R"({"count": 3, "name": "n", "limit": true})"));

  // A masked value stays out of every argument line of the model, also of
  // a method it was sent to by mistake; the other values are shown.
  EXPECT_FALSE(
      Sync(1, R"({"count": 0, "name": "shown", "pin": "secret-pin-1"})"));
  EXPECT_FALSE(Async(1, R"({"id": "x", "pin": "secret-pin-2"})").empty());
  EXPECT_EQ(log_.Text().find("secret-pin"), std::string::npos) << log_.Text();
  EXPECT_EQ(log_.Count(R"("pin":"***")"), 2u) << log_.Text();
  EXPECT_EQ(log_.Count(R"("name":"shown")"), 1u) << log_.Text();

  // The whole argument as one value.
  Variant label;
  EXPECT_TRUE(Sync(2, R"("shown")", &label));
  EXPECT_EQ(label.AsStr(), "shown");
  EXPECT_FALSE(Sync(2, "5"));
  EXPECT_FALSE(Sync(2, R"({"value": "x"})"));

  // Unknown numbers answer false and reach no handler.
  model_->handled.clear();
  EXPECT_FALSE(Sync(9, "{}"));
  bool taken = true;
  EXPECT_TRUE(Async(9, "{}", &taken).empty());
  EXPECT_FALSE(taken);
  EXPECT_TRUE(model_->handled.empty());
}

// Without the service every method is answered by the dispatch, the handler
// is not reached, and an asynchronous caller hears the failure exactly once
// in the model's own reply shape; a method that works without the service
// is handed a null one.
TEST_F(GenDispatchTest, AMissingServiceIsAnsweredForEveryMethod) {
  gen_test::g_probe_service = nullptr;
  EXPECT_FALSE(Sync(1, R"({"count": 3, "name": "n"})"));
  EXPECT_FALSE(Sync(2, R"("x")"));
  EXPECT_TRUE(Sync(3, "{}"));
  EXPECT_FALSE(model_->ping_had_service);
  EXPECT_EQ(model_->handled, std::vector<std::string>{"Ping"});

  const struct {
    int method;
    const char* args;
    const char* reply;  // null: no answer, events only
  } cases[] = {
      {1, R"({"id": 4})",
       R"({"suc":false,"data":null,"code":-1,"msg":"probe service not found"})"},
      {2, "{}",
       R"({"success":false,"id":"","biz_code":-1,)"
       R"("msg":"probe service not found"})"},
      {3, "{}",
       R"({"suc":false,"data":null,"code":-1,"msg":"probe service not found"})"},
      {4, "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    bool taken = false;
    const std::vector<std::string> replies = Async(c.method, c.args, &taken);
    EXPECT_TRUE(taken);
    if (c.reply)
      EXPECT_EQ(replies, std::vector<std::string>{c.reply});
    else
      EXPECT_TRUE(replies.empty());
  }
  EXPECT_EQ(model_->handled.size(), 1u);
  EXPECT_GE(log_.Count("probe service not found"), 6u);
}

// An asynchronous caller hears exactly one answer: the handler's first, or
// the failure when the handler lets its reply go unanswered (also through a
// completion dropped uncalled), or nothing once its token is cancelled. A
// bad argument answers the failure and the call is not taken.
TEST_F(GenDispatchTest, AnAsyncCallerHearsExactlyOnce) {
  const std::string failure = R"({"suc":false,"data":null,"code":-1,"msg":""})";
  const std::string create_failure =
      R"({"success":false,"id":"","biz_code":0,"msg":""})";
  using Then = ProbeBizModel::Then;
  const struct {
    int method;
    Then then;
    bool cancelled;
    std::vector<std::string> replies;
  } cases[] = {
      {1, Then::kAnswer, false, {R"("answer")"}},
      {1, Then::kAnswerTwice, false, {R"("first")"}},
      {1, Then::kDrop, false, {failure}},
      {1, Then::kKeep, false, {failure}},
      {2, Then::kDrop, false, {create_failure}},
      {1, Then::kDrop, true, {}},
      {1, Then::kAnswer, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.method << " " << static_cast<int>(c.then) << " "
                 << c.cancelled);
    model_->then = c.then;
    std::shared_ptr<base::CancellationToken> token;
    if (c.cancelled) {
      token = base::CancellationToken::Create();
      token->Cancel();
    }
    bool taken = false;
    EXPECT_EQ(Async(c.method, R"({"id": 4})", &taken, token), c.replies);
    EXPECT_TRUE(taken);
  }

  bool taken = true;
  EXPECT_EQ(Async(1, R"({"id": "4"})", &taken),
            std::vector<std::string>{failure});
  EXPECT_FALSE(taken);
  EXPECT_EQ(log_.Count("invalid params: "), 1u);

  // A binding keeps its callback and answers each change; an events-only
  // method never calls it.
  EXPECT_TRUE(Async(3, "{}").empty());
  ASSERT_TRUE(model_->kept);
  int events = 0;
  model_->Subscribe(3, 1, [&events](const Variant*) { ++events; });
  model_->Changed(Variant(1));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(Async(4, "{}", &taken).empty());
  EXPECT_TRUE(taken);
}

// Only a method the table marks for any thread is let past the looper check:
// from a thread that is not the main looper's, it answers, and any other
// method ends the process naming the model.
TEST(GenDispatchDeathTest, OnlyAMethodForAnyThreadSkipsTheLooperCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto model = std::make_shared<ProbeBizModel>();
  model->SetType("kProbe");
  // The main looper runs on a thread of its own; this one is the test's.
  base::threading::test::LooperEnvironment loopers;
  Variant result;
  EXPECT_TRUE(model->Call(4, nullptr, &result));
  EXPECT_EQ(result.AsStr(), "peeked");
  EXPECT_DEATH(model->Call(3, nullptr, nullptr),
               "ProbeBizModel::OnCall called on thread .* off its looper");
}

}  // namespace
}  // namespace tv
