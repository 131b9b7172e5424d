// The process-wide switch of the developer mock layer: the stored flag
// "mock_enabled" of the shared key-value store, read once per process and
// always off in release builds.
#pragma once

namespace kevda::mock {

// The stored flag; false when absent or when the store cannot be opened.
bool GetDebugAssistantMockEnabled();
// Stores the flag; it takes effect at the next process start.
void SetDebugAssistantMockEnabled(bool enabled);
// Fixed by the first call: false in release builds and in builds that name
// no mock backend (mock_backend.h), else the stored flag.
bool IsMockEnabled();

// What IsMockEnabled fixed. Only the tests' peer (mock_backend_for_test.h)
// makes it read afresh, after changing what it reads.
class MockSwitchCache {
 private:
  friend class MockSwitchTestPeer;
  static void Forget();
};

}  // namespace kevda::mock
