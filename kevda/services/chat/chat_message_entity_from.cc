// The entity factory sits apart from the base class: it knows every entity
// kind.
#include "base/log/log_writer.h"
#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda {

// Picks a maker by exact comparison of the type text, so "REPLACE" or "Text" ends at the error
// line. The object stays the caller's, but a maker may move text out of it. The type text does not
// prove the object's class; the makers deal with a mismatch themselves, and the result then
// differs by kind: null for text, an empty entity for image and security.
std::unique_ptr<ChatMessageEntity> ChatMessageEntity::From(
    BaseEntityObject* object) {
  if (!object) {
    KLOG(1) << "ChatMessageEntity::From object is nullptr";
    return nullptr;
  }
  const std::string& type = object->type;
  if (type == TextEntityObject::kEntityType)
    return TextMessageEntityImpl::From(object);
  if (type == MetaEntityObject::kEntityType)
    return MakeMetaMessageEntity(object);
  if (type == ContinueStepEntityObject::kEntityType)
    return MakeContinueStepMessageEntity(object);
  if (type == ImageEntityObject::kEntityType)
    return MakeImageMessageEntity(object);
  if (type == SecurityEntityObject::kEntityType)
    return SecurityMessageEntityImpl::From(object);
  KLOG(1) << "ChatMessageEntity::From not support type: " << LogExcerpt(type);
  return nullptr;
}

}  // namespace kevda
