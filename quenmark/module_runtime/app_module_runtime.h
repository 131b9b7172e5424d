// The one object through which the application layer makes and finds its
// models: a business-model provider and a typed-model provider (by name) and
// a view-model provider (by type id), built from the registration tables on
// Init and destroyed on UnInit, plus the resources package, opened once from
// the folder given to Init and handed to every view model through the
// resources side of the runtime.
//
// No lock: while kevda's main looper runs, Init, UnInit and every lookup are
// made on it, and a call from another thread is refused (logged, answering
// nothing). Only the creation of the process-wide instance is guarded.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/mvvm/module_runtime.h"
#include "kevda/framework/mvvm/resources/resources.h"

namespace kevda {
class Assets;
class BaseModelProvider;
class BaseViewModelProvider;
class ModelProvider;
class ViewModelProvider;
}  // namespace kevda

namespace tv {

class ModelBindings;

class AppModuleRuntime : public kevda::ModuleRuntime,
                         public kevda::ResourcesProvider {
 public:
  // `bindings` (not owned, outlives the runtime) names the implementations of
  // the table rows; null means the library's own.
  explicit AppModuleRuntime(const ModelBindings* bindings = nullptr);
  AppModuleRuntime(const AppModuleRuntime&) = delete;
  AppModuleRuntime& operator=(const AppModuleRuntime&) = delete;
  ~AppModuleRuntime() override;

  // Builds the three providers, replacing (and destroying) any built
  // before. The resources package, once opened, stays as it is.
  void Init(const std::string& res_dir) override;
  // Destroys the view-model, business-model and typed-model providers, in
  // that order, with every model that nobody else still holds.
  void UnInit() override;

  // Null before Init and after UnInit. The providers stay the runtime's.
  kevda::ModelProvider* GetBizModelProvider() override;
  kevda::ModelProvider* GetTypeModelProvider() override;
  kevda::ViewModelProvider* GetViewModelProvider() override;
  // The package "resources.fb" of the Init folder, opened on the first call
  // and kept, whatever its content (a missing or damaged file gives a
  // package without texts; the framework logs it).
  const kevda::Assets* GetAssets() override;

  // A new resources object over the one package.
  std::shared_ptr<kevda::Resources> GetResources() override;

 private:
  const ModelBindings* bindings_;
  std::unique_ptr<kevda::BaseModelProvider> biz_model_provider_;
  std::unique_ptr<kevda::BaseModelProvider> type_model_provider_;
  std::unique_ptr<kevda::BaseViewModelProvider> view_model_provider_;
  std::unique_ptr<kevda::Assets> assets_;
  std::string res_dir_;
};

// The process-wide runtime, made on first use and released with the base
// library's scope singletons.
AppModuleRuntime* GetAppModuleRuntime();

}  // namespace tv
