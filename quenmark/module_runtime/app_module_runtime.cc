#include "quenmark/module_runtime/app_module_runtime.h"

#include <atomic>
#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/resources/assets.h"
#include "kevda/framework/mvvm/view_model_provider.h"
#include "quenmark/module_runtime/model_registry.h"
#include "util/file/file_util.h"

namespace tv {

namespace {

// The runtime's tables belong to kevda's main looper; a call from any other
// thread while that looper runs would race with it, so it is refused. Before
// the loopers exist (and after they are gone) the caller is alone.
bool OnMainLooper(const char* what) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main || main->IsCurrent())
    return true;
  KLOG(1) << "module runtime called off kevda's main looper, refused: " << what;
  return false;
}

}  // namespace

AppModuleRuntime::AppModuleRuntime(const ModelBindings* bindings)
    : bindings_(bindings) {}

AppModuleRuntime::~AppModuleRuntime() {
  // The package first, then the providers in the reverse order of Init.
  res_dir_.clear();
  assets_.reset();
  view_model_provider_.reset();
  type_model_provider_.reset();
  biz_model_provider_.reset();
}

void AppModuleRuntime::Init(const std::string& res_dir) {
  if (!OnMainLooper("Init"))
    return;
  res_dir_ = res_dir;
  const ModelBindings& bindings =
      bindings_ ? *bindings_ : BuiltinModelBindings();
  // Each new provider is in place before the old one (and its models) goes,
  // so nothing its models do on the way out finds an empty slot.
  std::unique_ptr<kevda::BaseModelProvider> old_biz =
      std::move(biz_model_provider_);
  biz_model_provider_ =
      std::make_unique<kevda::BaseModelProvider>(bindings.BuildBizModelTable());
  old_biz.reset();
  std::unique_ptr<kevda::BaseModelProvider> old_type =
      std::move(type_model_provider_);
  type_model_provider_ = std::make_unique<kevda::BaseModelProvider>(
      bindings.BuildTypeModelTable());
  old_type.reset();
  std::unique_ptr<kevda::BaseViewModelProvider> old_view =
      std::move(view_model_provider_);
  view_model_provider_ = std::make_unique<kevda::BaseViewModelProvider>(
      this, bindings.BuildViewModelTable());
  old_view.reset();
}

void AppModuleRuntime::UnInit() {
  if (!OnMainLooper("UnInit"))
    return;
  // Each slot is emptied before its provider goes, so a model that looks
  // others up while it is destroyed finds no provider instead of a dying one.
  std::unique_ptr<kevda::BaseViewModelProvider> view =
      std::move(view_model_provider_);
  view.reset();
  std::unique_ptr<kevda::BaseModelProvider> biz =
      std::move(biz_model_provider_);
  biz.reset();
  std::unique_ptr<kevda::BaseModelProvider> type =
      std::move(type_model_provider_);
  type.reset();
}

kevda::ModelProvider* AppModuleRuntime::GetBizModelProvider() {
  return OnMainLooper("GetBizModelProvider") ? biz_model_provider_.get()
                                             : nullptr;
}

kevda::ModelProvider* AppModuleRuntime::GetTypeModelProvider() {
  return OnMainLooper("GetTypeModelProvider") ? type_model_provider_.get()
                                              : nullptr;
}

kevda::ViewModelProvider* AppModuleRuntime::GetViewModelProvider() {
  return OnMainLooper("GetViewModelProvider") ? view_model_provider_.get()
                                              : nullptr;
}

const kevda::Assets* AppModuleRuntime::GetAssets() {
  if (!OnMainLooper("GetAssets"))
    return nullptr;
  if (assets_)
    return assets_.get();
  std::string path =
      util::file::MakeFilePath(res_dir_, kevda::Resources::kResourcesFbFile);
  assets_ = kevda::Assets::Open(res_dir_, kevda::AssetsFile::OfAppRes(path));
  return assets_.get();
}

std::shared_ptr<kevda::Resources> AppModuleRuntime::GetResources() {
  return kevda::Resources::CreateResources(GetAssets());
}

namespace {

base::ScopeSingletonContext g_runtime_slot;

void ReleaseRuntime(base::ScopeSingletonContext* slot) {
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* runtime = static_cast<AppModuleRuntime*>(
      std::atomic_ref<void*>(slot->instance)
          .exchange(nullptr, std::memory_order_acq_rel));
  slot->flag.store(0, std::memory_order_release);
  delete runtime;
}

}  // namespace

AppModuleRuntime* GetAppModuleRuntime() {
  base::ScopeSingletonContext* slot = &g_runtime_slot;
  if (auto* made =
          static_cast<AppModuleRuntime*>(std::atomic_ref<void*>(slot->instance)
                                             .load(std::memory_order_acquire)))
    return made;
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* runtime = static_cast<AppModuleRuntime*>(
      std::atomic_ref<void*>(slot->instance).load(std::memory_order_relaxed));
  if (!runtime) {
    runtime = new AppModuleRuntime();
    std::atomic_ref<void*>(slot->instance)
        .store(runtime, std::memory_order_release);
    base::RegisterScopeSingleton(slot, &ReleaseRuntime);
  }
  slot->flag.store(0, std::memory_order_release);
  return runtime;
}

}  // namespace tv
