// The property store's entry points for the rest of the library.
#pragma once

#include <cstdint>

#include "variant.h"

namespace vomrex::internal {

// Stores a value as the library itself does (a default device, what the
// start named): the path and the value's type are checked, the path's
// operations are not, so get-only paths can be given values.
int32_t PublishProperty(const char* path, const vomrex_variant* value);

// A copy of the stored value whatever operations the path takes (a set-only
// path included); null when the path is unknown or holds no value.
vomrex_variant* ReadStoredProperty(const char* path);

}  // namespace vomrex::internal
