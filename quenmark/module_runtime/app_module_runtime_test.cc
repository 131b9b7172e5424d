#include "quenmark/module_runtime/app_module_runtime.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/module_runtime.h"
#include "kevda/framework/mvvm/resources/assets.h"
#include "kevda/framework/mvvm/view_model_provider.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/model_registry_table.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {
namespace {

// Who was destroyed, in order; models write their type name into it.
std::vector<std::string>* g_destroyed = nullptr;

void NoteDestroyed(std::string name) {
  if (g_destroyed)
    g_destroyed->push_back(std::move(name));
}

class FakeBizModel : public kevda::BaseModel {
 public:
  ~FakeBizModel() override { NoteDestroyed("biz " + std::string(type())); }
  bool OnCall(int, const kevda::Variant*, kevda::Variant*) override {
    return false;
  }
  int init_count = 0;
  void Init() override {
    ++init_count;
    BaseModel::Init();
  }
};

class FakeTypeModel : public kevda::TypeModel {
 public:
  ~FakeTypeModel() override { NoteDestroyed("type " + std::string(type())); }
  int init_count = 0;

 protected:
  void OnInitialize() override { ++init_count; }
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int,
      kevda::TypedActionArgs&&) override {
    return nullptr;
  }
};

class FakeViewModel : public kevda::ViewModel {
 public:
  ~FakeViewModel() override { NoteDestroyed("view " + std::to_string(type())); }

 protected:
  bool OnHandle(int32_t, kevda::TypedActionArgs&&) override { return false; }
};

class AppModuleRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = &destroyed_;
    ASSERT_TRUE(bindings_.BindBizModel(
        tv::test::StandInBizModel<FakeBizModel>("kCall")));
    ASSERT_TRUE(bindings_.BindBizModel(
        tv::test::StandInBizModel<FakeBizModel>("kAccount")));
    ASSERT_TRUE(bindings_.BindTypeModel(
        tv::test::StandInTypeModel<FakeTypeModel>("kCall")));
    ASSERT_TRUE(bindings_.BindTypeModel(
        tv::test::StandInTypeModel<FakeTypeModel>("kChat")));
    ASSERT_TRUE(bindings_.BindViewModel(
        tv::test::StandInViewModel<4, FakeViewModel>()));
  }
  void TearDown() override {
    runtime_.reset();
    g_destroyed = nullptr;
  }

  kevda::Model* Biz(std::string_view name) {
    return runtime_->GetBizModelProvider()->ModelOf(name);
  }
  kevda::Model* Type(std::string_view name) {
    return runtime_->GetTypeModelProvider()->ModelOf(name);
  }

  kevda::test::LogCaptureForTest log_;
  std::vector<std::string> destroyed_;
  ModelBindings bindings_;
  std::unique_ptr<AppModuleRuntime> runtime_ =
      std::make_unique<AppModuleRuntime>(&bindings_);
};

