#include "quenmark/models/memory/memory_report.h"

#include "kevda/framework/mvvm/model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Memory {
namespace {

constexpr int kAnalyticsBusinessEvent = 4;

}  // namespace

void ReportMemoryEvent(const std::string& splicing_code,
                       const base::variant::Variant* properties) {
  kevda::BaseModel* analytics = BizModelOf("kAnalytics");
  if (!analytics)
    return;
  base::variant::Variant event(base::variant::kVariantTypeMap);
  event.Set("splicing_code", base::variant::Variant(splicing_code));
  event.Set("properties", properties ? *properties
                                     : base::variant::Variant(
                                           base::variant::kVariantTypeMap));
  analytics->Call(kAnalyticsBusinessEvent, &event, nullptr);
}

base::variant::Variant Mv58(const std::string& value) {
  base::variant::Variant properties(base::variant::kVariantTypeMap);
  properties.Set("MV58", base::variant::Variant(value));
  return properties;
}

}  // namespace tv::Memory
