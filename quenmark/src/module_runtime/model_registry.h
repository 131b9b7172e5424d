// The three registration tables of the module runtime: business models and
// typed models by name, view models by integer type id. Which names and ids
// exist is fixed by the generated rows (idl/models/registry.json); each row is
// bound to its implementation by the code that builds it, one registration
// call per subsystem in RegisterBuiltinModels. A row that nobody bound yet
// answers like an unknown key (no model), and says so in the log.
//
// No lock: bindings are made before the runtime's Init, on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kevda/framework/src/mvvm/model.h"
#include "kevda/framework/src/mvvm/type_model.h"
#include "kevda/framework/src/mvvm/view_model.h"

namespace tv {

using ModelFactory = std::function<std::shared_ptr<kevda::Model>()>;
using ViewModelFactory = std::function<std::shared_ptr<kevda::ViewModel>()>;
using ModelFactoryMap = std::unordered_map<std::string_view, ModelFactory>;
using ViewModelFactoryMap = std::unordered_map<int, ViewModelFactory>;

// One table entry each. `name` must outlive every provider built from it (a
// literal); the factory names the new model after it.
template <typename T>
std::pair<std::string_view, ModelFactory> RegisterBizModel(
    std::string_view name) {
  static_assert(std::is_base_of_v<kevda::BaseModel, T>,
                "business models derive from BaseModel");
  return {name, [name]() -> std::shared_ptr<kevda::Model> {
            auto model = std::make_shared<T>();
            model->SetType(name);
            return model;
          }};
}

template <typename T>
std::pair<std::string_view, ModelFactory> RegisterTypeModel(
    std::string_view name) {
  static_assert(std::is_base_of_v<kevda::TypeModel, T>,
                "typed models derive from TypeModel");
  return {name, [name]() -> std::shared_ptr<kevda::Model> {
            auto model = std::make_shared<T>();
            model->SetType(name);
            return model;
          }};
}

template <int Id, typename T>
std::pair<const int, ViewModelFactory> RegisterViewModel() {
  static_assert(std::is_base_of_v<kevda::ViewModel, T>,
                "view models derive from ViewModel");
  return {Id, []() -> std::shared_ptr<kevda::ViewModel> {
            return std::make_shared<T>();
          }};
}

// Implementations bound to the rows of the tables.
class ModelBindings {
 public:
  ModelBindings();
  ModelBindings(const ModelBindings&) = delete;
  ModelBindings& operator=(const ModelBindings&) = delete;
  ~ModelBindings();

  // False (and logged) when the key has no row in its table or is bound
  // already; the first binding stays.
  bool BindBizModel(std::pair<std::string_view, ModelFactory> entry);
  bool BindTypeModel(std::pair<std::string_view, ModelFactory> entry);
  bool BindViewModel(std::pair<const int, ViewModelFactory> entry);

  // New tables over every row, in row order. The keys view the rows'
  // constant texts.
  ModelFactoryMap BuildBizModelTable() const;
  ModelFactoryMap BuildTypeModelTable() const;
  ViewModelFactoryMap BuildViewModelTable() const;

 private:
  std::unordered_map<std::string_view, ModelFactory> biz_models_;
  std::unordered_map<std::string_view, ModelFactory> type_models_;
  std::unordered_map<int, ViewModelFactory> view_models_;
};

// The process's bindings, filled by RegisterBuiltinModels on first use.
const ModelBindings& BuiltinModelBindings();

// Binds every implementation that the library has. Each subsystem that
// builds models adds one call of its own Register<X>Models(bindings) here.
void RegisterBuiltinModels(ModelBindings& bindings);

}  // namespace tv
