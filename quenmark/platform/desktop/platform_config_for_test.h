// Tests of the desktop configuration give it the business layer's values.
#pragma once

#include <mutex>
#include <utility>

#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

class DesktopConfigTestPeer {
 public:
  static void SetCommonDataStringReader(
      DesktopConfigImpl& config,
      DesktopConfigImpl::CommonDataStringReader reader) {
    std::lock_guard hold(config.lock_);
    config.common_reader_ =
        reader ? std::move(reader)
               : DesktopConfigImpl::ModelCommonDataStringReader();
  }
};

}  // namespace tv
