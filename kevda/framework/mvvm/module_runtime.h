// What the framework knows of the application layer's module runtime: the
// three providers it builds from its registration tables, and the resources
// package it opens once. The application implements it; kevda holds no
// instance and reaches the runtime only as the view-model provider's
// ResourcesProvider.
#pragma once

#include <string>

namespace kevda {

class Assets;
class ModelProvider;
class ViewModelProvider;

class ModuleRuntime {
 public:
  virtual ~ModuleRuntime() = default;

  virtual void Init(const std::string& res_dir) = 0;
  virtual void UnInit() = 0;
  // Null before Init and after UnInit; the providers stay the runtime's.
  virtual ModelProvider* GetBizModelProvider() = 0;
  virtual ModelProvider* GetTypeModelProvider() = 0;
  virtual ViewModelProvider* GetViewModelProvider() = 0;
  virtual const Assets* GetAssets() = 0;
};

}  // namespace kevda
