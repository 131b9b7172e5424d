#include "kevda/services/update/update_log.h"

#include <cassert>
#include <memory>
#include <utility>

#include "base/threading/looper.h"

namespace UPDATE_CORE {

void PrintTaggedUpdateLog(std::string&& /*tag*/,
                          std::string&& file,
                          int32_t line,
                          std::string&& function,
                          int32_t level,
                          std::string&& text) {
  ::base::log::PrintLog("UDC", std::move(file), line, std::move(function),
                        level, std::move(text));
}

void AssertOnUpdateLooper(const char* what) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    KLOG(1) << what << " called off kevda's main looper";
    assert(false && "update component used off the main looper");
  }
}

}  // namespace UPDATE_CORE
