// The text, security and replace entities of a message content, with their
// exported views. The text entity holds the answer or question text that the
// content edits in place; the security entity a security notice; the replace
// entity one piece of rich content that stands in for a marked span of the
// text, found by its custom key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/services/chat/chat_message_entity.h"

namespace kevda {

class IChatTextEntity : public virtual IChatMessageEntity {
 public:
  IChatTextEntity();
  IChatTextEntity(const IChatTextEntity&);
  IChatTextEntity& operator=(const IChatTextEntity&);
  ~IChatTextEntity() override;

  virtual const std::string& GetText() const = 0;
  // Accepted edits of the text so far.
  virtual int64_t GetChangeCount() const = 0;
};

class IChatSecurityEntity : public virtual IChatMessageEntity {
 public:
  IChatSecurityEntity();
  IChatSecurityEntity(const IChatSecurityEntity&);
  IChatSecurityEntity& operator=(const IChatSecurityEntity&);
  ~IChatSecurityEntity() override;

  virtual const std::string& GetText() const = 0;
};

class IChatReplaceEntity : public virtual IChatMessageEntity {
 public:
  IChatReplaceEntity();
  IChatReplaceEntity(const IChatReplaceEntity&);
  IChatReplaceEntity& operator=(const IChatReplaceEntity&);
  ~IChatReplaceEntity() override;

  virtual const std::string& GetReplaceId() const = 0;
  virtual const std::string& GetJsonData() const = 0;
};

// Every entity of type kText is one of these.
class TextMessageEntity : public ChatMessageEntity, public IChatTextEntity {
 public:
  // For the content and the replace service, which change the text.
  virtual EntityMutableText& GetMutableText() = 0;

 protected:
  explicit TextMessageEntity(uint64_t value);
};

class TextMessageEntityImpl : public TextMessageEntity {
 public:
  // Takes `text` over. The custom key is "text_" followed by a process-wide
  // count of text entities.
  static std::unique_ptr<TextMessageEntityImpl> Create(std::string&& text,
                                                       uint64_t value);
  // Null, with a debug line, when `object` is no text object; otherwise the
  // entity takes the object's "msg" over (leaving it empty).
  static std::unique_ptr<TextMessageEntityImpl> From(BaseEntityObject* object);

  const std::string& GetText() const override;
  int64_t GetChangeCount() const override;
  EntityMutableText& GetMutableText() override;
  base::variant::Variant ToVariant() const override;

 private:
  TextMessageEntityImpl(std::string&& text, uint64_t value);

  EntityMutableText mutable_text_;
};

class SecurityMessageEntity : public ChatMessageEntity,
                              public IChatSecurityEntity {
 protected:
  explicit SecurityMessageEntity(uint64_t value);
};

class SecurityMessageEntityImpl : public SecurityMessageEntity {
 public:
  // Always an entity keyed "security"; its text is the object's "msg", empty
  // when `object` is no security object.
  static std::unique_ptr<SecurityMessageEntityImpl> From(
      const BaseEntityObject* object);
  static std::unique_ptr<SecurityMessageEntityImpl> Create(
      const BaseEntityObject* object,
      uint64_t value);

  const std::string& GetText() const override;
  base::variant::Variant ToVariant() const override;

 private:
  SecurityMessageEntityImpl(const BaseEntityObject* object, uint64_t value);

  std::string text_;
};

class ReplaceMessageEntity : public ChatMessageEntity,
                             public IChatReplaceEntity {
 protected:
  explicit ReplaceMessageEntity(uint64_t value);
};

class ReplaceMessageEntityImpl : public ReplaceMessageEntity {
 public:
  // `custom_key` is the replacement's cache key.
  static std::unique_ptr<ReplaceMessageEntityImpl> Create(
      std::string&& replace_id,
      std::string&& json_data,
      std::string&& custom_key,
      uint64_t value);

  const std::string& GetReplaceId() const override;
  const std::string& GetJsonData() const override;
  base::variant::Variant ToVariant() const override;

 private:
  ReplaceMessageEntityImpl(std::string&& replace_id,
                           std::string&& json_data,
                           std::string&& custom_key,
                           uint64_t value);

  std::string replace_id_;
  std::string json_data_;
};

}  // namespace kevda
