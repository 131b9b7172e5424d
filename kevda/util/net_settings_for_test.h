// Tests point the network settings at their stand-in servers.
#pragma once

#include "kevda/util/net_settings.h"

namespace kevda::utils {

class NetSettingsTestPeer {
 public:
  static void Set(const NetSettings& settings) {
    NetSettingsOverride::Set(settings);
  }
};

// The settings GetNetSettings answers from now on.
inline void SetNetSettingsForTest(const NetSettings& settings) {
  NetSettingsTestPeer::Set(settings);
}

}  // namespace kevda::utils
