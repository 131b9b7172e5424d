#include "kevda/framework/mvvm/model_provider.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

ModelProvider::~ModelProvider() = default;
void ModelProvider::Init() {}
void ModelProvider::UnInit() {}

BaseModelProvider::BaseModelProvider(FactoryMap&& factories)
    : factories_(std::move(factories)) {}
BaseModelProvider::~BaseModelProvider() {
  UnInit();
}

void BaseModelProvider::UnInit() {
  // Emptied before the models go, so that a model whose destruction looks a
  // model up finds a consistent table.
  auto released = std::move(models_);
  models_.clear();
  // Each model was initialised here, and is told here that it ends: a model
  // that took itself into a service's listeners in Init leaves them before
  // it is destroyed, instead of being called there after it is gone. While
  // they end, a lookup finds nothing rather than making a model anew.
  releasing_ = true;
  for (auto& [name, model] : released)
    model->UnInit();
  released.clear();
  releasing_ = false;
}

Model* BaseModelProvider::ModelOf(std::string_view name) {
  if (releasing_) {
    KLOG(4) << "model looked up while the models end: " << name;
    return nullptr;
  }
  std::string key(name);
  auto held = models_.find(key);
  if (held != models_.end())
    return held->second.get();
  return CreateModel(std::move(key));
}

Model* BaseModelProvider::CreateModel(std::string key) {
  const std::string_view name = key;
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
