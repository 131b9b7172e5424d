#include "quenmark/module_runtime/model_registry.h"

#include "base/log/log_writer.h"
#include "quenmark/generated/model_registry_table.h"

namespace tv {

namespace {

template <typename Rows>
const std::string_view* RowName(const Rows& rows, std::string_view name) {
  for (const auto& row : rows) {
    if (row.name == name)
      return &row.name;
  }
  return nullptr;
}

}  // namespace

ModelBindings::ModelBindings() = default;
ModelBindings::~ModelBindings() = default;

bool ModelBindings::BindBizModel(
    std::pair<std::string_view, ModelFactory> entry) {
  const std::string_view* row =
      RowName(registry_table::kBizModels, entry.first);
  if (!row) {
    KLOG(1) << "no business model row for: " << entry.first;
    return false;
  }
  if (!biz_models_.emplace(*row, std::move(entry.second)).second) {
    KLOG(1) << "business model bound twice: " << entry.first;
    return false;
  }
  return true;
}

bool ModelBindings::BindTypeModel(
    std::pair<std::string_view, ModelFactory> entry) {
  const std::string_view* row =
      RowName(registry_table::kTypeModels, entry.first);
  if (!row) {
    KLOG(1) << "no type model row for: " << entry.first;
    return false;
  }
  if (!type_models_.emplace(*row, std::move(entry.second)).second) {
    KLOG(1) << "type model bound twice: " << entry.first;
    return false;
  }
  return true;
}

bool ModelBindings::BindViewModel(
    std::pair<const int, ViewModelFactory> entry) {
  bool has_row = false;
  for (const auto& row : registry_table::kViewModels)
    has_row = has_row || row.id == entry.first;
  if (!has_row) {
    KLOG(1) << "no view model row for: " << entry.first;
    return false;
  }
  if (!view_models_.emplace(entry.first, std::move(entry.second)).second) {
    KLOG(1) << "view model bound twice: " << entry.first;
    return false;
  }
  return true;
}

ModelFactoryMap ModelBindings::BuildBizModelTable() const {
  ModelFactoryMap table;
  for (const auto& row : registry_table::kBizModels) {
    auto bound = biz_models_.find(row.name);
    if (bound != biz_models_.end()) {
      table.emplace(row.name, bound->second);
      continue;
    }
    std::string_view name = row.name;
    table.emplace(name, [name]() -> std::shared_ptr<kevda::Model> {
      KLOG(4) << "business model not built yet: " << name;
      return nullptr;
    });
  }
  return table;
}

ModelFactoryMap ModelBindings::BuildTypeModelTable() const {
  ModelFactoryMap table;
  for (const auto& row : registry_table::kTypeModels) {
    auto bound = type_models_.find(row.name);
    if (bound != type_models_.end()) {
      table.emplace(row.name, bound->second);
      continue;
    }
    std::string_view name = row.name;
    table.emplace(name, [name]() -> std::shared_ptr<kevda::Model> {
      KLOG(4) << "type model not built yet: " << name;
      return nullptr;
    });
  }
  return table;
}

ViewModelFactoryMap ModelBindings::BuildViewModelTable() const {
  ViewModelFactoryMap table;
  for (const auto& row : registry_table::kViewModels) {
    auto bound = view_models_.find(row.id);
    if (bound != view_models_.end()) {
      table.emplace(row.id, bound->second);
      continue;
    }
    int id = row.id;
    table.emplace(id, [id]() -> std::shared_ptr<kevda::ViewModel> {
      KLOG(4) << "view model not built yet: " << id;
      return nullptr;
    });
  }
  return table;
}

const ModelBindings& BuiltinModelBindings() {
  static ModelBindings bindings;
  [[maybe_unused]] static const bool registered = [] {
    RegisterBuiltinModels(bindings);
    return true;
  }();
  return bindings;
}

}  // namespace tv
