// The meta, image and continue-step entities of a message content, each made
// from one parsed entity object. None changes after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/services/chat/chat_message_entity.h"

namespace kevda {

// The read-only view of an image. Virtual inheritance lets its IChatMessageEntity part be shared
// with any other virtual path to that base in the same object; plain inheritance would give the
// image a separate copy here.
class IChatImageEntity : public virtual IChatMessageEntity {
 public:
  IChatImageEntity();
  IChatImageEntity(const IChatImageEntity&);
  IChatImageEntity& operator=(const IChatImageEntity&);
  ~IChatImageEntity() override;

  // Strings are returned by reference and stay owned by the entity, so a reader that outlives it
  // must copy them.
  virtual const std::string& url() const = 0;
  virtual const std::string& file_name() const = 0;
  virtual int64_t size() const = 0;
  virtual int64_t width() const = 0;
  virtual int64_t height() const = 0;
  virtual const std::string& media_id() const = 0;
  virtual const std::string& chat_record_id() const = 0;
  virtual const std::string& doc_type() const = 0;
  virtual const std::string& extra() const = 0;
};

// The read-only view of a continue step, with the same virtual base for the same reason.
class IChatContinueStepEntity : public virtual IChatMessageEntity {
 public:
  IChatContinueStepEntity();
  IChatContinueStepEntity(const IChatContinueStepEntity&);
  IChatContinueStepEntity& operator=(const IChatContinueStepEntity&);
  ~IChatContinueStepEntity() override;

  virtual const std::string& text() const = 0;
  virtual int64_t icon_type() const = 0;
};

// Fixes the type to kMeta. The protected constructor leaves creation to derived classes.
class MetaMessageEntity : public ChatMessageEntity {
 protected:
  explicit MetaMessageEntity(uint64_t value);
};

// Keyed "meta"; holds the answer's ids as the stream announced them.
class MetaMessageEntityImpl : public MetaMessageEntity {
 public:
  explicit MetaMessageEntityImpl(uint64_t value);

  base::variant::Variant ToVariant() const override;

  // Public, unlike the fields of the other two entities: there is no reading interface for meta
  // data, and MakeMetaMessageEntity fills these directly.
  std::string message_id;
  // The zeros and false below are what remains when the entity was made without meta data.
  uint64_t index = 0;
  std::string reply_id;
  uint64_t reply_index = 0;
  std::string trace_id;
  uint64_t guide_id = 0;
  uint64_t ic = 0;
  bool unsupport_repeat = false;
  std::string plugin_id;
  std::string stop_reason;
  uint64_t moderation_level = 0;
};

// Joins the common entity base, which carries type and key, with the image's reading interface.
class ImageMessageEntity : public ChatMessageEntity, public IChatImageEntity {
 protected:
  explicit ImageMessageEntity(uint64_t value);
};

// Keyed "image_" followed by a process-wide count of image entities.
class ImageMessageEntityImpl : public ImageMessageEntity {
 public:
  // Takes the next number of the process-wide count, so even an image that is dropped again uses
  // one up.
  explicit ImageMessageEntityImpl(uint64_t value);

  const std::string& url() const override;
  const std::string& file_name() const override;
  int64_t size() const override;
  int64_t width() const override;
  int64_t height() const override;
  const std::string& media_id() const override;
  const std::string& chat_record_id() const override;
  const std::string& doc_type() const override;
  const std::string& extra() const override;
  base::variant::Variant ToVariant() const override;

 private:
  // The only outside function that may write the fields; with no setters, this keeps a finished
  // image unchanged.
  friend std::unique_ptr<ChatMessageEntity> MakeImageMessageEntity(
      const BaseEntityObject* object);

  std::string url_;
  std::string file_name_;
  // Zero also stands for "not given": a reader cannot tell it from a zero in the source object.
  int64_t size_ = 0;
  int64_t width_ = 0;
  int64_t height_ = 0;
  std::string media_id_;
  std::string chat_record_id_;
  std::string doc_type_;
  std::string extra_;
};

// Built like the image entity: the common base for type and key, the interface for reading.
class ContinueStepMessageEntity : public ChatMessageEntity,
                                  public IChatContinueStepEntity {
 protected:
  explicit ContinueStepMessageEntity(uint64_t value);
};

// Keyed "continue_step".
class ContinueStepMessageEntityImpl : public ContinueStepMessageEntity {
 public:
  explicit ContinueStepMessageEntityImpl(uint64_t value);

  const std::string& text() const override;
  int64_t icon_type() const override;
  base::variant::Variant ToVariant() const override;

 private:
  // As with images, the one writer of the private fields.
  friend std::unique_ptr<ChatMessageEntity> MakeContinueStepMessageEntity(
      const BaseEntityObject* object);

  std::string text_;
  int64_t icon_type_ = 0;
};

// Never null: an object of another kind gives an entity with empty fields
// (and a debug line).
std::unique_ptr<ChatMessageEntity> MakeMetaMessageEntity(
    const BaseEntityObject* object);
// Each call uses up an image number, also for a null object.
std::unique_ptr<ChatMessageEntity> MakeImageMessageEntity(
    const BaseEntityObject* object);
std::unique_ptr<ChatMessageEntity> MakeContinueStepMessageEntity(
    const BaseEntityObject* object);

}  // namespace kevda
