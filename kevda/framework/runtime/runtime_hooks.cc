/*
 * Both accessors return the same process-wide hook table, one writable, one const.
 */
#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda {

namespace {
RuntimeHooks& Hooks() {
  // Every slot starts null, and filled slots aren't tied to one runtime's lifetime.
  static RuntimeHooks hooks;
  return hooks;
}
}  // namespace

RuntimeHooks& MutableRuntimeHooks() {
  return Hooks();
}

const RuntimeHooks& GetRuntimeHooks() {
  return Hooks();
}

}  // namespace kevda
