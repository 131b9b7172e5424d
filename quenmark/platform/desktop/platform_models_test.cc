#include "quenmark/platform/desktop/platform_models.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
namespace {

using kevda::Variant;

// Method 1 answers {"args": <its arguments>} synchronously and, asynchronously,
// on the model's own looper; method 2 refuses both ways; events are fired by
// the test.
class EchoModel : public kevda::BaseModel {
 public:
  int calls = 0;
  std::thread::id called_on;
  std::shared_ptr<base::threading::Looper> looper;

  bool OnCall(int action, const Variant* args, Variant* result) override {
    ++calls;
    called_on = std::this_thread::get_id();
    if (action != 1)
      return false;
    base::variant::VariantMap answer;
    answer.emplace_back("args", args ? *args : Variant());
    *result = Variant(std::move(answer));
    return true;
  }
  void Fire(unsigned event_id, const Variant* payload) {
    FireEvent(event_id, payload);
  }

 protected:
  bool OnAsyncCall(int action,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override {
    ++calls;
    if (action == 2)
      return false;
    if (action != 1)
      return BaseModel::OnAsyncCall(action, args, std::move(callback), token);
    Variant copy = args ? *args : Variant();
    looper->PostTask(FROM_HERE, [callback = std::move(callback),
                                 copy = std::move(copy)]() mutable {
      callback(std::move(copy));
    });
    return true;
  }
};

class PlatformModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scoped_.bindings().BindBizModel(
        tv::test::StandInBizModel<EchoModel>("kCommon")));
    scoped_.Init("");
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      model_ = dynamic_cast<EchoModel*>(BizModelOf("kCommon"));
      if (model_)
        model_->looper = looper_;
    });
    ASSERT_NE(model_, nullptr);
  }
  void TearDown() override {
    base::threading::test::RunLooperUntilIdle(looper_);
    looper_->Quit();
  }

  // Events fire where the model lives: on the main looper.
  void Fire(unsigned event_id, const Variant* payload) {
    RunOnMainLooperAndWait(FROM_HERE, [&] { model_->Fire(event_id, payload); });
  }

  kevda::test::LogCaptureForTest log_;
  std::shared_ptr<base::threading::Looper> looper_ =
      base::threading::LooperThread::Create("echo-model");
  test::ScopedMainLooper main_;
  test::ScopedTestRuntime scoped_;
  EchoModel* model_ = nullptr;
};

