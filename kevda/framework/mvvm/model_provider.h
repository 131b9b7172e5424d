// Finds models by name. BaseModelProvider makes each model on its first
// lookup from a table of factories, initialises it and keeps it alive until
// UnInit. Used on one thread at a time; takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kevda/framework/mvvm/model.h"

namespace kevda {

class ModelProvider {
 public:
  virtual ~ModelProvider();
  virtual void Init();
  virtual void UnInit();
  // Null when the provider knows no model of that name.
  virtual Model* ModelOf(std::string_view name) = 0;
};

class BaseModelProvider : public ModelProvider {
 public:
  using Factory = std::function<std::shared_ptr<Model>()>;
  // Names are views over constant text that outlives the provider.
  using FactoryMap = std::unordered_map<std::string_view, Factory>;

  explicit BaseModelProvider(FactoryMap&& factories);
  // Not copied: each copy would end the models it shares.
  BaseModelProvider(const BaseModelProvider&) = delete;
  BaseModelProvider& operator=(const BaseModelProvider&) = delete;
  ~BaseModelProvider() override;

  // Ends every model held (its UnInit) and releases it; a later lookup
  // makes a fresh one. The destructor does the same.
  void UnInit() override;
  // The model of `name`, made and initialised on first use. The pointer is
  // valid while the provider holds the model.
  Model* ModelOf(std::string_view name) override;

 private:
  // Makes, initialises and keeps the model of `name`; null when no factory
  // has that name.
  Model* CreateModel(std::string name);

  std::unordered_map<std::string, std::shared_ptr<Model>> models_;
  FactoryMap factories_;
  bool releasing_ = false;
};

}  // namespace kevda
