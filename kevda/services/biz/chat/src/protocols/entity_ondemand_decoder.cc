#include "kevda/services/biz/chat/src/protocols/entity_ondemand_decoder.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/services/biz/chat/src/protocols/entity_json_readers.h"
#include "kevda/services/biz/chat/src/protocols/log_excerpt.h"

namespace kevda {

namespace {

namespace ondemand = simdjson::ondemand;
using base::json::JsonValue;
using ondemand::json_type;

// A document is read in one pass, and a repeated key takes its last value
// (as in the JsonValue reading), so every member any type reads is gathered
// first and the record is made from them once the type is known. Each
// occurrence of a key overwrites what an earlier one gave.
enum StringKey : int {
  kMsg,
  kContent,
  kUrl,
  kFileName,
  kMediaId,
  kChatRecordId,
  kDocType,
  kExtra,
  kMessageId,
  kReplyId,
  kTraceId,
  kPluginId,
  kStopReason,
  kLoginTips,
  kSecurityTips,
  kModelErrorMsg,
  kStringKeyCount,
};

enum IntKey : int {
  kStatus,
  kIconType,
  kSize,
  kWidth,
  kHeight,
  kIndex,
  kReplyIndex,
  kGuideId,
  kIc,
  kModerationLevel,
  kTipsType,
  kModelErrorCode,
  kIntKeyCount,
};

enum BoolKey : int {
  kUnsupportRepeat,
  kRequireLogin,
  kEndConv,
  kRevokeQaPair,
  kBoolKeyCount,
};

// Members kept as the styled JSON text of their value.
enum TextKey : int {
  kReplace,
  kButtonAttr,
  kHumanButtonAttr,
  kTextKeyCount,
};

enum class Kind : uint8_t {
  kType,
  kString,
  kInt,
  kBool,
  kText,
  kDeleteIndexList,
  kContents,
  kDocs,
};

struct KeyEntry {
  std::string_view key;
  Kind kind;
  int slot;
};

// The members of nearly every event first: a text piece's type, message
// and index.
constexpr KeyEntry kKeys[] = {
    {"type", Kind::kType, 0},
    {"msg", Kind::kString, kMsg},
    {"index", Kind::kInt, kIndex},
    {"content", Kind::kString, kContent},
    {"status", Kind::kInt, kStatus},
    {"iconType", Kind::kInt, kIconType},
    {"deleteIndexList", Kind::kDeleteIndexList, 0},
    {"contents", Kind::kContents, 0},
    {"docs", Kind::kDocs, 0},
    {"url", Kind::kString, kUrl},
    {"fileName", Kind::kString, kFileName},
    {"size", Kind::kInt, kSize},
    {"width", Kind::kInt, kWidth},
    {"height", Kind::kInt, kHeight},
    {"mediaId", Kind::kString, kMediaId},
    {"chatRecordId", Kind::kString, kChatRecordId},
    {"docType", Kind::kString, kDocType},
    {"extra", Kind::kString, kExtra},
    {"replace", Kind::kText, kReplace},
    {"messageId", Kind::kString, kMessageId},
    {"replyId", Kind::kString, kReplyId},
    {"replyIndex", Kind::kInt, kReplyIndex},
    {"traceId", Kind::kString, kTraceId},
    {"guideId", Kind::kInt, kGuideId},
    {"ic", Kind::kInt, kIc},
    {"unSupportRepeat", Kind::kBool, kUnsupportRepeat},
    {"pluginID", Kind::kString, kPluginId},
    {"stopReason", Kind::kString, kStopReason},
    {"moderationLevel", Kind::kInt, kModerationLevel},
    {"requireLogin", Kind::kBool, kRequireLogin},
    {"loginTips", Kind::kString, kLoginTips},
    {"endConv", Kind::kBool, kEndConv},
    {"buttonAttr", Kind::kText, kButtonAttr},
    {"humanButtonAttr", Kind::kText, kHumanButtonAttr},
    {"revokeQAPair", Kind::kBool, kRevokeQaPair},
    {"tipsType", Kind::kInt, kTipsType},
    {"securityTips", Kind::kString, kSecurityTips},
    {"modelErrorCode", Kind::kInt, kModelErrorCode},
    {"modelErrorMsg", Kind::kString, kModelErrorMsg},
};

const KeyEntry* FindKey(std::string_view key) {
  for (const KeyEntry& entry : kKeys) {
    if (entry.key == key)
      return &entry;
  }
  return nullptr;
}

// What the members of one document gave. String views point into the
// parser's string buffer and live until its next document.
struct Members {
  void Reset() {
    has_type = false;
    std::memset(has_string, 0, sizeof(has_string));
    std::memset(has_int, 0, sizeof(has_int));
    std::memset(has_bool, 0, sizeof(has_bool));
    for (int i = 0; i < kTextKeyCount; ++i) {
      if (has_text[i])
        texts[i] = JsonValue();
      has_text[i] = false;
    }
    has_delete_index_list = false;
    has_contents = false;
    has_docs = false;
  }

