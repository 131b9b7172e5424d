// The exported business-model functions (declared in
// quenmark/include/quenmark_exports.h) and what the library's own
// callers use of them.
#pragma once

#include <string_view>

#include "quenmark/include/quenmark_exports.h"

namespace kevda {
class BaseModel;
}  // namespace kevda

namespace tv {

// The business model of `name`, or null: silently for "kCommon" while the
// module runtime has no providers yet (the configuration store asks it for
// data strings that early), otherwise with "invalid model type: " logged.
kevda::BaseModel* GetModel(std::string_view name);

}  // namespace tv
