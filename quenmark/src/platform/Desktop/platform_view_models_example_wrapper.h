// The JSON adapter of the example view model (type 1). Whoever fills the
// adapter registry enters it with RegistryViewModelInstance(1, ...).
#pragma once

#include "quenmark/src/platform/Desktop/platform_view_models_wrapper.h"

namespace tv::Example {

// The one adapter, made on first use and kept for the life of the process.
IViewModelWrapper* ExampleViewModelWrapperInstance();

}  // namespace tv::Example