  bool has_type;
  std::string_view type;
  bool has_string[kStringKeyCount];
  std::string_view strings[kStringKeyCount];
  bool has_int[kIntKeyCount];
  int64_t ints[kIntKeyCount];
  bool has_bool[kBoolKeyCount];
  bool bools[kBoolKeyCount];
  bool has_text[kTextKeyCount] = {};
  JsonValue texts[kTextKeyCount];
  bool has_delete_index_list;
  std::vector<int64_t> delete_index_list;
  bool has_contents;
  std::vector<SearchComponent> contents;
  bool has_docs;
  std::vector<std::string> docs;
};

// The key of an object member. Most keys hold no escape and are read where
// they lie; the others are unescaped (and so checked).
bool FieldKey(simdjson::simdjson_result<ondemand::field>& field,
              std::string_view& key) {
  if (field.error() != simdjson::SUCCESS)
    return false;
  // The text is valid UTF-8 with every string closed (the parser's first
  // stage checked it), so the scan ends inside the document.
  const char* raw = field.key().value_unsafe().raw();
  const char* end = raw;
  while (*end != '"' && *end != '\\')
    ++end;
  if (*end == '"') {
    key = std::string_view(raw, static_cast<size_t>(end - raw));
    return true;
  }
  return field.unescaped_key().get(key) == simdjson::SUCCESS;
}

// Reading stops at the first thing that is not plainly valid JSON of the
// kinds read here; the JsonValue reading then decides.
class Reader {
 public:
  // Validates and passes over a value whatever its kind: the JsonValue
  // reading refuses a document for a fault anywhere in it, so nothing is
  // skipped unread. `depth` counts the containers around `value`.
  bool Walk(ondemand::value value, int depth) {
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    switch (type) {
      case json_type::object: {
        ondemand::object object;
        if (depth >= base::json::kJsonMaxDepth ||
            value.get_object().get(object) != simdjson::SUCCESS) {
          return false;
        }
        for (auto field : object) {
          std::string_view key;
          if (!FieldKey(field, key) || !Walk(field.value(), depth + 1))
            return false;
        }
        return true;
      }
      case json_type::array: {
        ondemand::array array;
        if (depth >= base::json::kJsonMaxDepth ||
            value.get_array().get(array) != simdjson::SUCCESS) {
          return false;
        }
        for (auto element : array) {
          if (element.error() != simdjson::SUCCESS ||
              !Walk(element.value_unsafe(), depth + 1)) {
            return false;
          }
        }
        return true;
      }
      case json_type::number: {
        ondemand::number number;
        return value.get_number().get(number) == simdjson::SUCCESS;
      }
      case json_type::string: {
        std::string_view text;
        return value.get_string().get(text) == simdjson::SUCCESS;
      }
      case json_type::boolean: {
        bool flag;
        return value.get_bool().get(flag) == simdjson::SUCCESS;
      }
      case json_type::null: {
        bool is_null = false;
        return value.is_null().get(is_null) == simdjson::SUCCESS && is_null;
      }
    }
    return false;
  }

