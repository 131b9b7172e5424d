// Tests of the mock layer point it at their stand-in backend and make its
// switch read afresh.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_switch.h"

namespace kevda::mock {

class MockBackendTestPeer {
 public:
  static void Set(std::optional<std::string> address) {
    MockBackendOverride::Set(std::move(address));
  }
};

class MockSwitchTestPeer {
 public:
  static void Forget() { MockSwitchCache::Forget(); }
};

// `address` replaces the build setting until the next call; an empty
// optional restores the build setting.
inline void SetMockBackendForTest(std::optional<std::string> address) {
  MockBackendTestPeer::Set(std::move(address));
}

// The next IsMockEnabled reads afresh.
inline void ResetMockSwitchForTest() {
  MockSwitchTestPeer::Forget();
}

}  // namespace kevda::mock