TEST_F(AppModuleRuntimeTest, ProvidersExistOnlyBetweenInitAndUnInit) {
  EXPECT_EQ(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_EQ(runtime_->GetTypeModelProvider(), nullptr);
  EXPECT_EQ(runtime_->GetViewModelProvider(), nullptr);
  runtime_->Init("");
  EXPECT_NE(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_NE(runtime_->GetTypeModelProvider(), nullptr);
  EXPECT_NE(runtime_->GetViewModelProvider(), nullptr);
  runtime_->UnInit();
  EXPECT_EQ(runtime_->GetBizModelProvider(), nullptr);
  EXPECT_EQ(runtime_->GetTypeModelProvider(), nullptr);
  EXPECT_EQ(runtime_->GetViewModelProvider(), nullptr);
}

TEST_F(AppModuleRuntimeTest, EachTableReachesOnlyItsOwnModels) {
  runtime_->Init("");
  kevda::Model* legacy = Biz("kCall");
  kevda::Model* typed = Type("kCall");
  ASSERT_NE(legacy, nullptr);
  ASSERT_NE(typed, nullptr);
  EXPECT_NE(legacy, typed);
  EXPECT_NE(dynamic_cast<FakeBizModel*>(legacy), nullptr);
  EXPECT_NE(dynamic_cast<FakeTypeModel*>(typed), nullptr);
  EXPECT_EQ(legacy->type(), "kCall");
  EXPECT_EQ(typed->type(), "kCall");

  struct Case {
    bool biz;
    std::string name;
  };
  const Case unknown[] = {
      {true, "kChat"},      // a typed model only
      {true, "kASR"},       // in neither table
      {true, "kaccount"},   // letter case differs
      {true, "kAccount "},  // trailing blank
      {false, "kCommon"},   // a business model only
      {false, "kSubtitle"}, {false, "kAudio "},
  };
  for (const Case& c : unknown) {
    EXPECT_EQ(c.biz ? Biz(c.name) : Type(c.name), nullptr) << c.name;
  }
}

TEST_F(AppModuleRuntimeTest, ALookupMakesAndInitialisesOneModelPerName) {
  runtime_->Init("");
  kevda::Model* first = Biz("kAccount");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Biz("kAccount"), first);
  EXPECT_EQ(first->type(), "kAccount");
  EXPECT_EQ(static_cast<FakeBizModel*>(first)->init_count, 1);

  kevda::Model* chat = Type("kChat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(Type("kChat"), chat);
  EXPECT_EQ(chat->type(), "kChat");
  EXPECT_EQ(static_cast<FakeTypeModel*>(chat)->init_count, 1);
}

TEST_F(AppModuleRuntimeTest,
       RowsWithoutImplementationAnswerLikeUnknownKeysAndSaySo) {
  runtime_->Init("");
  EXPECT_EQ(Biz("kReddot"), nullptr);
  EXPECT_EQ(Type("kLog"), nullptr);
  EXPECT_EQ(runtime_->GetViewModelProvider()->CreateViewModel(5), nullptr);
  EXPECT_EQ(log_.Count("business model not built yet: kReddot"), 1u);
  EXPECT_EQ(log_.Count("type model not built yet: kLog"), 1u);
  EXPECT_EQ(log_.Count("view model not built yet: 5"), 1u);
  EXPECT_EQ(log_.Count("cannot find view model: 5"), 1u);
}

TEST_F(AppModuleRuntimeTest, ViewModelsAreNewPerRequestAndGapsHaveNone) {
  runtime_->Init("");
  kevda::ViewModelProvider* provider = runtime_->GetViewModelProvider();
  kevda::ViewModel* a = provider->CreateViewModel(4);
  kevda::ViewModel* b = provider->CreateViewModel(4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->type(), 4);
  for (int id : {10, 18, 24, 25, 26, 45, 0, 52, -1}) {
    EXPECT_EQ(provider->CreateViewModel(id), nullptr) << id;
    EXPECT_EQ(log_.Count("cannot find view model: " + std::to_string(id)), 1u)
        << id;
  }
}

TEST_F(AppModuleRuntimeTest,
       UnInitDropsProvidersInOrderAndAnotherInitMakesNewModels) {
  runtime_->Init("");
  Biz("kAccount");
  Type("kChat");
  runtime_->GetViewModelProvider()->CreateViewModel(4);
  std::shared_ptr<kevda::Model> kept = Biz("kCall")->shared_from_this();

  runtime_->UnInit();
  EXPECT_EQ(destroyed_,
            (std::vector<std::string>{"view 4", "biz kAccount", "type kChat"}));
  // A model that somebody else holds outlives its provider.
  EXPECT_EQ(kept->type(), "kCall");
  kept.reset();
  EXPECT_EQ(destroyed_.back(), "biz kCall");

  runtime_->Init("");
  auto* again = static_cast<FakeBizModel*>(Biz("kAccount"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->init_count, 1);
}

TEST_F(AppModuleRuntimeTest, ASecondInitReplacesTheProvidersAndTheirModels) {
  runtime_->Init("");
  std::weak_ptr<kevda::Model> first = Type("kChat")->weak_from_this();
  runtime_->Init("");
  EXPECT_TRUE(first.expired());
  EXPECT_NE(Type("kChat"), nullptr);
}

TEST_F(AppModuleRuntimeTest, ThePackageIsOpenedOnceFromTheFirstFolder) {
  util::file::TempDirForTest dir;
  runtime_->Init(dir.Path("res"));
  const kevda::Assets* assets = runtime_->GetAssets();
  ASSERT_NE(assets, nullptr);
  EXPECT_EQ(assets->path(), dir.Path("res"));
  // A folder without the file gives a package without texts, logged once.
  size_t opened = log_.Count("resources.fb");
  EXPECT_GE(opened, 1u);
  EXPECT_EQ(runtime_->GetAssets(), assets);
  EXPECT_EQ(log_.Count("resources.fb"), opened);

  runtime_->UnInit();
  EXPECT_EQ(runtime_->GetAssets(), assets);
  runtime_->Init(dir.Path("other"));
  EXPECT_EQ(runtime_->GetAssets(), assets);

  std::shared_ptr<kevda::Resources> one = runtime_->GetResources();
  std::shared_ptr<kevda::Resources> two = runtime_->GetResources();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
}

// The framework's side of the runtime: a holder of a kevda::ModuleRuntime
// builds, finds and ends the models and opens the package through it alone.
TEST_F(AppModuleRuntimeTest, TheFrameworksInterfaceDrivesTheRuntime) {
  std::unique_ptr<kevda::ModuleRuntime> runtime =
      std::make_unique<AppModuleRuntime>(&bindings_);
  EXPECT_EQ(runtime->GetBizModelProvider(), nullptr);
  runtime->Init("");
  ASSERT_NE(runtime->GetBizModelProvider(), nullptr);
  ASSERT_NE(runtime->GetTypeModelProvider(), nullptr);
  ASSERT_NE(runtime->GetViewModelProvider(), nullptr);
  kevda::Model* biz = runtime->GetBizModelProvider()->ModelOf("kCall");
  kevda::Model* type = runtime->GetTypeModelProvider()->ModelOf("kCall");
  ASSERT_NE(biz, nullptr);
  ASSERT_NE(type, nullptr);
  EXPECT_NE(biz, type);
  EXPECT_NE(runtime->GetAssets(), nullptr);
  // Deleted through the interface, it takes its providers' models along,
  // the typed ones before the business ones.
  runtime.reset();
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"type kCall", "biz kCall"}));
}