  // A JSON string into `out` (`has` true); any other value leaves `has`
  // false.
  bool ReadString(ondemand::value value,
                  int depth,
                  bool& has,
                  std::string_view& out) {
    has = false;
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    if (type != json_type::string)
      return Walk(value, depth);
    if (value.get_string().get(out) != simdjson::SUCCESS)
      return false;
    has = true;
    return true;
  }

  // An integer in the int64 range; a larger one, a real number or another
  // kind leaves `has` false.
  bool ReadInt(ondemand::value value, int depth, bool& has, int64_t& out) {
    has = false;
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    if (type != json_type::number)
      return Walk(value, depth);
    ondemand::number number;
    if (value.get_number().get(number) != simdjson::SUCCESS)
      return false;
    if (number.is_int64()) {
      out = number.get_int64();
      has = true;
    }
    return true;
  }

  bool ReadBool(ondemand::value value, int depth, bool& has, bool& out) {
    has = false;
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    if (type != json_type::boolean)
      return Walk(value, depth);
    if (value.get_bool().get(out) != simdjson::SUCCESS)
      return false;
    has = true;
    return true;
  }

  // The styled text of a member comes from a JsonValue tree of that member
  // alone: On-Demand has no writer. The member's text is read inside "[...]"
  // so that the depth limit counts as it does in the whole document.
  bool ReadText(ondemand::value value, int depth, JsonValue& out) {
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    std::string_view raw;
    if (type == json_type::object) {
      ondemand::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS ||
          object.raw_json().get(raw) != simdjson::SUCCESS) {
        return false;
      }
    } else if (type == json_type::array) {
      ondemand::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS ||
          array.raw_json().get(raw) != simdjson::SUCCESS) {
        return false;
      }
    } else {
      raw = value.raw_json_token();
      if (!Walk(value, depth))
        return false;
    }
    wrapped_.clear();
    wrapped_.push_back('[');
    wrapped_.append(raw);
    wrapped_.push_back(']');
    JsonValue holder;
    // Options as the JsonValue reading passes them.
    if (holder.ParseFromJson(wrapped_, wrapped_.size(), 18, true) !=
        base::json::kJsonParseOk) {
      return false;
    }
    out = holder[0];
    return true;
  }

  // The elements of an array, each handed to `read_element` (they stand at
  // `depth + 1`); a value of another kind is walked and leaves `is_array`
  // false.
  template <typename ReadElement>
  bool ReadArray(ondemand::value value,
                 int depth,
                 bool& is_array,
                 ReadElement&& read_element) {
    is_array = false;
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    if (type != json_type::array)
      return Walk(value, depth);
    ondemand::array array;
    if (depth >= base::json::kJsonMaxDepth ||
        value.get_array().get(array) != simdjson::SUCCESS) {
      return false;
    }
    // A failure below leaves the whole document to the JsonValue reading.
    is_array = true;
    for (auto element : array) {
      if (element.error() != simdjson::SUCCESS ||
          !read_element(element.value_unsafe())) {
        return false;
      }
    }
    return true;
  }

  // The members of an object, each handed with its key to `read_member`
  // (their values stand at `depth + 1`); a value of another kind is walked
  // and leaves `is_object` false.
  template <typename ReadMember>
  bool ReadObject(ondemand::value value,
                  int depth,
                  bool& is_object,
                  ReadMember&& read_member) {
    is_object = false;
    json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
      return false;
    if (type != json_type::object)
      return Walk(value, depth);
    ondemand::object object;
    if (depth >= base::json::kJsonMaxDepth ||
        value.get_object().get(object) != simdjson::SUCCESS) {
      return false;
    }
    is_object = true;
    for (auto field : object) {
      std::string_view key;
      if (!FieldKey(field, key) || !read_member(key, field.value()))
        return false;
    }
    return true;
  }

