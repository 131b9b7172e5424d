#include "quenmark/models/biz_model_family.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quenmark/models/account/login_config_biz_model.h"
#include "quenmark/models/analytics/analytics_biz_model.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/blur_window/blur_window_biz_model.h"
#include "quenmark/models/common/common_biz_model.h"
#include "quenmark/models/common_notification/common_notification_biz_model.h"
#include "quenmark/models/data_collector/data_collector_biz_model.h"
#include "quenmark/models/dynamic_manager/dynamic_manager_biz_model.h"
#include "quenmark/models/operation_push_notification/operation_push_notification_biz_model.h"
#include "quenmark/models/performance/performance_biz_model.h"
#include "quenmark/models/push_notification/push_notification_biz_model.h"
#include "quenmark/models/quorvin/quorvin_biz_model.h"
#include "quenmark/models/signpost/signpost_biz_model.h"
#include "quenmark/models/text_picker/text_picker_biz_model.h"
#include "quenmark/models/update/update_biz_model.h"
#include "quenmark/models/window_state/window_state_biz_model.h"
#include "quenmark/models/zkv/zkv_biz_model.h"

namespace tv {
namespace {

using kevda::Variant;

class CountingModel : public kevda::BaseModel {
 public:
  bool OnCall(int, const Variant*, Variant*) override { return false; }
  int answers = 0;
};

TEST(BizModelFamilyTest, KeyChecksWantAMapHoldingEveryKey) {
  Variant map;
  map["a"] = 1;
  map["b"] = Variant();  // present though null: only presence counts
  Variant array(base::variant::kVariantTypeArray);
  array.Add(Variant("a"));
  const Variant text("a");
  const struct {
    const Variant* args;
    bool has_a, has_b, has_both, has_a_c;
  } cases[] = {
      {&map, true, true, true, false},
      {&array, false, false, false, false},
      {&text, false, false, false, false},
      {nullptr, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VariantMapHasField(c.args, "a"), c.has_a);
    EXPECT_EQ(VariantMapHasField(c.args, "b"), c.has_b);
    EXPECT_EQ(VariantMapHasBothFields(c.args, "a", "b"), c.has_both);
    EXPECT_EQ(VariantMapHasBothFields(c.args, "a", "c"), c.has_a_c);
  }
}

TEST(BizModelFamilyTest, CommonReplyCarriesDataOnlyWhenThereIsSome) {
  Variant with = MakeCommonReply(true, Variant("x"), 0, "");
  EXPECT_TRUE(with.GetBoolean("suc"));
  EXPECT_EQ(with.GetString("data"), "x");
  Variant without = MakeCommonReply(false, Variant(), -1, "gone", "success");
  EXPECT_FALSE(without.Has("data"));
  EXPECT_FALSE(without.Has("suc"));
  EXPECT_FALSE(without.GetBoolean("success", true));
  EXPECT_EQ(without.GetInt32("code"), -1);
  EXPECT_EQ(without.GetString("msg"), "gone");
}

TEST(BizModelFamilyTest, CompletionsAnswerOnlyWhileTheCallerWaits) {
  auto model = std::make_shared<CountingModel>();
  auto count = [](CountingModel& m, int n) { m.answers += n; };
  auto token = base::CancellationToken::Create();

  WeakCompletion<CountingModel, int>(model.get(), nullptr, count)(1);
  WeakCompletion<CountingModel, int>(model.get(), token, count)(10);
  EXPECT_EQ(model->answers, 11);

  auto cancelled =
      WeakCompletion<CountingModel, int>(model.get(), token, count);
  token->Cancel();
  cancelled(100);
  EXPECT_EQ(model->answers, 11);

  auto late = WeakCompletion<CountingModel, int>(model.get(), nullptr, count);
  model.reset();
  late(1000);  // the model is gone: must not touch it
}

// The models without asynchronous methods answer such a call in one of
// three fixed ways; none calls the callback, and only the base default logs.
TEST(BizModelFamilyTest, ModelsWithoutAsyncMethodsAnswerInTheirFixedForm) {
  test::BizModelEnvForTest env;
  enum Form { kAccept, kRefuse, kBaseDefault };
  using Maker =
      std::function<std::shared_ptr<kevda::BaseModel>(const char* name)>;
  auto of = [&env]<typename T>(T*) -> Maker {
    return [&env](const char* name) { return env.Make<T>(name); };
  };
  const struct {
    const char* name;
    Maker make;
    Form form;
  } cases[] = {
      {"kLoginConfig", of(static_cast<LoginConfigBizModel*>(nullptr)), kAccept},
      {"kUpdate", of(static_cast<UpdateBizModel*>(nullptr)), kAccept},
      {"kDynamicManager", of(static_cast<DynamicManagerBizModel*>(nullptr)),
       kAccept},
      {"kSignpost", of(static_cast<SignpostBizModel*>(nullptr)), kAccept},
      {"kAnalytics", of(static_cast<AnalyticsBizModel*>(nullptr)), kAccept},
      {"kQuorvin", of(static_cast<QuorvinBizModel*>(nullptr)), kAccept},
      {"kPerformance", of(static_cast<PerformanceBizModel*>(nullptr)), kAccept},
      {"kCommon", of(static_cast<CommonBizModel*>(nullptr)), kRefuse},
      {"kDataCollector", of(static_cast<DataCollectorBizModel*>(nullptr)),
       kRefuse},
      {"kZkv", of(static_cast<ZkvBizModel*>(nullptr)), kRefuse},
      {"kBlurWindow", of(static_cast<BlurWindowBizModel*>(nullptr)), kRefuse},
      {"kCommonNotification",
       of(static_cast<CommonNotificationBizModel*>(nullptr)), kBaseDefault},
      {"kPushNotification", of(static_cast<PushNotificationBizModel*>(nullptr)),
       kBaseDefault},
      {"kOperationPushNotification",
       of(static_cast<OperationPushNotificationBizModel*>(nullptr)),
       kBaseDefault},
      {"kTextPicker", of(static_cast<TextPickerBizModel*>(nullptr)),
       kBaseDefault},
      {"kWindowState", of(static_cast<WindowStateBizModel*>(nullptr)),
       kBaseDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<kevda::BaseModel> model = c.make(c.name);
    for (int method : {1, 3, 0, -2, 1000}) {
      auto held = std::make_shared<int>(0);
      std::weak_ptr<int> alive = held;
      bool called = false;
      const bool taken = CallOnMainLooper<bool>(
          FROM_HERE,
          [&] {
            Variant args;
            args["from_where"] = 1;
            return model->AsyncCall(
                method, &args,
                [&called, held = std::move(held)](Variant&&) { called = true; },
                base::CancellationToken::Create());
          },
          c.form != kAccept);
      ASSERT_TRUE(test::BizModelEnvForTest::RunMainLooper());
      EXPECT_EQ(taken, c.form == kAccept) << method;
      EXPECT_FALSE(called) << method;
      EXPECT_TRUE(alive.expired()) << method;  // the callback was let go
      const std::string line =
          std::string("OnAsyncCall is not implemented: model type = ") +
          c.name + ", action = " + std::to_string(method);
      EXPECT_EQ(env.log().Count(line), c.form == kBaseDefault ? 1u : 0u)
          << method;
    }
    // Released where it lives: some models leave their services then.
    RunOnMainLooperAndWait(FROM_HERE, [&] { model.reset(); });
  }
}

}  // namespace
}  // namespace tv
