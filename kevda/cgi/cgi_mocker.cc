#include "kevda/cgi/cgi_mocker.h"

#include <memory>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda::mock {

std::shared_ptr<ICgiMocker> CreateCgiMocker() {
  // A release build never mocks, whatever maker is installed; the mock
  // layer's own maker answers null while its switch is off.
  if (Runtime::StartupConfig().is_release_version)
    return nullptr;
  auto create = GetRuntimeHooks().create_cgi_mocker;
  if (!create)
    return nullptr;
  auto mocker = create();
  if (mocker) {
    KLOG(6) << "[Mock] "
            << "Create Cgi Mocker";
  }
  return mocker;
}

}  // namespace kevda::mock