  bool ReadDeleteIndexList(ondemand::value value, int depth, Members& m) {
    m.delete_index_list.clear();
    return ReadArray(value, depth, m.has_delete_index_list,
                     [&](ondemand::value element) {
                       bool has = false;
                       int64_t index = 0;
                       if (!ReadInt(element, depth + 1, has, index))
                         return false;
                       if (has)
                         m.delete_index_list.push_back(index);
                       return true;
                     });
  }

  // "contents": the objects among the elements, each a search component.
  bool ReadContents(ondemand::value value, int depth, Members& m) {
    m.contents.clear();
    return ReadArray(value, depth, m.has_contents, [&](ondemand::value item) {
      std::string_view component_id, msg, tool_call_name;
      bool has_component_id = false, has_msg = false,
           has_tool_call_name = false, has_state = false, is_object;
      int64_t state = 0;
      if (!ReadObject(item, depth + 1, is_object,
                      [&](std::string_view key, ondemand::value member) {
                        if (key == "componentId")
                          return ReadString(member, depth + 2, has_component_id,
                                            component_id);
                        if (key == "msg")
                          return ReadString(member, depth + 2, has_msg, msg);
                        if (key == "toolCallName")
                          return ReadString(member, depth + 2,
                                            has_tool_call_name, tool_call_name);
                        if (key == "state")
                          return ReadInt(member, depth + 2, has_state, state);
                        return Walk(member, depth + 2);
                      })) {
        return false;
      }
      if (!is_object)
        return true;
      SearchComponent& component = m.contents.emplace_back();
      if (has_component_id)
        component.component_id.assign(component_id);
      if (has_msg)
        component.msg.assign(msg);
      if (has_tool_call_name)
        component.tool_call_name.assign(tool_call_name);
      if (has_state)
        component.state = state;
      return true;
    });
  }

  // "docs": the "docId" of each object among the elements ("" when it has
  // no string one).
  bool ReadDocs(ondemand::value value, int depth, Members& m) {
    m.docs.clear();
    return ReadArray(value, depth, m.has_docs, [&](ondemand::value item) {
      std::string_view doc_id;
      bool has_doc_id = false, is_object;
      if (!ReadObject(item, depth + 1, is_object,
                      [&](std::string_view key, ondemand::value member) {
                        return key == "docId" ? ReadString(member, depth + 2,
                                                           has_doc_id, doc_id)
                                              : Walk(member, depth + 2);
                      })) {
        return false;
      }
      if (is_object)
        m.docs.emplace_back(has_doc_id ? doc_id : std::string_view());
      return true;
    });
  }

  // Reads the members of the root object; false leaves the document to the
  // JsonValue reading.
  bool ReadRoot(ondemand::object root, Members& m) {
    constexpr int kDepth = 1;
    for (auto field : root) {
      std::string_view key;
      if (!FieldKey(field, key))
        return false;
      ondemand::value value = field.value();
      const KeyEntry* entry = FindKey(key);
      bool ok;
      if (entry == nullptr) {
        ok = Walk(value, kDepth);
      } else {
        switch (entry->kind) {
          case Kind::kType:
            ok = ReadString(value, kDepth, m.has_type, m.type);
            break;
          case Kind::kString:
            ok = ReadString(value, kDepth, m.has_string[entry->slot],
                            m.strings[entry->slot]);
            break;
          case Kind::kInt:
            ok = ReadInt(value, kDepth, m.has_int[entry->slot],
                         m.ints[entry->slot]);
            break;
          case Kind::kBool:
            ok = ReadBool(value, kDepth, m.has_bool[entry->slot],
                          m.bools[entry->slot]);
            break;
          case Kind::kText:
            ok = ReadText(value, kDepth, m.texts[entry->slot]);
            m.has_text[entry->slot] = ok;
            break;
          case Kind::kDeleteIndexList:
            ok = ReadDeleteIndexList(value, kDepth, m);
            break;
          case Kind::kContents:
            ok = ReadContents(value, kDepth, m);
            break;
          case Kind::kDocs:
            ok = ReadDocs(value, kDepth, m);
            break;
        }
      }
      if (!ok)
        return false;
    }
    return true;
  }

