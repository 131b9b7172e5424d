/*
 * Parses one text into a JsonValue tree, takes the root's "type" member and looks it up in
 * kReaders; the function found there builds the matching entity class and copies the members into
 * its fields. The small Read helpers ignore whether a member was usable, so a missing or mistyped
 * one leaves the field's initial value. The type text is set by DecodeEntityFromJsonValue after
 * the reader returns, not by the readers. Text that does not parse and types without a reader end
 * in a plain BaseEntityObject.
 */
#include "kevda/services/chat/protocols/entity_json_value_decoder.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/entity_json_readers.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// Options the parser is called with for entity objects.
constexpr int kEntityParseOptions = 18;

// Drops the success result on purpose: when the member is missing or not a string, `out` keeps
// what it held, which for a freshly made entity is the empty string.
void ReadString(const JsonValue& object,
                std::string_view key,
                std::string& out) {
  TryGetJsonString(object[key], out);
}

// Styled text of the member's value, whatever its type; empty when absent.
void ReadJsonText(const JsonValue& object,
                  std::string_view key,
                  std::string& out) {
  // Contain separates an absent member from one present with the value null: the first leaves
  // `out` as it was, the second stores the styled text of that null.
  if (object.IsObject() && object.Contain(key))
    out = object[key].ToStyledString();
}

// An entity whose only field is "msg".
template <typename T>
std::unique_ptr<BaseEntityObject> ReadMsgOnly(const JsonValue& root) {
  // T must derive from BaseEntityObject and have a string field `msg`. The pointer converts to the
  // base type on return, and the base's virtual destructor lets it be deleted through that type.
  auto object = std::make_unique<T>();
  ReadString(root, "msg", object->msg);
  return object;
}

std::unique_ptr<BaseEntityObject> ReadThink(const JsonValue& root) {
  auto object = std::make_unique<ThinkEntityObject>();
  ReadString(root, "content", object->content);
  TryGetJsonInt64(root, "status", object->status);
  return object;
}

std::unique_ptr<BaseEntityObject> ReadContinueStep(const JsonValue& root) {
  auto object = std::make_unique<ContinueStepEntityObject>();
  ReadString(root, "msg", object->msg);
  TryGetJsonInt64(root, "iconType", object->icon_type);
  return object;
}

std::unique_ptr<BaseEntityObject> ReadDeleteMsg(const JsonValue& root) {
  auto object = std::make_unique<DeleteMsgEntityObject>();
  ReadString(root, "msg", object->msg);
  // Elements that are not int64 integers are dropped, so positions can shift: [4,"5",6,null,1.5]
  // gives {4, 6}. Anything but an array leaves the list empty.
  JsonArrayToInt64Vector(root["deleteIndexList"], object->delete_index_list);
  return object;
}

std::unique_ptr<BaseEntityObject> ReadDeepSearch(const JsonValue& root) {
  auto object = std::make_unique<DeepSearchEntityObject>();
  const JsonValue& contents = root["contents"];
  // IsArray belongs to the condition so that an object such as {"state":1} is never indexed by
  // position; it gives an empty list.
  for (size_t i = 0; i < contents.Size() && contents.IsArray(); ++i) {
    const JsonValue& element = contents[i];
    // Only non-object elements are skipped. An object with unusable members still adds a component
    // with defaults, so {"state":"3"} counts as one entry with state 0.
    if (!element.IsObject())
      continue;
    SearchComponent component;
    ReadString(element, "componentId", component.component_id);
    ReadString(element, "msg", component.msg);
    ReadString(element, "toolCallName", component.tool_call_name);
    TryGetJsonInt64(element, "state", component.state);
    object->contents.push_back(std::move(component));
  }
  return object;
}

std::unique_ptr<BaseEntityObject> ReadSearchGuid(const JsonValue& root) {
  auto object = std::make_unique<SearchGuidEntityObject>();
  const JsonValue& docs = root["docs"];
  for (size_t i = 0; i < docs.Size() && docs.IsArray(); ++i) {
    const JsonValue& element = docs[i];
    if (!element.IsObject())
      continue;
    std::string doc_id;
    ReadString(element, "docId", doc_id);
    // Pushed even when no id was read, so the list has one entry per object element:
    // [{"docId":"d1"},{},"d3",{"docId":4}] gives "d1", "" and "".
    object->docs.push_back(std::move(doc_id));
  }
  return object;
}

std::unique_ptr<BaseEntityObject> ReadImage(const JsonValue& root) {
  auto object = std::make_unique<ImageEntityObject>();
  ReadString(root, "url", object->url);
  ReadString(root, "fileName", object->file_name);
  TryGetJsonInt64(root, "size", object->size);
  TryGetJsonInt64(root, "width", object->width);
  TryGetJsonInt64(root, "height", object->height);
  ReadString(root, "mediaId", object->media_id);
  ReadString(root, "chatRecordId", object->chat_record_id);
  ReadString(root, "docType", object->doc_type);
  ReadString(root, "extra", object->extra);
  return object;
}

