// The entity reading of a streamed answer's events: each event's JSON text
// is read straight into the record of its type with simdjson's On-Demand
// API, no value tree in between. It gives exactly what the JsonValue reading
// (entity_json_value_decoder.h) gives; text it cannot settle on its own
// (not JSON, a number beyond 64 bits, nesting at the depth limit, a root
// that is not an object) it leaves to that reading. Flat objects, nearly
// every event, are read by a plainer pass still.
#pragma once

#include <memory>
#include <string_view>

#include "kevda/services/biz/chat/src/protocols/entity_object.h"

namespace kevda {

// The record of `json`, or null when the text is left to the JsonValue
// reading (nothing is logged then). Thread-safe: each thread keeps its own
// parser.
std::unique_ptr<BaseEntityObject> DecodeEntityOnDemand(std::string_view json);

// The same for a text that is one flat object (strings without "\u"
// escapes, integers of at most 18 digits, booleans, nulls), read in one plain
// pass; null, with nothing logged, for any other text, which is then left to
// DecodeEntityOnDemand.
std::unique_ptr<BaseEntityObject> DecodeEntityFlat(std::string_view json);

}  // namespace kevda
