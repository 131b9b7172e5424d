// What every entity of a message content has in common: the exported
// interface IChatMessageEntity (read by the application layer) and the
// internal base ChatMessageEntity with its type number, value and custom key.
//
// IChatMessageEntity is a virtual base of ChatMessageEntity and of every
// exported typed view (IChatTextEntity, IChatImageEntity, ...), so an entity
// holds exactly one IChatMessageEntity and a typed view is reached from it by
// dynamic_cast, also from another module. The order of the virtual
// operations is part of the exported interfaces.
//
// Entities are made and read on kevda's main looper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/variant/variant.h"

namespace kevda {

class BaseEntityObject;

enum class ChatMessageEntityType : int32_t {
  kText = 0,
  kReplace = 1,
  kMeta = 2,
  kImage = 3,
  kContinueStep = 4,
  kSecurity = 6,
};

class IChatMessageEntity {
 public:
  IChatMessageEntity();
  IChatMessageEntity(const IChatMessageEntity&);
  IChatMessageEntity& operator=(const IChatMessageEntity&);
  virtual ~IChatMessageEntity();

  virtual ChatMessageEntityType type() const = 0;
  // Given at construction; every maker in this library passes 0.
  virtual uint64_t value() const = 0;
  // Identifies the entity inside its message.
  virtual const std::string& custom_key() const = 0;
  // A new map of the entity's own fields, every key present.
  virtual base::variant::Variant ToVariant() const = 0;
};

class ChatMessageEntity : public virtual IChatMessageEntity {
 public:
  ~ChatMessageEntity() override;

  ChatMessageEntityType type() const override;
  uint64_t value() const override;
  const std::string& custom_key() const override;

  void SetCustomKey(std::string key);

  // The entity for a parsed object of a streamed answer or loaded message:
  // "text", "meta", "continue_step", "image" and "security" make one (a text
  // object takes its "msg" over); null for every other type, and for a
  // "text" type that is no text object.
  static std::unique_ptr<ChatMessageEntity> From(BaseEntityObject* object);

 protected:
  ChatMessageEntity(ChatMessageEntityType type, uint64_t value);

 private:
  ChatMessageEntityType type_;
  uint64_t value_;
  std::string custom_key_;
};

// The editable text of a text entity. Offsets and lengths are bytes of the
// stored (UTF-8) text; the version counts accepted replacements.
class EntityMutableText {
 public:
  explicit EntityMutableText(std::string text);

  const std::string& text() const { return text_; }
  int64_t length() const { return static_cast<int64_t>(text_.size()); }
  int64_t version() const { return version_; }

  // Replaces bytes [start, start + length) by `text` and counts a version;
  // a range outside the text is refused with an error line.
  void Replace(int64_t start, int64_t length, const std::string& text);

 private:
  std::string text_;
  int64_t version_ = 0;
};

// "<prefix>_local_id_<n>", n counting from 0 per prefix. Runs on kevda's main
// looper (the counters take no lock).
std::string MakeLocalId(const std::string& prefix);
// The next MakeLocalId of `prefix` starts at 0 again.
void ResetLocalId(const std::string& prefix);

}  // namespace kevda
