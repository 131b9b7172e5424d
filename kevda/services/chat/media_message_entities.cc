/*
 * Builds the meta, image and continue-step entities from parsed entity objects and turns them back
 * into variant maps. Each Make function first creates an empty entity, then casts the object to
 * the kind it expects and copies the fields over; a null object or one of another kind leaves the
 * entity empty. The constructors fix the entity's type and its custom key. Image entities share
 * one process-wide counter for their keys.
 */
#include "kevda/services/chat/media_message_entities.h"

#include <atomic>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/entity_object.h"

namespace kevda {

namespace {

// Entities are made on kevda's main looper; the count is atomic all the same
// so that a stray caller cannot hand out one key twice.
std::atomic<int32_t> g_image_entity_count{0};

}  // namespace

// The special members are defaulted here and not in the header, so that they are compiled in this
// file only.
IChatImageEntity::IChatImageEntity() = default;
IChatImageEntity::IChatImageEntity(const IChatImageEntity&) = default;
IChatImageEntity& IChatImageEntity::operator=(const IChatImageEntity&) =
    default;
IChatImageEntity::~IChatImageEntity() = default;

IChatContinueStepEntity::IChatContinueStepEntity() = default;
IChatContinueStepEntity::IChatContinueStepEntity(
    const IChatContinueStepEntity&) = default;
IChatContinueStepEntity& IChatContinueStepEntity::operator=(
    const IChatContinueStepEntity&) = default;
IChatContinueStepEntity::~IChatContinueStepEntity() = default;

// The intermediate class fixes the type tag; the value is handed on to ChatMessageEntity
// unchanged.
MetaMessageEntity::MetaMessageEntity(uint64_t value)
    : ChatMessageEntity(ChatMessageEntityType::kMeta, value) {}

MetaMessageEntityImpl::MetaMessageEntityImpl(uint64_t value)
    : MetaMessageEntity(value) {
  // A constant key, so two meta entities cannot be told apart by it.
  SetCustomKey("meta");
}

// The map holds the eleven data fields under their member names; the custom key is not among them.
base::variant::Variant MetaMessageEntityImpl::ToVariant() const {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("message_id", message_id);
  map.Set("index", index);
  map.Set("reply_id", reply_id);
  map.Set("reply_index", reply_index);
  map.Set("trace_id", trace_id);
  map.Set("guide_id", guide_id);
  map.Set("ic", ic);
  map.Set("unsupport_repeat", unsupport_repeat);
  map.Set("plugin_id", plugin_id);
  map.Set("stop_reason", stop_reason);
  map.Set("moderation_level", moderation_level);
  return map;
}

ImageMessageEntity::ImageMessageEntity(uint64_t value)
    : ChatMessageEntity(ChatMessageEntityType::kImage, value) {}

ImageMessageEntityImpl::ImageMessageEntityImpl(uint64_t value)
    : ImageMessageEntity(value) {
  // fetch_add returns the count before the increment, so the first image of the process gets
  // "image_0" and the next "image_1". The count is never reset here, so the key depends on how
  // many images were made before and says nothing about the position in a message.
  SetCustomKey("image_" + std::to_string(g_image_entity_count.fetch_add(1)));
}

// The string getters return references into the entity, valid only as long as it lives.
const std::string& ImageMessageEntityImpl::url() const {
  return url_;
}
const std::string& ImageMessageEntityImpl::file_name() const {
  return file_name_;
}
int64_t ImageMessageEntityImpl::size() const {
  return size_;
}
int64_t ImageMessageEntityImpl::width() const {
  return width_;
}
int64_t ImageMessageEntityImpl::height() const {
  return height_;
}
const std::string& ImageMessageEntityImpl::media_id() const {
  return media_id_;
}
const std::string& ImageMessageEntityImpl::chat_record_id() const {
  return chat_record_id_;
}
const std::string& ImageMessageEntityImpl::doc_type() const {
  return doc_type_;
}
const std::string& ImageMessageEntityImpl::extra() const {
  return extra_;
}

// Unset fields are written too, as empty strings and zeros, so the map has the same nine keys for
// each image.
base::variant::Variant ImageMessageEntityImpl::ToVariant() const {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("url", url_);
  map.Set("file_name", file_name_);
  map.Set("size", size_);
  map.Set("width", width_);
  map.Set("height", height_);
  map.Set("media_id", media_id_);
  map.Set("chat_record_id", chat_record_id_);
  map.Set("doc_type", doc_type_);
  map.Set("extra", extra_);
  return map;
}

ContinueStepMessageEntity::ContinueStepMessageEntity(uint64_t value)
    : ChatMessageEntity(ChatMessageEntityType::kContinueStep, value) {}

ContinueStepMessageEntityImpl::ContinueStepMessageEntityImpl(uint64_t value)
    : ContinueStepMessageEntity(value) {
  // Constant like the meta key: every continue-step entity carries the same one.
  SetCustomKey("continue_step");
}

const std::string& ContinueStepMessageEntityImpl::text() const {
  return text_;
}

int64_t ContinueStepMessageEntityImpl::icon_type() const {
  return icon_type_;
}

base::variant::Variant ContinueStepMessageEntityImpl::ToVariant() const {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("text", text_);
  map.Set("icon_type", icon_type_);
  return map;
}

std::unique_ptr<ChatMessageEntity> MakeMetaMessageEntity(
    const BaseEntityObject* object) {
  // Created before the object is looked at, so each return path has an entity to give back.
  auto entity = std::make_unique<MetaMessageEntityImpl>(0);
  // The null test comes first because As is called through the pointer.
  const MetaEntityObject* meta =
      object ? object->As<MetaEntityObject>() : nullptr;
  if (!meta) {
    KLOG(6) << "meta_entity_object is nullptr";
    return entity;
  }
  entity->message_id = meta->message_id;
  // The conversion to unsigned wraps: a negative number such as -1 would become
  // 18446744073709551615.
  entity->index = static_cast<uint64_t>(meta->index);
  entity->reply_id = meta->reply_id;
  entity->reply_index = static_cast<uint64_t>(meta->reply_index);
  entity->trace_id = meta->trace_id;
  entity->guide_id = static_cast<uint64_t>(meta->guide_id);
  entity->ic = static_cast<uint64_t>(meta->ic);
  entity->unsupport_repeat = meta->unsupport_repeat;
  entity->plugin_id = meta->plugin_id;
  entity->stop_reason = meta->stop_reason;
  entity->moderation_level = static_cast<uint64_t>(meta->moderation_level);
  return entity;
}

std::unique_ptr<ChatMessageEntity> MakeImageMessageEntity(
    const BaseEntityObject* object) {
  // The key is taken here, also for an object without image data.
  auto entity = std::make_unique<ImageMessageEntityImpl>(0);
  // A null object and one of another kind both end as a null image here and share the branch
  // below.
  const ImageEntityObject* image =
      object ? object->As<ImageEntityObject>() : nullptr;
  if (!image) {
    KLOG(6) << "image_entity_object is nullptr";
    return entity;
  }
  // The fields are private; this function can write them because the class names it as a friend.
  entity->url_ = image->url;
  entity->file_name_ = image->file_name;
  entity->size_ = image->size;
  entity->width_ = image->width;
  entity->height_ = image->height;
  entity->media_id_ = image->media_id;
  entity->chat_record_id_ = image->chat_record_id;
  entity->doc_type_ = image->doc_type;
  entity->extra_ = image->extra;
  return entity;
}

std::unique_ptr<ChatMessageEntity> MakeContinueStepMessageEntity(
    const BaseEntityObject* object) {
  auto entity = std::make_unique<ContinueStepMessageEntityImpl>(0);
  const ContinueStepEntityObject* step =
      object ? object->As<ContinueStepEntityObject>() : nullptr;
  if (!step) {
    KLOG(6) << "continue_entity_object is nullptr";
    return entity;
  }
  // The entity's text comes from the field the parsed object calls msg; ToVariant later writes it
  // under "text".
  entity->text_ = step->msg;
  entity->icon_type_ = step->icon_type;
  return entity;
}

}  // namespace kevda
