#include "kevda/services/sse/sse_mocker.h"

#include <memory>

#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda::mock {

std::shared_ptr<ISSEMocker> CreateSSEMocker() {
  // A release build never mocks, whatever maker is installed; the mock
  // layer's own maker answers null while its switch is off.
  if (Runtime::StartupConfig().is_release_version)
    return nullptr;
  auto create = GetRuntimeHooks().create_sse_mocker;
  return create ? create() : nullptr;
}

}  // namespace kevda::mock