TEST(ModelBindingsTest, BindsOnlyRowsAndOnlyOnce) {
  kevda::test::LogCaptureForTest log;
  ModelBindings bindings;
  EXPECT_FALSE(
      bindings.BindBizModel(tv::test::StandInBizModel<FakeBizModel>("kChat")));
  EXPECT_FALSE(bindings.BindTypeModel(
      tv::test::StandInTypeModel<FakeTypeModel>("kCommon")));
  EXPECT_FALSE(
      bindings.BindViewModel(tv::test::StandInViewModel<18, FakeViewModel>()));
  EXPECT_TRUE(bindings.BindTypeModel(
      tv::test::StandInTypeModel<FakeTypeModel>("kMemory")));
  EXPECT_FALSE(bindings.BindTypeModel(
      tv::test::StandInTypeModel<FakeTypeModel>("kMemory")));
  EXPECT_EQ(log.Count("no business model row for: kChat"), 1u);
  EXPECT_EQ(log.Count("type model bound twice: kMemory"), 1u);

  // Every row is in its table, bound or not.
  EXPECT_EQ(bindings.BuildBizModelTable().size(),
            registry_table::kBizModels.size());
  EXPECT_EQ(bindings.BuildTypeModelTable().size(),
            registry_table::kTypeModels.size());
  EXPECT_EQ(bindings.BuildViewModelTable().size(),
            registry_table::kViewModels.size());
}

TEST(AppModuleRuntimeInstanceTest, OneInstancePerProcess) {
  AppModuleRuntime* runtime = GetAppModuleRuntime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(GetAppModuleRuntime(), runtime);
}

}  // namespace
}  // namespace tv