 private:
  std::string wrapped_;
};

void Set(const Members& m, StringKey key, std::string& out) {
  if (m.has_string[key])
    out.assign(m.strings[key]);
}

void Set(const Members& m, IntKey key, int64_t& out) {
  if (m.has_int[key])
    out = m.ints[key];
}

void Set(const Members& m, BoolKey key, bool& out) {
  if (m.has_bool[key])
    out = m.bools[key];
}

void Set(const Members& m, TextKey key, std::string& out) {
  if (m.has_text[key])
    out = m.texts[key].ToStyledString();
}

template <typename T>
std::unique_ptr<BaseEntityObject> MakeMsgOnly(const Members& m) {
  auto object = std::make_unique<T>();
  Set(m, kMsg, object->msg);
  return object;
}

// The record of the type, or null for a type without one.
std::unique_ptr<BaseEntityObject> MakeRecord(std::string_view type,
                                             Members& m) {
  if (type == TextEntityObject::kEntityType)
    return MakeMsgOnly<TextEntityObject>(m);
  if (type == ReplaceEntityObject::kEntityType) {
    auto object = std::make_unique<ReplaceEntityObject>();
    if (m.has_text[kReplace]) {
      const JsonValue& rule = m.texts[kReplace];
      object->replace = rule.ToStyledString();
      TryGetJsonString(rule["id"], object->id);
      TryGetJsonString(rule["display"], object->display);
      TryGetJsonInt64(rule, "status", object->status);
    }
    return object;
  }
  if (type == MetaEntityObject::kEntityType) {
    auto object = std::make_unique<MetaEntityObject>();
    Set(m, kMessageId, object->message_id);
    Set(m, kIndex, object->index);
    Set(m, kReplyId, object->reply_id);
    Set(m, kReplyIndex, object->reply_index);
    Set(m, kTraceId, object->trace_id);
    Set(m, kGuideId, object->guide_id);
    Set(m, kIc, object->ic);
    Set(m, kUnsupportRepeat, object->unsupport_repeat);
    Set(m, kPluginId, object->plugin_id);
    Set(m, kStopReason, object->stop_reason);
    Set(m, kModerationLevel, object->moderation_level);
    Set(m, kRequireLogin, object->require_login);
    Set(m, kLoginTips, object->login_tips);
    Set(m, kEndConv, object->end_conv);
    Set(m, kButtonAttr, object->button_attr);
    Set(m, kHumanButtonAttr, object->human_button_attr);
    Set(m, kRevokeQaPair, object->revoke_qa_pair);
    Set(m, kTipsType, object->tips_type);
    Set(m, kSecurityTips, object->security_tips);
    Set(m, kModelErrorCode, object->model_error_code);
    Set(m, kModelErrorMsg, object->model_error_msg);
    return object;
  }
  if (type == ContinueStepEntityObject::kEntityType) {
    auto object = std::make_unique<ContinueStepEntityObject>();
    Set(m, kMsg, object->msg);
    Set(m, kIconType, object->icon_type);
    return object;
  }
  if (type == ImageEntityObject::kEntityType) {
    auto object = std::make_unique<ImageEntityObject>();
    Set(m, kUrl, object->url);
    Set(m, kFileName, object->file_name);
    Set(m, kSize, object->size);
    Set(m, kWidth, object->width);
    Set(m, kHeight, object->height);
    Set(m, kMediaId, object->media_id);
    Set(m, kChatRecordId, object->chat_record_id);
    Set(m, kDocType, object->doc_type);
    Set(m, kExtra, object->extra);
    return object;
  }
  if (type == DeleteMsgEntityObject::kEntityType) {
    auto object = std::make_unique<DeleteMsgEntityObject>();
    Set(m, kMsg, object->msg);
    if (m.has_delete_index_list)
      object->delete_index_list = std::move(m.delete_index_list);
    return object;
  }
  if (type == SecurityEntityObject::kEntityType)
    return MakeMsgOnly<SecurityEntityObject>(m);
  if (type == StepEntityObject::kEntityType)
    return MakeMsgOnly<StepEntityObject>(m);
  if (type == ThinkEntityObject::kEntityType) {
    auto object = std::make_unique<ThinkEntityObject>();
    Set(m, kContent, object->content);
    Set(m, kStatus, object->status);
    return object;
  }
  if (type == DeepSearchEntityObject::kEntityType) {
    auto object = std::make_unique<DeepSearchEntityObject>();
    if (m.has_contents)
      object->contents = std::move(m.contents);
    return object;
  }
  if (type == "searchGuid") {
    auto object = std::make_unique<SearchGuidEntityObject>();
    if (m.has_docs)
      object->docs = std::move(m.docs);
    return object;
  }
  return nullptr;
}

