// Entries for the tests' own models: stand-ins that belong to no row of the
// registration tables (they derive from the framework's bases, not from a
// generated stub, and no business-model row names them), bound by hand under
// a row's key so that ModelBindings' run-time checks meet them. A class that
// has a row takes its key from it (model_registry.h), in tests as well.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "quenmark/module_runtime/model_registry.h"

namespace tv::test {

template <typename T>
std::pair<std::string_view, ModelFactory> StandInBizModel(
    std::string_view name) {
  static_assert(std::is_base_of_v<kevda::BaseModel, T>,
                "business models derive from BaseModel");
  static_assert(!HasBizModelRow<T>,
                "a class with a row takes its key from it: "
                "RegisterBizModel<T>()");
  return registry_internal::NamedEntry<T>(name);
}

template <typename T>
std::pair<std::string_view, ModelFactory> StandInTypeModel(
    std::string_view name) {
  static_assert(std::is_base_of_v<kevda::TypeModel, T>,
                "typed models derive from TypeModel");
  static_assert(!HasTypeModelRow<T>,
                "a class with a stub takes its key from it: "
                "RegisterTypeModel<T>()");
  return registry_internal::NamedEntry<T>(name);
}

template <int Id, typename T>
std::pair<const int, ViewModelFactory> StandInViewModel() {
  static_assert(std::is_base_of_v<kevda::ViewModel, T>,
                "view models derive from ViewModel");
  static_assert(!HasViewModelRow<T>,
                "a class with a stub takes its id from it: "
                "RegisterViewModel<T>()");
  return registry_internal::ViewModelEntry<Id, T>();
}

}  // namespace tv::test
