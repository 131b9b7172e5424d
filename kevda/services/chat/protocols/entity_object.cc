/*
 * Holds the two-step creation from JSON, the error line for a failed As and the display rules. The
 * base class counts as displayable, so an object of an unknown type does too; some classes need a
 * non-empty msg, and others never display.
 */
#include "kevda/services/chat/protocols/entity_object.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/entity_json_value_decoder.h"
#include "kevda/services/chat/protocols/entity_ondemand_decoder.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

namespace kevda {

BaseEntityObject::BaseEntityObject(std::string type_text)
    : type(std::move(type_text)) {}

BaseEntityObject::~BaseEntityObject() = default;

bool BaseEntityObject::IsDisplayable() const {
  return true;
}

std::unique_ptr<BaseEntityObject> BaseEntityObject::CreateFromJson(
    std::string_view json) {
  // The first reading may give null, which means it left the text undecided. The second takes the
  // whole text from the start and never gives null, which keeps CreateFromJson's promise.
  if (std::unique_ptr<BaseEntityObject> object = DecodeEntityOnDemand(json))
    return object;
  return DecodeEntityFromJsonValue(json);
}

void BaseEntityObject::LogTypeMismatch(std::string_view expected) const {
  KLOG(1) << "invalid type: expected type " << expected << ", but got type "
          << LogExcerpt(type);
}

bool TextEntityObject::IsDisplayable() const {
  return !msg.empty();
}

bool SecurityEntityObject::IsDisplayable() const {
  return !msg.empty();
}

bool ContinueStepEntityObject::IsDisplayable() const {
  return !msg.empty();
}

bool DeleteMsgEntityObject::IsDisplayable() const {
  return false;
}

bool ReplaceEntityObject::IsDisplayable() const {
  return false;
}

bool MetaEntityObject::IsDisplayable() const {
  return false;
}

}  // namespace kevda
