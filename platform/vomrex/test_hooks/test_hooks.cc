// The test hooks' entry points (vomrex/vomrex_test_hooks.h) on the library's
// own internals; compiled into the test copy of the library only.
#include <string>

#include "engine.h"
#include "layer_log.h"
#include "property_store.h"
#include "vomrex/vomrex_test_hooks.h"

extern "C" {

void vomrex_test_reset(void) {
  vomrex_shutdown();
  // A test reads every line the library writes.
  vomrex::internal::SetLayerLogLevel(6);
}

int32_t vomrex_test_publish_property(const char* path,
                                     const vomrex_variant_t* value) {
  return vomrex::internal::PublishProperty(path, value);
}

vomrex_variant_t* vomrex_test_read_property(const char* path) {
  return vomrex::internal::ReadStoredProperty(path);
}

int32_t vomrex_test_raise_event(const char* category,
                                const vomrex_variant_t* event) {
  if (category == nullptr || event == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (!vomrex::internal::IsEventCategory(category)) {
    return VOMREX_ERR_UNKNOWN_PATH;
  }
  return vomrex::internal::RaiseEvent(category,
                                      vomrex::internal::DeepCopy(event));
}

int32_t vomrex_test_flush_events(void) {
  return vomrex::internal::FlushEvents();
}

void vomrex_test_fail_startup(int32_t result) {
  vomrex::internal::FailNextStartup(result);
}

vomrex_variant_t* vomrex_test_startup_settings(void) {
  return vomrex::internal::StartupSettings();
}

vomrex_variant_t* vomrex_test_join_parameters(const char* channel) {
  return vomrex::internal::RecordedJoinParameters(channel);
}

}  // extern "C"
