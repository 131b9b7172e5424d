/*
 * Builds a dictionary for a stream's transport state or for a report and hands it to RaiseEvent,
 * keeping no state between calls.
 */
#include "transport/transport_events.h"

#include "engine.h"
#include "variant.h"

namespace vomrex::internal {
namespace {

// Copies the text, so a view of a temporary, such as the joined pair in RaiseReport, may be
// passed.
vomrex_variant* TransText(std::string_view text) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_STRING);
  v->bytes.assign(text);
  return v;
}

}  // namespace

void RaiseTransState(const std::string& stream_id,
                     bool connected,
                     int32_t err) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", TransText("vosket-trans-state"));
  PutEntry(e, "id", TransText(stream_id));
  PutEntry(e, "connected", vomrex_variant_bool_alloc(connected));
  PutEntry(e, "err", vomrex_variant_int32_alloc(err));
  RaiseEvent("event.custom", e);
}

void RaiseReport(std::string_view type,
                 std::string_view code,
                 const ReportFields& fields) {
  vomrex_variant* array = NewVariant(VOMREX_TYPE_ARRAY);
  for (const auto& [key, value] : fields) {
    // The receiver splits at the first '=' and drops an empty side.
    if (key.empty() || value.empty() || key.find('=') != std::string::npos) {
      // A key "a=b" with value "c" would be read back as "a" and "b=c"; an '=' in the value does
      // no harm.
      continue;
    }
    array->items.push_back(TransText(key + "=" + value));
  }
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", TransText(type));
  PutEntry(e, "event-code", TransText(code));
  // Present even when every field was skipped, as an empty array.
  PutEntry(e, "report-fields", array);
  RaiseEvent("event.exception", e);
}

}  // namespace vomrex::internal
