// Makes and destroys view models by integer view-model type.
// BaseViewModelProvider keeps every view model it made alive until it is
// handed back, gives each its type and resources, and disposes it and lets
// its own reference go on the main looper.
//
// No lock: called on the thread that drives the page's view-model calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "kevda/framework/mvvm/view_model.h"

namespace kevda {

class ViewModelProvider {
 public:
  virtual ~ViewModelProvider();
  virtual void Init();
  virtual void UnInit();
  // Null when the type is unknown.
  virtual ViewModel* CreateViewModel(int32_t type) = 0;
  virtual void DestroyViewModel(ViewModel* view_model) = 0;
};

class BaseViewModelProvider : public ViewModelProvider {
 public:
  using Factory = std::function<std::shared_ptr<ViewModel>()>;
  using FactoryMap = std::unordered_map<int, Factory>;

  // `resources_provider` is not owned and outlives the provider.
  BaseViewModelProvider(ResourcesProvider* resources_provider,
                        FactoryMap&& factories);
  // A copy holds its own references to the same live view models.
  BaseViewModelProvider(const BaseViewModelProvider&);
  BaseViewModelProvider(BaseViewModelProvider&&);
  BaseViewModelProvider& operator=(const BaseViewModelProvider&);
  BaseViewModelProvider& operator=(BaseViewModelProvider&&);
  ~BaseViewModelProvider() override;

  // Drops the provider's references at once, on the calling thread, without
  // disposing: each view model goes with its last owner.
  void UnInit() override;
  // A new view model of `type`, initialized with the type and resources;
  // valid until DestroyViewModel or UnInit (or longer, while others hold it).
  ViewModel* CreateViewModel(int32_t type) override;
  // Forgets the view model and disposes it on the main looper, where the
  // provider's reference then goes. A pointer it does not hold is logged
  // and otherwise ignored.
  void DestroyViewModel(ViewModel* view_model) override;

  size_t live_count() const { return view_models_.size(); }

 private:
  ResourcesProvider* resources_provider_;
  std::unordered_map<ViewModel*, std::shared_ptr<ViewModel>> view_models_;
  FactoryMap factories_;
};

}  // namespace kevda
