#include "kevda/framework/mvvm/view_model_provider.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace kevda {

namespace {

std::string PointerText(const void* pointer) {
  if (!pointer)
    return "nullptr";
  // "%p" already writes its own "0x" here; the digits are written alone so
  // that the line carries the prefix once.
  char text[32] = {};
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(pointer));
  return std::string(text).substr(0, 19);
}

}  // namespace

ViewModelProvider::~ViewModelProvider() = default;
void ViewModelProvider::Init() {}
void ViewModelProvider::UnInit() {}

BaseViewModelProvider::BaseViewModelProvider(
    ResourcesProvider* resources_provider,
    FactoryMap&& factories)
    : resources_provider_(resources_provider),
      factories_(std::move(factories)) {}

BaseViewModelProvider::BaseViewModelProvider(const BaseViewModelProvider&) =
    default;
BaseViewModelProvider::BaseViewModelProvider(BaseViewModelProvider&&) = default;
BaseViewModelProvider& BaseViewModelProvider::operator=(
    const BaseViewModelProvider&) = default;
BaseViewModelProvider& BaseViewModelProvider::operator=(
    BaseViewModelProvider&&) = default;

BaseViewModelProvider::~BaseViewModelProvider() {
  factories_.clear();
  auto dropped = std::move(view_models_);
  view_models_.clear();
}

void BaseViewModelProvider::UnInit() {
  // Moved out first: a view model's destructor may reach this provider.
  auto dropped = std::move(view_models_);
  view_models_.clear();
}

ViewModel* BaseViewModelProvider::CreateViewModel(int32_t type) {
  auto factory = factories_.find(type);
  if (factory == factories_.end() || !factory->second) {
    KLOG(1) << "cannot find view model: " << type;
    return nullptr;
  }
  std::shared_ptr<ViewModel> view_model = factory->second();
  if (!view_model) {
    KLOG(1) << "cannot find view model: " << type;
    return nullptr;
  }
  ViewModel* handle = view_model.get();
  view_models_[handle] = view_model;
  ViewModelInternalApi::Initialize(*view_model, type, resources_provider_);
  return handle;
}

void BaseViewModelProvider::DestroyViewModel(ViewModel* view_model) {
  auto found = view_models_.find(view_model);
  if (found == view_models_.end()) {
    KLOG(1) << "cannot find view model: " << PointerText(view_model);
    return;
  }
  std::shared_ptr<ViewModel> held = std::move(found->second);
  view_models_.erase(found);
  auto looper = base::threading::LooperThread::MainLooper();
  if (!looper) {
    // No main looper (not made yet, or gone at shut-down): disposed here,
    // on the thread that drives the view models, so that its scope still
    // ends before it goes.
    KLOG(4) << "no main looper, view model disposed at once: type = "
            << held->type();
    ViewModelInternalApi::PerformDispose(*held);
    return;
  }
  looper->PostTask(FROM_HERE, [held = std::move(held)]() mutable {
    ViewModelInternalApi::PerformDispose(*held);
    held.reset();
  });
}

}  // namespace kevda
