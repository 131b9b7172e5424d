#include "pallox/core/pallox_log.h"

#include <stdexcept>

#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_center.h"

namespace pallox {

void Log(int32_t level,
         const char* file,
         int32_t line,
         const char* function,
         const std::string& message) {
  auto param = PalloxCenter::GetInstance()->param();
  if (!param) {
    return;
  }
  auto center = param->mediatorCenter;
  if (!center || !center->logMediator) {
    return;
  }
  try {
    center->logMediator->log(level, file, line, function, message);
  } catch (const std::runtime_error&) {
    // No logger injected: a log line never ends the work it describes.
  }
}

}  // namespace pallox