TEST_F(PlatformModelsTest, SynchronousCallsConvertArgumentsAndAnswers) {
  struct Case {
    const char* args;
    bool ok;
    const char* answer;
  };
  const Case cases[] = {
      {nullptr, true, R"({"args":null})"},
      {R"({"window_name":"main"})", true, R"({"args":{"window_name":"main"}})"},
      {"[1,2.5,\"x\"]", true, R"({"args":[1,2.5,"x"]})"},
      {"not json", false, nullptr},
      {"{\"a\":1", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    const char* answer = "untouched";
    const int calls_before = model_->calls;
    EXPECT_EQ(KEVDABizModelCall("kCommon", 1, c.args, &answer), c.ok)
        << (c.args ? c.args : "null");
    if (c.ok) {
      EXPECT_STREQ(answer, c.answer);
    } else {
      EXPECT_STREQ(answer, "untouched");
      EXPECT_EQ(model_->calls, calls_before) << "the model was called";
    }
  }
  // No place for the answer: still a success.
  EXPECT_TRUE(KEVDABizModelCall("kCommon", 1, "{}", nullptr));
  // A refused call leaves the answer pointer alone.
  const char* answer = "untouched";
  EXPECT_FALSE(KEVDABizModelCall("kCommon", 2, nullptr, &answer));
  EXPECT_STREQ(answer, "untouched");
  EXPECT_EQ(log_.Count("invalid model type: "), 0u);
}

TEST_F(PlatformModelsTest, UnknownModelsAreRefusedAndLogged) {
  EXPECT_FALSE(KEVDABizModelCall("kNoSuchModel", 1, nullptr, nullptr));
  EXPECT_FALSE(KEVDABizModelCall(nullptr, 1, nullptr, nullptr));
  EXPECT_FALSE(KEVDABizModelUnSubscribe("kNoSuchModel", 1, 1));
  EXPECT_FALSE(KEVDABizModelUnSubscribeAll("kNoSuchModel", 1));
  EXPECT_EQ(log_.Count("invalid model type: kNoSuchModel"), 3u);

  // Before the runtime has providers, "kCommon" is refused without a line.
  scoped_.UnInit();
  EXPECT_FALSE(KEVDABizModelCall("kCommon", 1, nullptr, nullptr));
  EXPECT_EQ(log_.Count("invalid model type: kCommon"), 0u);
  EXPECT_FALSE(KEVDABizModelCall("kAnalytics", 1, nullptr, nullptr));
  EXPECT_EQ(log_.Count("invalid model type: kAnalytics"), 1u);
}

TEST_F(PlatformModelsTest, AsyncResultArrivesOnceOnTheModelsThread) {
  test::Recorder recorder;
  std::thread::id delivered_on;
  struct Ctx {
    test::Recorder* recorder;
    std::thread::id* thread;
  } ctx{&recorder, &delivered_on};
  auto* descriptor = KEVDACreateArcDescriptor(
      &ctx, [](void* c) { ++static_cast<Ctx*>(c)->recorder->releases; });
  ASSERT_TRUE(KEVDABizModelAsyncCall(
      "kCommon", 1, R"({"k":"v"})",
      [](const char* json, void* c) {
        auto* self = static_cast<Ctx*>(c);
        *self->thread = std::this_thread::get_id();
        test::Recorder::OnText(json, self->recorder);
      },
      descriptor));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(recorder.Texts(), (std::vector<std::string>{R"({"k":"v"})"}));
  EXPECT_EQ(delivered_on, looper_->thread_id());
  EXPECT_EQ(recorder.releases, 1);
}

TEST_F(PlatformModelsTest, RefusedAsyncCallsReleaseBeforeReturning) {
  struct Case {
    const char* name;
    int method;
    const char* args;
  };
  const Case cases[] = {
      {"kNoSuchModel", 1, nullptr},  // unknown model
      {"kCommon", 1, "{oops"},       // arguments that are not JSON
      {"kCommon", 2, nullptr},       // the model refuses
      {"kCommon", 7, nullptr},       // the model takes no such action
      {nullptr, 1, nullptr},         // no name at all
  };
  for (const Case& c : cases) {
    test::Recorder recorder;
    EXPECT_FALSE(KEVDABizModelAsyncCall(c.name, c.method, c.args,
                                        &test::Recorder::OnText,
                                        recorder.Descriptor()))
        << c.method;
    EXPECT_EQ(recorder.releases, 1) << c.method;
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
    EXPECT_TRUE(recorder.Texts().empty()) << c.method;
  }
  // A descriptor without a release function is still freed (the leak checker
  // watches), and no descriptor at all is refused.
  EXPECT_FALSE(
      KEVDABizModelAsyncCall("kNoSuchModel", 1, nullptr, nullptr,
                             KEVDACreateArcDescriptor(nullptr, nullptr)));
  EXPECT_FALSE(KEVDABizModelAsyncCall("kCommon", 1, nullptr,
                                      &test::Recorder::OnText, nullptr));
  // A null callback: accepted, nothing delivered, released after completion.
  test::Recorder silent;
  EXPECT_TRUE(
      KEVDABizModelAsyncCall("kCommon", 1, "1", nullptr, silent.Descriptor()));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(silent.releases, 1);
}

TEST_F(PlatformModelsTest, SubscriptionsDeliverUntilRemoved) {
  test::Recorder first, second, other;
  ASSERT_TRUE(KEVDABizModelSubscribe("kCommon", 1, 42, &test::Recorder::OnText,
                                     first.Descriptor()));
  // The same token on the same event: refused, released at once.
  EXPECT_FALSE(KEVDABizModelSubscribe("kCommon", 1, 42, &test::Recorder::OnText,
                                      second.Descriptor()));
  EXPECT_EQ(second.releases, 1);
  ASSERT_TRUE(KEVDABizModelSubscribe("kCommon", 2, 42, &test::Recorder::OnText,
                                     other.Descriptor()));
  EXPECT_FALSE(KEVDABizModelSubscribe(
      "kNoSuchModel", 1, 42, &test::Recorder::OnText, second.Descriptor()));
  EXPECT_EQ(second.releases, 2);

  Variant payload = base::json::JsonStrToVariant(R"({"n":1})");
  Fire(1, &payload);
  Fire(1, nullptr);
  Fire(2, nullptr);
  EXPECT_EQ(first.Texts(), (std::vector<std::string>{R"({"n":1})", ""}));
  EXPECT_EQ(other.Texts(), (std::vector<std::string>{""}));
  EXPECT_TRUE(second.Texts().empty());

  EXPECT_FALSE(KEVDABizModelUnSubscribe("kCommon", 1, 7));
  EXPECT_TRUE(KEVDABizModelUnSubscribe("kCommon", 1, 42));
  EXPECT_EQ(first.releases, 1);
  EXPECT_FALSE(KEVDABizModelUnSubscribe("kCommon", 1, 42));
  Fire(1, &payload);
  EXPECT_EQ(first.Texts().size(), 2u);
  EXPECT_TRUE(KEVDABizModelUnSubscribeAll("kCommon", 42));
  EXPECT_EQ(other.releases, 1);
}

TEST_F(PlatformModelsTest, UnsubscribeAllRemovesEveryEventOfTheToken) {
  test::Recorder recorder, bystander;
  for (unsigned event : {1u, 2u, 3u}) {
    ASSERT_TRUE(KEVDABizModelSubscribe(
        "kCommon", event, 9, &test::Recorder::OnText, recorder.Descriptor()));
  }
  ASSERT_TRUE(KEVDABizModelSubscribe("kCommon", 1, 10, &test::Recorder::OnText,
                                     bystander.Descriptor()));
  EXPECT_TRUE(KEVDABizModelUnSubscribeAll("kCommon", 9));
  EXPECT_EQ(recorder.releases, 3);
  EXPECT_FALSE(KEVDABizModelUnSubscribeAll("kCommon", 9));
  Fire(1, nullptr);
  EXPECT_TRUE(recorder.Texts().empty());
  EXPECT_EQ(bystander.Texts().size(), 1u);
  // The model's un-initialisation drops the rest, and with them their
  // descriptors.
  scoped_.UnInit();
  EXPECT_EQ(bystander.releases, 1);
}

TEST_F(PlatformModelsTest, CallsRunOnTheMainLooperAndAnswersStayWithTheCaller) {
  const char* answer = nullptr;
  ASSERT_TRUE(KEVDABizModelCall("kCommon", 1, R"({"k":1})", &answer));
  EXPECT_EQ(model_->called_on,
            base::threading::LooperThread::MainLooper()->thread_id());
  // The main looper moves on; the text belongs to this (looper-less) thread
  // until its next call that returns one.
  for (int i = 0; i < 3; ++i) {
    base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [] {});
    ASSERT_TRUE(test::ScopedMainLooper::Drain());
  }
  EXPECT_STREQ(answer, R"({"args":{"k":1}})");
}

