// Tests only: puts the updater's process-wide state back to that of a fresh
// start. Not part of the shell; only tests include it.
#pragma once

#include <chrono>

#include "update_tasks/updater_state.h"

namespace tavelin::update_tasks {

inline void reset_updater_state_for_test(UpdaterState& state) {
  state.kevda_update_ability = false;
  state.offer_from_kevda = false;
  state.notify_upgrade_failure = false;
  state.wait_for_ability_change = true;
  while (state.ability_changed.WaitFor(std::chrono::milliseconds(0))) {
  }
  state.TakeInstallTask();
}

}  // namespace tavelin::update_tasks
