// The entity reading over a general JsonValue tree. It settles every text the
// On-Demand reading in BaseEntityObject::CreateFromJson leaves to it (text
// that is not JSON, numbers beyond 64 bits, nesting at the depth limit), and
// it states what that reading must give for any text: the tests and the fuzz
// target hold both to the same records.
#pragma once

#include <memory>
#include <string_view>

#include "kevda/services/chat/protocols/entity_object.h"

namespace kevda {

// Never null; logs as CreateFromJson does.
std::unique_ptr<BaseEntityObject> DecodeEntityFromJsonValue(
    std::string_view json);

}  // namespace kevda
