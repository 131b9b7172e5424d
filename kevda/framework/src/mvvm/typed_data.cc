#include "kevda/framework/src/mvvm/typed_data.h"

namespace kevda {

// Out of line so that the vtables live in this library only.
TypedDataStruct::~TypedDataStruct() = default;
TypedActionArgs::~TypedActionArgs() = default;
TypedActionResult::~TypedActionResult() = default;
TypedEvent::~TypedEvent() = default;
BaseState::~BaseState() = default;

}  // namespace kevda
