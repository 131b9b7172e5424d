// Tests only: the machine the device identity is read from, its lock wait,
// and the identity of this process forgotten.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kevda/services/analytics/event_reporter/analytics_device_id.h"

namespace ZDMacID {

class CSeqIDGeneratorTestPeer {
 public:
  // The sysfs root (empty: "/sys").
  static void SetSysfsRoot(const std::string& root) {
    auto& state = CSeqIDGenerator::State();
    std::lock_guard lock(state.mutex);
    state.sysfs_root = root.empty() ? "/sys" : root;
  }
  // The brand text (nullopt: the processor's; empty: none).
  static void SetBrand(std::optional<std::string> brand) {
    auto& state = CSeqIDGenerator::State();
    std::lock_guard lock(state.mutex);
    static const auto machine = state.read_brand;
    if (!brand) {
      state.read_brand = machine;
      return;
    }
    state.read_brand = [brand = std::move(*brand)] {
      return brand.empty() ? std::nullopt : std::optional<std::string>(brand);
    };
  }
  // The lock wait (zero: kLockWait).
  static void SetLockWait(std::chrono::milliseconds wait) {
    auto& state = CSeqIDGenerator::State();
    std::lock_guard lock(state.mutex);
    state.lock_wait = wait.count() > 0 ? wait : CSeqIDGenerator::kLockWait;
  }
  // Forgets the identity of this process.
  static void Reset() {
    auto& state = CSeqIDGenerator::State();
    std::lock_guard lock(state.mutex);
    state.once = std::make_unique<std::once_flag>();
  }
  // Whether the last Generate wrote the profile.
  static bool last_generate_wrote() {
    return CSeqIDGenerator::State().last_wrote.load();
  }
};

}  // namespace ZDMacID