std::unique_ptr<BaseEntityObject> ReadReplace(const JsonValue& root) {
  auto object = std::make_unique<ReplaceEntityObject>();
  // Without a "replace" member all fields stay at their defaults; "id", "display" and "status" at
  // the top level are not looked at.
  if (root.IsObject() && root.Contain("replace")) {
    const JsonValue& rule = root["replace"];
    object->replace = rule.ToStyledString();
    ReadString(rule, "id", object->id);
    ReadString(rule, "display", object->display);
    TryGetJsonInt64(rule, "status", object->status);
  }
  return object;
}

// The member names are matched exactly, including uneven capitals such as "unSupportRepeat",
// "pluginID" and "revokeQAPair". A member of the wrong type affects its own field only; the others
// are still read.
std::unique_ptr<BaseEntityObject> ReadMeta(const JsonValue& root) {
  auto object = std::make_unique<MetaEntityObject>();
  ReadString(root, "messageId", object->message_id);
  TryGetJsonInt64(root, "index", object->index);
  ReadString(root, "replyId", object->reply_id);
  TryGetJsonInt64(root, "replyIndex", object->reply_index);
  ReadString(root, "traceId", object->trace_id);
  TryGetJsonInt64(root, "guideId", object->guide_id);
  TryGetJsonInt64(root, "ic", object->ic);
  TryGetJsonBool(root, "unSupportRepeat", object->unsupport_repeat);
  ReadString(root, "pluginID", object->plugin_id);
  ReadString(root, "stopReason", object->stop_reason);
  TryGetJsonInt64(root, "moderationLevel", object->moderation_level);
  TryGetJsonBool(root, "requireLogin", object->require_login);
  ReadString(root, "loginTips", object->login_tips);
  TryGetJsonBool(root, "endConv", object->end_conv);
  // The two button members may have any JSON shape, an array, an object or a string, so they are
  // kept as text instead of being read into fields.
  ReadJsonText(root, "buttonAttr", object->button_attr);
  ReadJsonText(root, "humanButtonAttr", object->human_button_attr);
  TryGetJsonBool(root, "revokeQAPair", object->revoke_qa_pair);
  TryGetJsonInt64(root, "tipsType", object->tips_type);
  ReadString(root, "securityTips", object->security_tips);
  TryGetJsonInt64(root, "modelErrorCode", object->model_error_code);
  ReadString(root, "modelErrorMsg", object->model_error_msg);
  return object;
}

using Reader = std::unique_ptr<BaseEntityObject> (*)(const JsonValue&);

// Holds a plain function pointer and a view of a literal, which lets the table be constexpr. A new
// entity type needs a row here to be built by this decoder.
struct TypeReader {
  std::string_view type;
  Reader read;
};

// Compared whole and case-sensitively.
constexpr TypeReader kReaders[] = {
    {"text", ReadMsgOnly<TextEntityObject>},
    {"replace", ReadReplace},
    {"meta", ReadMeta},
    {"continue_step", ReadContinueStep},
    {"image", ReadImage},
    {"deleteMsg", ReadDeleteMsg},
    {"security", ReadMsgOnly<SecurityEntityObject>},
    {"step", ReadMsgOnly<StepEntityObject>},
    {"think", ReadThink},
    {"deepSearch", ReadDeepSearch},
    {"searchGuid", ReadSearchGuid},
};

}  // namespace

// The input need not end in a null character, since its length is passed along with the pointer.
std::unique_ptr<BaseEntityObject> DecodeEntityFromJsonValue(
    std::string_view json) {
  JsonValue root;
  if (root.ParseFromJson(json.data(), json.size(), kEntityParseOptions, true) !=
      base::json::kJsonParseOk) {
    KLOG(1) << "Failed to parse content object json: " << LogExcerpt(json);
    return std::make_unique<BaseEntityObject>();
  }
  // Stays empty when the root is no object, as for [1,2], or when "type" is not a string, as for
  // {"type":1}. No row has an empty name, so both fall through to the plain object.
  std::string type_text;
  TryGetJsonString(root["type"], type_text);
  for (const TypeReader& reader : kReaders) {
    if (reader.type == type_text) {
      std::unique_ptr<BaseEntityObject> object = reader.read(root);
      // The readers leave `type` empty, and As compares it before casting, so without this line
      // every As on the result would give null. Moving is fine because the function returns at
      // once.
      object->type = std::move(type_text);
      return object;
    }
  }
  // "tips" has no class of its own but is expected.
  if (type_text != "tips") {
    // Has to come before the return below, which moves type_text away.
    KLOG(4) << "Unsupported content object type: " << LogExcerpt(type_text);
  }
  return std::make_unique<BaseEntityObject>(std::move(type_text));
}

}  // namespace kevda
