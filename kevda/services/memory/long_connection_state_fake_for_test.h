// Tests only: the long connection's state slots filled with a stand-in that
// keeps the listeners, so that a test can announce state changes on the main
// looper. The slots' earlier values come back at the end.
#pragma once

#include <algorithm>
#include <vector>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda::test {

class ScopedLongConnectionStateFake {
 public:
  explicit ScopedLongConnectionStateFake(bool fill = true) {
    // The long connection fills empty slots once, when the built-in
    // services are registered: do that first so that it keeps its own
    // slots for the tests after this one.
    RegisterBuiltinServices();
    RuntimeHooks& hooks = MutableRuntimeHooks();
    saved_add_ = hooks.add_long_connection_state_listener;
    saved_remove_ = hooks.remove_long_connection_state_listener;
    if (fill) {
      hooks.add_long_connection_state_listener =
          [](LongConnectionStateListener* listener) {
            listeners().push_back(listener);
            return true;
          };
      hooks.remove_long_connection_state_listener =
          [](LongConnectionStateListener* listener) {
            std::erase(listeners(), listener);
          };
    } else {
      hooks.add_long_connection_state_listener = nullptr;
      hooks.remove_long_connection_state_listener = nullptr;
    }
  }
  ~ScopedLongConnectionStateFake() {
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.add_long_connection_state_listener = saved_add_;
    hooks.remove_long_connection_state_listener = saved_remove_;
    listeners().clear();
  }
  ScopedLongConnectionStateFake(const ScopedLongConnectionStateFake&) = delete;
  ScopedLongConnectionStateFake& operator=(
      const ScopedLongConnectionStateFake&) = delete;

  // On the main looper.
  static void Announce(int32_t new_state, int32_t last_state) {
    std::vector<LongConnectionStateListener*> copy = listeners();
    for (LongConnectionStateListener* listener : copy)
      listener->OnLongConnectionStateChanged(new_state, last_state, 0);
  }
  static std::vector<LongConnectionStateListener*>& listeners() {
    static std::vector<LongConnectionStateListener*> list;
    return list;
  }

 private:
  decltype(RuntimeHooks::add_long_connection_state_listener) saved_add_;
  decltype(RuntimeHooks::remove_long_connection_state_listener) saved_remove_;
};

}  // namespace kevda::test
