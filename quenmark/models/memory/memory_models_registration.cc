#include "quenmark/models/memory/memory_models_registration.h"

#include "quenmark/models/memory/memory_biz_model_impl.h"
#include "quenmark/models/memory/memory_config_view_model_impl.h"
#include "quenmark/models/memory/memory_list_view_model_impl.h"
#include "quenmark/models/memory/memory_search_view_model_impl.h"

namespace tv::Memory {

void RegisterMemoryModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<MemoryBizModelImpl>());
  bindings.BindViewModel(RegisterViewModel<MemorySearchViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<MemoryListViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<MemoryConfigViewModelImpl>());
}

}  // namespace tv::Memory
