#include "quenmark/models/lorvid/lorvid_biz_model.h"

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

// What the fake service answers a USKey request with.
struct KeyAnswer {
  std::string uskey;
  std::string md5;
  uint64_t timestamp = 0;
  bool timed_out = false;
};

struct FakeState {
  kevda::LorvidQuery::LorvidQueryData record{"short", "0123-identity"};
  KeyAnswer answer;
  kevda::LorvidBizService::LorvidInfoCallback on_change;
  int uninits = 0;
};
FakeState* g_fake = nullptr;

// Answers on the main looper, as the real service does.
class FakeLorvidService : public kevda::LorvidBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void SetLorvidInfoCallback(LorvidInfoCallback callback) override {
    g_fake->on_change = callback;
    if (callback)
      callback(g_fake->record);
  }
  void UnInitLorvidService() override { ++g_fake->uninits; }
  std::string GetLorvid36() override { return g_fake->record.lorvid36; }
  void GetUSKeyInfo(USKeyCallback callback) override {
    KeyAnswer a = g_fake->answer;
    base::threading::LooperThread::MainLooper()->PostTask(
        FROM_HERE,
        [callback, a] { callback(a.uskey, a.md5, a.timestamp, a.timed_out); });
  }
  kevda::USKeyInfo QueryUSKeyInfo(std::string) override { return {}; }
  kevda::USKeyInfo GetCurrentUSKeyInfo() override { return {}; }
};

class LorvidBizModelTest : public ::testing::Test {
 protected:
  LorvidBizModelTest() : service_(14, [] { kevda::RegisterLorvidServices(); }) {
    g_fake = &fake_;
    service_.Use<kevda::LorvidBizService, FakeLorvidService>();
  }
  ~LorvidBizModelTest() override { g_fake = nullptr; }

  // Subscribes before Init, as only then the first record can be seen.
  std::shared_ptr<LorvidBizModel> MakeSubscribed() {
    auto model = std::make_shared<LorvidBizModel>();
    model->SetType("kLorvid");
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      model->Subscribe(1, 7, [this](const Variant* payload) {
        std::lock_guard lock(mutex_);
        events_.push_back(payload ? payload->ToString() : "null");
      });
      model->Init();
    });
    return model;
  }
  std::string AsyncAnswer(LorvidBizModel& model, int method) {
    std::promise<std::string> answered;
    bool accepted = CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model.AsyncCall(
              method, nullptr,
              [&](Variant&& answer) {
                answered.set_value(base::json::VariantToJsonStr(answer));
              },
              nullptr);
        },
        false);
    if (!accepted)
      return "refused";
    auto future = answered.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return "no answer";
    return future.get();
  }

  Env env_;
  FakeState fake_;
  test::ScopedServiceForTest service_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(LorvidBizModelTest, IdentityIsAnnouncedDuringInitAndOnChange) {
  auto model = MakeSubscribed();
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_NE(events_[0].find("\"lorvid36\":\"0123-identity\""),
              std::string::npos)
        << events_[0];
    EXPECT_NE(events_[0].find("\"lorvid16\":\"short\""), std::string::npos);
  }
  // A change found on another thread reaches the subscribers on the main
  // looper.
  std::thread([] { g_fake->on_change({"", "changed"}); }).join();
  Env::RunMainLooper();
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_NE(events_[1].find("changed"), std::string::npos);
  }
  RunOnMainLooperAndWait(FROM_HERE, [&] { model->UnInit(); });
  EXPECT_EQ(fake_.uninits, 1);
  // Gone: the registered handler does nothing.
  model.reset();
  RunOnMainLooperAndWait(FROM_HERE, [] { g_fake->on_change({"", "late"}); });
}

TEST_F(LorvidBizModelTest, USKeyAnswers) {
  const struct {
    const char* what;
    KeyAnswer answer;
    const char* expected;
  } cases[] = {
      {"values",
       {"key-secret", "md5-secret", 42, false},
       R"({"suc":true,"data":{"uskey":"key-secret","bus_params_md5":)"
       R"("md5-secret","timestamp":42},"code":0,"msg":""})"},
      {"nothing",
       {"", "", 0, false},
       R"({"suc":false,"data":null,"code":-1,"msg":""})"},
      {"time-out",
       {"", "", 0, true},
       R"({"suc":false,"data":null,"code":-2,"msg":""})"},
      {"only a time stamp",
       {"", "", 7, false},
       R"({"suc":true,"data":{"uskey":"","bus_params_md5":"","timestamp":7},)"
       R"("code":0,"msg":""})"},
  };
  auto model = MakeSubscribed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.answer = c.answer;
    EXPECT_EQ(AsyncAnswer(*model, 1), c.expected);
  }
  EXPECT_EQ(AsyncAnswer(*model, 2), "refused");
  EXPECT_TRUE(Env::Call(*model, 1, ""));
  EXPECT_FALSE(Env::Call(*model, 3, ""));
  // The key and the digest are credentials: never in the log.
  const std::string log = env_.log().Text();
  EXPECT_EQ(log.find("key-secret"), std::string::npos);
  EXPECT_EQ(log.find("md5-secret"), std::string::npos);
  EXPECT_NE(log.find("uskey length:10"), std::string::npos);
}

TEST_F(LorvidBizModelTest, WithoutTheServiceNothingIsAnnounced) {
  service_.Remove();
  auto model = MakeSubscribed();
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_EQ(AsyncAnswer(*model, 1),
            R"({"suc":false,"data":null,"code":-1,"msg":""})");
  EXPECT_EQ(env_.log().Count("Can not get BizService!"), 1u);
}

}  // namespace
}  // namespace tv
