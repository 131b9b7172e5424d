// The exported view-model functions (declared in
// quenmark/include/quenmark_exports.h) and their steps. A handle is the
// address of the view model that the module runtime's view-model provider
// made; it is valid from KEVDAViewModelOf until KEVDAViewModelRelease, and
// only the handles in the live set are accepted.
#pragma once

#include <cstdint>
#include <string>

#include "quenmark/include/quenmark_exports.h"

namespace tv {

// True for a live handle; otherwise logs "invalid view model: " + handle.
bool IsValidViewModel(void* handle);
// Whether the handle's type has an adapter; otherwise logs "vm instance not
// exist, vm_id:" or "vm wrapper not exist, vm_id:" + handle.
bool HasViewModelWrapper(void* handle);
// Hands the action to the adapter of the handle's type.
bool HandleVmAction(void* handle, int action_id, const std::string& params);
// Hands the observation to the adapter of the handle's type; the descriptor
// is released at once when there is none.
void ViewModelObserveState(void* handle,
                           int state_id,
                           KEVDAJsonCallback callback,
                           ArcDescriptor* descriptor);

}  // namespace tv
