/*
 * Builds the three kinds of chat message entity: text, security and replace. The static factories
 * take ownership of strings or read a BaseEntityObject, call a private constructor and hand back a
 * unique_ptr; the constructor sets the type tag through its base class and then the custom key. A
 * text entity keeps its string in an EntityMutableText so that it can be edited later, while the
 * other two have no setters. The ToVariant methods export the payload alone, without key or type.
 * The one shared state is the counter behind the text keys.
 */
#include "kevda/services/chat/text_message_entities.h"

#include <atomic>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/entity_object.h"

namespace kevda {

namespace {

// Text entities may be made on more than one thread; no two may share a key.
std::atomic<int32_t> g_text_entity_count{0};

}  // namespace

IChatTextEntity::IChatTextEntity() = default;
// With a user-declared copy constructor there are no implicit move operations, so moving an object
// of this type copies it. The same holds for the two interfaces below.
IChatTextEntity::IChatTextEntity(const IChatTextEntity&) = default;
IChatTextEntity& IChatTextEntity::operator=(const IChatTextEntity&) = default;
IChatTextEntity::~IChatTextEntity() = default;

IChatSecurityEntity::IChatSecurityEntity() = default;
IChatSecurityEntity::IChatSecurityEntity(const IChatSecurityEntity&) = default;
IChatSecurityEntity& IChatSecurityEntity::operator=(
    const IChatSecurityEntity&) = default;
IChatSecurityEntity::~IChatSecurityEntity() = default;

IChatReplaceEntity::IChatReplaceEntity() = default;
IChatReplaceEntity::IChatReplaceEntity(const IChatReplaceEntity&) = default;
IChatReplaceEntity& IChatReplaceEntity::operator=(const IChatReplaceEntity&) =
    default;
IChatReplaceEntity::~IChatReplaceEntity() = default;

// The type tag is fixed here and not passed in, so a subclass cannot carry a tag other than kText.
TextMessageEntity::TextMessageEntity(uint64_t value)
    : ChatMessageEntity(ChatMessageEntityType::kText, value) {}

TextMessageEntityImpl::TextMessageEntityImpl(std::string&& text, uint64_t value)
    : TextMessageEntity(value), mutable_text_(std::move(text)) {
  // fetch_add returns the count before the increment, so the first text entity gets "text_0" and
  // the next "text_1". Reading and adding in one atomic step keeps two threads from drawing the
  // same number.
  SetCustomKey("text_" + std::to_string(g_text_entity_count.fetch_add(1)));
}

std::unique_ptr<TextMessageEntityImpl> TextMessageEntityImpl::Create(
    std::string&& text,
    uint64_t value) {
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<TextMessageEntityImpl>(
      new TextMessageEntityImpl(std::move(text), value));
}

// The parameter is not const because the message is moved out of it; a second call on the same
// object would not find the original text.
std::unique_ptr<TextMessageEntityImpl> TextMessageEntityImpl::From(
    BaseEntityObject* object) {
  TextEntityObject* text_object =
      object ? object->As<TextEntityObject>() : nullptr;
  if (!text_object) {
    KLOG(6) << "text_entity_object is nullptr";
    return nullptr;
  }
  return Create(std::move(text_object->msg), 0);
}

const std::string& TextMessageEntityImpl::GetText() const {
  return mutable_text_.text();
}

// Read from the same object that GetMutableText hands out, so edits made through that reference
// show up here with no bookkeeping in the entity.
int64_t TextMessageEntityImpl::GetChangeCount() const {
  return mutable_text_.version();
}

EntityMutableText& TextMessageEntityImpl::GetMutableText() {
  return mutable_text_;
}

base::variant::Variant TextMessageEntityImpl::ToVariant() const {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("text", mutable_text_.text());
  return map;
}

SecurityMessageEntity::SecurityMessageEntity(uint64_t value)
    : ChatMessageEntity(ChatMessageEntityType::kSecurity, value) {}

// Unlike TextMessageEntityImpl::From, a null or foreign object does not stop creation: the line is
// logged and text_ stays empty. The object is const, so its message is copied and not moved.
SecurityMessageEntityImpl::SecurityMessageEntityImpl(
    const BaseEntityObject* object,
    uint64_t value)
    : SecurityMessageEntity(value) {
  SetCustomKey("security");
  const SecurityEntityObject* security_object =
      object ? object->As<SecurityEntityObject>() : nullptr;
  if (security_object) {
    text_ = security_object->msg;
  } else {
    KLOG(6) << "security_entity_object is nullptr";
  }
}

std::unique_ptr<SecurityMessageEntityImpl> SecurityMessageEntityImpl::From(
    const BaseEntityObject* object) {
  return Create(object, 0);
}

std::unique_ptr<SecurityMessageEntityImpl> SecurityMessageEntityImpl::Create(
    const BaseEntityObject* object,
    uint64_t value) {
  return std::unique_ptr<SecurityMessageEntityImpl>(
      new SecurityMessageEntityImpl(object, value));
}

const std::string& SecurityMessageEntityImpl::GetText() const {
  return text_;
}

// Same shape as the map of a text entity, so the map alone does not tell the two apart.
base::variant::Variant SecurityMessageEntityImpl::ToVariant() const {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("text", text_);
  return map;
}

ReplaceMessageEntity::ReplaceMessageEntity(uint64_t value)
    : ChatMessageEntity(ChatMessageEntityType::kReplace, value) {}

ReplaceMessageEntityImpl::ReplaceMessageEntityImpl(std::string&& replace_id,
                                                   std::string&& json_data,
                                                   std::string&& custom_key,
                                                   uint64_t value)
    : ReplaceMessageEntity(value) {
  // A named rvalue reference is itself an lvalue; without std::move these three lines would copy
  // the strings.
  SetCustomKey(std::move(custom_key));
  replace_id_ = std::move(replace_id);
  json_data_ = std::move(json_data);
}

std::unique_ptr<ReplaceMessageEntityImpl> ReplaceMessageEntityImpl::Create(
    std::string&& replace_id,
    std::string&& json_data,
    std::string&& custom_key,
    uint64_t value) {
  return std::unique_ptr<ReplaceMessageEntityImpl>(
      new ReplaceMessageEntityImpl(std::move(replace_id), std::move(json_data),
                                   std::move(custom_key), value));
}

const std::string& ReplaceMessageEntityImpl::GetReplaceId() const {
  return replace_id_;
}

const std::string& ReplaceMessageEntityImpl::GetJsonData() const {
  return json_data_;
}

// The JSON goes out as the raw string and is not parsed here; the custom key is left out.
base::variant::Variant ReplaceMessageEntityImpl::ToVariant() const {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("replace_id", replace_id_);
  map.Set("json_data", json_data_);
  return map;
}

}  // namespace kevda