// Hosts on several threads call, subscribe and unsubscribe while the model
// fires on the main looper: the model's tables are only ever touched there.
TEST_F(PlatformModelsTest, HostThreadsAndEventsMeetOnlyOnTheMainLooper) {
  constexpr int kHosts = 3;
  constexpr int kRounds = 40;
  std::atomic<bool> firing{true};
  std::thread firer([this, &firing] {
    Variant payload = base::json::JsonStrToVariant(R"({"n":2})");
    while (firing.load()) {
      RunOnMainLooperAndWait(FROM_HERE, [&] {
        model_->Fire(1, &payload);
        model_->Fire(2, nullptr);
      });
    }
  });
  std::vector<test::Recorder> recorders(kHosts);
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([h, &recorders] {
      const uint64_t token = 100 + h;
      for (int round = 0; round < kRounds; ++round) {
        const char* answer = nullptr;
        EXPECT_TRUE(KEVDABizModelCall("kCommon", 1, "[1]", &answer));
        EXPECT_STREQ(answer, R"({"args":[1]})");
        EXPECT_TRUE(KEVDABizModelSubscribe("kCommon", 1 + round % 2, token,
                                           &test::Recorder::OnText,
                                           recorders[h].Descriptor()));
        EXPECT_TRUE(KEVDABizModelUnSubscribeAll("kCommon", token));
      }
    });
  }
  for (std::thread& host : hosts)
    host.join();
  firing = false;
  firer.join();
  for (test::Recorder& recorder : recorders) {
    EXPECT_EQ(recorder.releases, kRounds);
    for (const std::string& text : recorder.Texts())
      EXPECT_TRUE(text == R"({"n":2})" || text.empty()) << text;
  }
}

}  // namespace
}  // namespace tv