// A parser keeps its buffers between documents, so each thread keeps one,
// and a padded copy of the text (simdjson reads a little past the end). After
// an unusually large document both are dropped again, so that one big answer
// does not pin its memory for the life of the thread.
constexpr size_t kRetainedCapacity = 1024 * 1024;

struct ThreadState {
  ondemand::parser parser;
  std::string padded;
  Reader reader;
  Members members;
};

thread_local std::unique_ptr<ThreadState> t_state;

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Null when the document is left to the JsonValue reading.
std::unique_ptr<BaseEntityObject> Decode(ThreadState& state,
                                         std::string_view json) {
  // Only an object has members to read; any other root is rare and left
  // whole to the JsonValue reading.
  size_t start = 0;
  while (start < json.size() && IsJsonSpace(json[start]))
    ++start;
  if (start == json.size() || json[start] != '{')
    return nullptr;

  const size_t padded_size = json.size() + simdjson::SIMDJSON_PADDING;
  if (state.padded.size() < padded_size)
    state.padded.resize(padded_size);
  std::memcpy(state.padded.data(), json.data(), json.size());
  std::memset(state.padded.data() + json.size(), ' ',
              simdjson::SIMDJSON_PADDING);

  ondemand::document document;
  ondemand::object root;
  if (state.parser.iterate(state.padded.data(), json.size(), padded_size)
              .get(document) != simdjson::SUCCESS ||
      document.get_object().get(root) != simdjson::SUCCESS) {
    return nullptr;
  }
  Members& m = state.members;
  m.Reset();
  if (!state.reader.ReadRoot(root, m))
    return nullptr;
  // Anything after the root object makes the text invalid.
  const char* trailing = nullptr;
  if (document.current_location().get(trailing) == simdjson::SUCCESS)
    return nullptr;

  std::string_view type = m.has_type ? m.type : std::string_view();
  std::unique_ptr<BaseEntityObject> object = MakeRecord(type, m);
  if (!object) {
    // "tips" has no class of its own but is expected.
    if (type != "tips") {
      KLOG(4) << "Unsupported content object type: " << LogExcerpt(type);
    }
    object = std::make_unique<BaseEntityObject>();
  }
  object->type.assign(type);
  return object;
}

}  // namespace

std::unique_ptr<BaseEntityObject> DecodeEntityOnDemand(std::string_view json) {
  std::unique_ptr<ThreadState>& state = t_state;
  if (!state)
    state = std::make_unique<ThreadState>();
  std::unique_ptr<BaseEntityObject> object = Decode(*state, json);
  if (state->parser.capacity() > kRetainedCapacity ||
      state->padded.size() > kRetainedCapacity) {
    state.reset();
  }
  return object;
}

}  // namespace kevda
