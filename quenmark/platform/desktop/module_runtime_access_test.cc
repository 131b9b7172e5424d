/*
 * Checks the model lookups in three states: on the process-wide runtime before Init, on a scoped
 * test runtime with one business and one typed model bound, and on that runtime after UnInit. The
 * stub models do no work, because the cases only look at whether a model is found and under which
 * type.
 */
#include "quenmark/platform/desktop/module_runtime_access.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/type_model.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
namespace {

class NullBizModel : public kevda::BaseModel {
 public:
  bool OnCall(int, const kevda::Variant*, kevda::Variant*) override {
    return false;
  }
};

class NullTypeModel : public kevda::TypeModel {
 protected:
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int,
      kevda::TypedActionArgs&&) override {
    return nullptr;
  }
};

// Adds nothing to its base; it exists so that a cast to it fails on a model that is only a
// NullTypeModel.
class OtherTypeModel : public NullTypeModel {};

TEST(ModuleRuntimeAccessTest, ProcessRuntimeAnswersNullBeforeInit) {
  // The process-wide runtime is made by the first lookup, without providers.
  EXPECT_EQ(BizModelOf("kCommon"), nullptr);
  EXPECT_EQ(TypeModelOf("kLog"), nullptr);
  EXPECT_EQ(BizModelProvider(), nullptr);
  EXPECT_NE(GetAppModuleRuntime(), nullptr);
  // No test runtime is in the slot here, so both calls must give the same pointer.
  EXPECT_EQ(CurrentAppModuleRuntime(), GetAppModuleRuntime());
}

TEST(ModuleRuntimeAccessTest, FirstCallsFromTwoThreadsShareOneRuntime) {
  // Each thread writes its own element and the joins come before the reads, so no lock is needed.
  AppModuleRuntime* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = GetAppModuleRuntime(); });
  std::thread b([&] { seen[1] = GetAppModuleRuntime(); });
  a.join();
  b.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(ModuleRuntimeAccessTest, EachLookupFindsOnlyItsOwnKind) {
  test::ScopedTestRuntime scoped;
  ASSERT_TRUE(scoped.bindings().BindBizModel(
      tv::test::StandInBizModel<NullBizModel>("kCommon")));
  ASSERT_TRUE(scoped.bindings().BindTypeModel(
      tv::test::StandInTypeModel<NullTypeModel>("kLog")));
  // Lookups can succeed only between this call and UnInit below.
  scoped.runtime().Init("");

  EXPECT_NE(BizModelOf("kCommon"), nullptr);
  EXPECT_NE(TypeModelOf("kLog"), nullptr);
  struct Case {
    bool biz;
    const char* name;
  };
  const Case misses[] = {
      {true, "kLog"},        // a typed model's name
      {false, "kCommon"},    // a business model's name
      {true, "kAnalytics"},  // a row nobody bound
      {true, "kNoSuchModel"}, {false, "kNoSuchModel"}, {true, ""},
  };
  for (const Case& c : misses) {
    if (c.biz) {
      EXPECT_EQ(BizModelOf(c.name), nullptr) << c.name;
    } else {
      EXPECT_EQ(TypeModelOf(c.name), nullptr) << c.name;
    }
  }

  ModelLookup<NullTypeModel> typed = TypeModelOf<NullTypeModel>("kLog");
  EXPECT_TRUE(typed.present);
  // The typed form casts the result of the plain lookup, so both must give the same object.
  EXPECT_EQ(typed.model, TypeModelOf("kLog"));
  ModelLookup<OtherTypeModel> other = TypeModelOf<OtherTypeModel>("kLog");
  EXPECT_FALSE(other.present);
  EXPECT_EQ(other.model, nullptr);

  scoped.runtime().UnInit();
  EXPECT_EQ(BizModelOf("kCommon"), nullptr);
  EXPECT_EQ(TypeModelOf("kLog"), nullptr);
  EXPECT_FALSE(TypeModelOf<NullTypeModel>("kLog").present);
}

}  // namespace
}  // namespace tv
