// Tests only: while a ScopedCollectRegistrationsForTest lives, the log
// collection knows only what was registered after it was made; its end puts
// back what was registered before. Entries are otherwise kept for the
// process, so a case's own would pile up into the collections of every case
// after it.
#pragma once

#include <mutex>
#include <utility>

#include "kevda/util/log_collector.h"
#include "kevda/util/log_collector_registrations.h"

namespace kevda::utils::log_collection {

class ScopedCollectRegistrationsForTest {
 public:
  ScopedCollectRegistrationsForTest() {
    std::lock_guard lock(internal::RegistrationsMutex());
    saved_ =
        std::exchange(internal::TheRegistrations(), internal::Registrations());
  }
  ~ScopedCollectRegistrationsForTest() {
    std::lock_guard lock(internal::RegistrationsMutex());
    internal::TheRegistrations() = std::move(saved_);
  }
  ScopedCollectRegistrationsForTest(const ScopedCollectRegistrationsForTest&) =
      delete;
  ScopedCollectRegistrationsForTest& operator=(
      const ScopedCollectRegistrationsForTest&) = delete;

 private:
  internal::Registrations saved_;
};

}  // namespace kevda::utils::log_collection
