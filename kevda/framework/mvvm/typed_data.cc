#include "kevda/framework/mvvm/typed_data.h"

namespace kevda {

// Out of line so that the vtables live in this library only.
TypedDataStruct::~TypedDataStruct() = default;
TypedActionArgs::~TypedActionArgs() = default;
TypedActionResult::~TypedActionResult() = default;
TypedEvent::~TypedEvent() = default;
BaseState::~BaseState() = default;

constinit bool BaseState::detecting_circular_reference = false;
constinit std::vector<std::shared_ptr<void>>
    BaseState::circular_detection_references;

}  // namespace kevda
