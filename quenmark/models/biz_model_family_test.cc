#include "quenmark/models/biz_model_family.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tv
