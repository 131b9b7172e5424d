// The memory pages' analytics: one business event through kAnalytics.
#pragma once

#include <string>

#include "base/variant/variant.h"

namespace tv::Memory {

// Reports `splicing_code` with `properties` (an empty map when null) as a
// business event (kAnalytics method 4); skipped while kAnalytics is unbound.
// The outcome is not looked at.
void ReportMemoryEvent(const std::string& splicing_code,
                       const base::variant::Variant* properties = nullptr);

// {"MV58": value}, the one property of the memory pages' reports.
base::variant::Variant Mv58(const std::string& value);

}  // namespace tv::Memory
