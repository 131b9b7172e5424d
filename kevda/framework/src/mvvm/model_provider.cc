#include "kevda/framework/src/mvvm/model_provider.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

ModelProvider::~ModelProvider() = default;
void ModelProvider::Init() {}
void ModelProvider::UnInit() {}

BaseModelProvider::BaseModelProvider(FactoryMap&& factories)
    : factories_(std::move(factories)) {}
BaseModelProvider::BaseModelProvider(const BaseModelProvider&) = default;
BaseModelProvider::BaseModelProvider(BaseModelProvider&&) = default;
BaseModelProvider& BaseModelProvider::operator=(const BaseModelProvider&) =
    default;
BaseModelProvider& BaseModelProvider::operator=(BaseModelProvider&&) = default;
BaseModelProvider::~BaseModelProvider() = default;

void BaseModelProvider::UnInit() {
  // Emptied before the models go, so that a model whose destruction looks a
  // model up finds a consistent table.
  auto released = std::move(models_);
  models_.clear();
}

Model* BaseModelProvider::ModelOf(std::string_view name) {
  std::string key(name);
  auto held = models_.find(key);
  if (held != models_.end())
    return held->second.get();

  auto factory = factories_.find(name);
  if (factory == factories_.end())
    return nullptr;  // the caller reports the unknown name
  std::shared_ptr<Model> model = factory->second();
  if (!model) {
    KLOG(1) << "model factory made no model: " << name;
    return nullptr;
  }
  model->Init();
  // Init may have looked up other models; insert only now.
  auto [slot, inserted] = models_.emplace(std::move(key), std::move(model));
  return slot->second.get();
}

}  // namespace kevda
