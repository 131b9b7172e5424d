// The three registration tables of the module runtime: business models and
// typed models by name, view models by integer type id. Which names and ids
// exist is fixed by the generated rows (idl/models/registry.json); each row is
// bound to its implementation by the code that builds it, one registration
// call per subsystem in RegisterBuiltinModels, and the entry takes its key
// from the class, so a class can only be bound under its own row. A row that
// nobody bound yet answers like an unknown key (no model), and says so in the
// log.
//
// No lock: bindings are made before the runtime's Init, on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/type_model.h"
#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/generated/model_registry_table.h"

namespace tv {

using ModelFactory = std::function<std::shared_ptr<kevda::Model>()>;
using ViewModelFactory = std::function<std::shared_ptr<kevda::ViewModel>()>;
using ModelFactoryMap = std::unordered_map<std::string_view, ModelFactory>;
using ViewModelFactoryMap = std::unordered_map<int, ViewModelFactory>;

// One table entry each, keyed by the row the class belongs to: a business
// model's class is named by its row (the generated BizModelRowOf), a typed
// model or view model takes the name or type id of the generated stub it
// derives from. So a class cannot be entered under another row's key, and a
// class that belongs to no row cannot be entered at all. The keys view the
// rows' constant texts.
template <typename T>
concept HasBizModelRow = requires {
  registry_table::BizModelRowOf<T>::kName;
};

template <typename T>
concept HasTypeModelRow = requires {
  typename T::TypeModelRowStub;
  T::TypeModelRowStub::kTypeModelName;
}
&&std::is_base_of_v<typename T::TypeModelRowStub, T>;

template <typename T>
concept HasViewModelRow = requires {
  typename T::ViewModelRowStub;
  T::ViewModelRowStub::kViewModelTypeId;
}
&&std::is_base_of_v<typename T::ViewModelRowStub, T>;

namespace registry_internal {

template <typename T>
std::pair<std::string_view, ModelFactory> NamedEntry(std::string_view name) {
  return {name, [name]() -> std::shared_ptr<kevda::Model> {
            auto model = std::make_shared<T>();
            model->SetType(name);
            return model;
          }};
}

template <int Id, typename T>
std::pair<const int, ViewModelFactory> ViewModelEntry() {
  return {Id, []() -> std::shared_ptr<kevda::ViewModel> {
            return std::make_shared<T>();
          }};
}

template <typename>
inline constexpr bool kKeyedByHand = false;

}  // namespace registry_internal

template <typename T>
std::pair<std::string_view, ModelFactory> RegisterBizModel() {
  static_assert(std::is_base_of_v<kevda::BaseModel, T>,
                "business models derive from BaseModel");
  static_assert(HasBizModelRow<T>,
                "this class is named by no business-model row");
  return registry_internal::NamedEntry<T>(
      registry_table::BizModelRowOf<T>::kName);
}

template <typename T>
std::pair<std::string_view, ModelFactory> RegisterTypeModel() {
  static_assert(std::is_base_of_v<kevda::TypeModel, T>,
                "typed models derive from TypeModel");
  static_assert(HasTypeModelRow<T>,
                "a typed model derives from the generated stub of its row");
  return registry_internal::NamedEntry<T>(T::TypeModelRowStub::kTypeModelName);
}

template <typename T>
std::pair<const int, ViewModelFactory> RegisterViewModel() {
  static_assert(std::is_base_of_v<kevda::ViewModel, T>,
                "view models derive from ViewModel");
  static_assert(HasViewModelRow<T>,
                "a view model derives from the generated stub of its row");
  return registry_internal::ViewModelEntry<
      T::ViewModelRowStub::kViewModelTypeId, T>();
}

// The forms that name the key by hand are refused: the key is the row's.
template <typename T>
std::pair<std::string_view, ModelFactory> RegisterBizModel(std::string_view) {
  static_assert(registry_internal::kKeyedByHand<T>,
                "a business model takes its key from its row: "
                "RegisterBizModel<T>()");
  return {};
}

template <typename T>
std::pair<std::string_view, ModelFactory> RegisterTypeModel(std::string_view) {
  static_assert(registry_internal::kKeyedByHand<T>,
                "a typed model takes its key from its stub: "
                "RegisterTypeModel<T>()");
  return {};
}

template <int Id, typename T>
std::pair<const int, ViewModelFactory> RegisterViewModel() {
  static_assert(HasViewModelRow<T>,
                "a view model derives from the generated stub of its row");
  if constexpr (HasViewModelRow<T>) {
    static_assert(T::ViewModelRowStub::kViewModelTypeId == Id,
                  "this view model's stub belongs to another type id");
  }
  return RegisterViewModel<T>();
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
