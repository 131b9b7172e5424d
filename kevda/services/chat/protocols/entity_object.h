// The typed form of one JSON object of a streamed answer (or of a loaded
// message): its "type" member picks the class, and every member is read by
// the same rules: a string field takes only a JSON string, an integer field
// only a JSON integer, a boolean field only a JSON boolean; anything else
// leaves the field's default, silently. A JSON-text field keeps the styled
// JSON text of its member, whatever its type.
//
// Objects are plain records owned through one unique_ptr; the conversation
// layer also builds some of them by hand (image, security).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kevda {

class BaseEntityObject {
 public:
  BaseEntityObject() = default;
  explicit BaseEntityObject(std::string type_text);
  BaseEntityObject(const BaseEntityObject&) = default;
  BaseEntityObject& operator=(const BaseEntityObject&) = default;
  virtual ~BaseEntityObject();

  // Whether the object shows something to the user.
  virtual bool IsDisplayable() const;

  // Never null: text that is not JSON, or names a type that has no class,
  // gives a plain BaseEntityObject carrying the type text (empty when the
  // text did not parse).
  static std::unique_ptr<BaseEntityObject> CreateFromJson(
      std::string_view json);

  // The object as T when its type text is exactly T's; otherwise null and an
  // error line. Only classes with a kEntityType have a reader.
  template <typename T>
  T* As() {
    if (type != T::kEntityType) {
      LogTypeMismatch(T::kEntityType);
      return nullptr;
    }
    return dynamic_cast<T*>(this);
  }
  template <typename T>
  const T* As() const {
    return const_cast<BaseEntityObject*>(this)->As<T>();
  }

  // The JSON "type" member; empty when it was missing or not a string.
  std::string type;

 private:
  void LogTypeMismatch(std::string_view expected) const;
};

class TextEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "text";
  bool IsDisplayable() const override;

  std::string msg;
};

class ThinkEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "think";

  std::string content;
  int64_t status = 0;
};

class StepEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "step";

  std::string msg;
};

class SecurityEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "security";
  bool IsDisplayable() const override;

  std::string msg;
};

class ContinueStepEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "continue_step";
  bool IsDisplayable() const override;

  std::string msg;
  int64_t icon_type = 0;
};

class DeleteMsgEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "deleteMsg";
  bool IsDisplayable() const override;

  std::string msg;
  std::vector<int64_t> delete_index_list;
};

struct SearchComponent {
  std::string component_id;
  std::string msg;
  std::string tool_call_name;
  int64_t state = 0;
};

class DeepSearchEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "deepSearch";

  std::vector<SearchComponent> contents;
};

// No typed reader: callers tell it by its type text.
class SearchGuidEntityObject : public BaseEntityObject {
 public:
  std::vector<std::string> docs;
};

class ImageEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "image";

  std::string url;
  std::string file_name;
  int64_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string media_id;
  std::string chat_record_id;
  std::string doc_type;
  std::string extra;
};

class ReplaceEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "replace";
  bool IsDisplayable() const override;

  // Styled JSON text of the "replace" member; "id", "display" and "status"
  // are read inside it.
  std::string replace;
  std::string id;
  std::string display;
  int64_t status = 0;
};

class MetaEntityObject : public BaseEntityObject {
 public:
  static constexpr std::string_view kEntityType = "meta";
  bool IsDisplayable() const override;

  std::string message_id;
  int64_t index = 0;
  std::string reply_id;
  int64_t reply_index = 0;
  std::string trace_id;
  int64_t guide_id = 0;
  int64_t ic = 0;
  bool unsupport_repeat = false;
  std::string plugin_id;
  std::string stop_reason;
  int64_t moderation_level = 0;
  bool require_login = false;
  std::string login_tips;
  bool end_conv = false;
  // Styled JSON text of the member, empty when it is absent.
  std::string button_attr;
  std::string human_button_attr;
  bool revoke_qa_pair = false;
  int64_t tips_type = 0;
  std::string security_tips;
  int64_t model_error_code = 0;
  std::string model_error_msg;
};

}  // namespace kevda
