#include "kevda/services/chat/protocols/entity_ondemand_decoder.h"

#include <simdjson.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/thread_cache.h"
#include "kevda/services/chat/protocols/entity_json_readers.h"
#include "kevda/services/chat/protocols/entity_json_value_decoder.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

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

// Every key fits in 16 bytes; a key is looked up as two words, zero-padded,
// in an open-addressed table, with no loop over its bytes.
constexpr size_t kKeyBytes = 16;
constexpr size_t kKeySlots = 128;

struct KeyWords {
  uint64_t low = 0;
  uint64_t high = 0;
};

KeyWords WordsOf(std::string_view key) {
  char bytes[kKeyBytes] = {};
  if (!key.empty())
    std::memcpy(bytes, key.data(), key.size());
  KeyWords words;
  std::memcpy(&words.low, bytes, sizeof(words.low));
  std::memcpy(&words.high, bytes + sizeof(words.low), sizeof(words.high));
  return words;
}

size_t SlotOf(const KeyWords& words) {
  return static_cast<size_t>(
      ((words.low ^ (words.high * 0x9E3779B97F4A7C15ull)) *
       0xBF58476D1CE4E5B9ull) >>
      57);
}

struct KeyTable {
  KeyTable() {
    for (const KeyEntry& entry : kKeys) {
      const KeyWords words = WordsOf(entry.key);
      size_t slot = SlotOf(words);
      while (entries[slot] != nullptr)
        slot = (slot + 1) % kKeySlots;
      entries[slot] = &entry;
      this->words[slot] = words;
    }
  }

  const KeyEntry* entries[kKeySlots] = {};
  KeyWords words[kKeySlots];
};

const KeyTable& Keys() {
  static const KeyTable table;
  return table;
}

// Null for a key no record reads (or one longer than kKeyBytes).
const KeyEntry* FindKeyWords(const KeyWords& words, size_t size) {
  if (size > kKeyBytes)
    return nullptr;
  const KeyTable& table = Keys();
  // Zero padding tells "a" from "a\0" only with the size compared too.
  for (size_t slot = SlotOf(words); table.entries[slot] != nullptr;
       slot = (slot + 1) % kKeySlots) {
    if (table.words[slot].low == words.low &&
        table.words[slot].high == words.high &&
        table.entries[slot]->key.size() == size) {
      return table.entries[slot];
    }
  }
  return nullptr;
}

const KeyEntry* FindKey(std::string_view key) {
  if (key.size() > kKeyBytes)
    return nullptr;
  return FindKeyWords(WordsOf(key), key.size());
}

// The keys of a stream's events come in the same order event after event:
// the key found at each place of the last document is tried first there.
struct KeyGuess {
  KeyWords words;
  size_t size = kKeyBytes + 1;  // matches no key
  const KeyEntry* entry = nullptr;
  // The key as the last document wrote it there, quotes and colon included
  // (`span` bytes, 0 when not kept): its first and last eight bytes, or
  // four when it is shorter. Text that begins with the same bytes holds the
  // same key, valid as it was then, and is settled by two compares.
  uint64_t head = 0;
  uint64_t tail = 0;
  size_t span = 0;
};
constexpr size_t kGuessedKeys = 8;

// What the members of one document gave. String views point into the
// parser's string buffer and live until its next document.
struct Members {
  // Nearly every document is flat and sets no styled text, so the texts are
  // looked at once, not one by one; the flags stand together, which lets
  // their clearing become a few wide stores.
  void Reset() {
    if (has_text[kReplace] | has_text[kButtonAttr] | has_text[kHumanButtonAttr])
      ClearTexts();
    has_type = false;
    std::memset(has_string, 0, sizeof(has_string));
    std::memset(has_int, 0, sizeof(has_int));
    std::memset(has_bool, 0, sizeof(has_bool));
    has_delete_index_list = false;
    has_contents = false;
    has_docs = false;
  }

  [[gnu::noinline]] void ClearTexts() {
    for (int i = 0; i < kTextKeyCount; ++i) {
      if (has_text[i])
        texts[i] = JsonValue();
      has_text[i] = false;
    }
  }

  bool has_string[kStringKeyCount];
  bool has_int[kIntKeyCount];
  bool has_bool[kBoolKeyCount];
  bool has_text[kTextKeyCount] = {};
  bool has_type;
  bool has_delete_index_list;
  bool has_contents;
  bool has_docs;
  std::string_view type;
  std::string_view strings[kStringKeyCount];
  int64_t ints[kIntKeyCount];
  bool bools[kBoolKeyCount];
  JsonValue texts[kTextKeyCount];
  std::vector<int64_t> delete_index_list;
  std::vector<SearchComponent> contents;
  std::vector<std::string> docs;
  // Kept from one document to the next; Reset leaves them.
  KeyGuess guesses[kGuessedKeys];
  // The last document's text up to its second member's value, when it
  // begins with a type written plainly: the text of nearly every event of
  // a stream begins with the same bytes, and so settles its type and its
  // second key at once. `size` is 0 when none is kept.
  struct Prefix {
    char bytes[32];
    size_t size = 0;
    size_t type_at = 0;
    size_t type_size = 0;
    const KeyEntry* entry = nullptr;
  } prefix;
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

// `text` into `out`, which keeps its capacity. `text` never lies in `out`
// (it is in the document or the reader's buffer), so the append after a
// clear skips assign's check for overlap.
void CopyText(std::string_view text, std::string& out) {
  out.clear();
  out.append(text.data(), text.size());
}

// Every field of a record is written, from its member or with its default,
// so that a record refilled by another document equals a fresh one; a
// string keeps its capacity.
void Set(const Members& m, StringKey key, std::string& out) {
  CopyText(m.has_string[key] ? m.strings[key] : std::string_view(), out);
}

void Set(const Members& m, IntKey key, int64_t& out) {
  out = m.has_int[key] ? m.ints[key] : 0;
}

void Set(const Members& m, BoolKey key, bool& out) {
  out = m.has_bool[key] && m.bools[key];
}

void Set(const Members& m, TextKey key, std::string& out) {
  if (m.has_text[key])
    out = m.texts[key].ToStyledString();
  else
    out.clear();
}

// A list member's elements move over to the record; the record's old
// storage goes back to the members, which the readers clear before use.
template <typename T>
void Set(bool has, std::vector<T>& from, std::vector<T>& out) {
  if (has)
    out.swap(from);
  else
    out.clear();
}

void Fill(TextEntityObject& o, Members& m) {
  Set(m, kMsg, o.msg);
}
void Fill(StepEntityObject& o, Members& m) {
  Set(m, kMsg, o.msg);
}
void Fill(SecurityEntityObject& o, Members& m) {
  Set(m, kMsg, o.msg);
}
void Fill(ReplaceEntityObject& o, Members& m) {
  o.id.clear();
  o.display.clear();
  o.status = 0;
  if (!m.has_text[kReplace]) {
    o.replace.clear();
    return;
  }
  const JsonValue& rule = m.texts[kReplace];
  o.replace = rule.ToStyledString();
  TryGetJsonString(rule["id"], o.id);
  TryGetJsonString(rule["display"], o.display);
  TryGetJsonInt64(rule, "status", o.status);
}
void Fill(MetaEntityObject& o, Members& m) {
  Set(m, kMessageId, o.message_id);
  Set(m, kIndex, o.index);
  Set(m, kReplyId, o.reply_id);
  Set(m, kReplyIndex, o.reply_index);
  Set(m, kTraceId, o.trace_id);
  Set(m, kGuideId, o.guide_id);
  Set(m, kIc, o.ic);
  Set(m, kUnsupportRepeat, o.unsupport_repeat);
  Set(m, kPluginId, o.plugin_id);
  Set(m, kStopReason, o.stop_reason);
  Set(m, kModerationLevel, o.moderation_level);
  Set(m, kRequireLogin, o.require_login);
  Set(m, kLoginTips, o.login_tips);
  Set(m, kEndConv, o.end_conv);
  Set(m, kButtonAttr, o.button_attr);
  Set(m, kHumanButtonAttr, o.human_button_attr);
  Set(m, kRevokeQaPair, o.revoke_qa_pair);
  Set(m, kTipsType, o.tips_type);
  Set(m, kSecurityTips, o.security_tips);
  Set(m, kModelErrorCode, o.model_error_code);
  Set(m, kModelErrorMsg, o.model_error_msg);
}
void Fill(ContinueStepEntityObject& o, Members& m) {
  Set(m, kMsg, o.msg);
  Set(m, kIconType, o.icon_type);
}
void Fill(ImageEntityObject& o, Members& m) {
  Set(m, kUrl, o.url);
  Set(m, kFileName, o.file_name);
  Set(m, kSize, o.size);
  Set(m, kWidth, o.width);
  Set(m, kHeight, o.height);
  Set(m, kMediaId, o.media_id);
  Set(m, kChatRecordId, o.chat_record_id);
  Set(m, kDocType, o.doc_type);
  Set(m, kExtra, o.extra);
}
void Fill(DeleteMsgEntityObject& o, Members& m) {
  Set(m, kMsg, o.msg);
  Set(m.has_delete_index_list, m.delete_index_list, o.delete_index_list);
}
void Fill(ThinkEntityObject& o, Members& m) {
  Set(m, kContent, o.content);
  Set(m, kStatus, o.status);
}
void Fill(DeepSearchEntityObject& o, Members& m) {
  Set(m.has_contents, m.contents, o.contents);
}
void Fill(SearchGuidEntityObject& o, Members& m) {
  Set(m.has_docs, m.docs, o.docs);
}
void Fill(BaseEntityObject&, Members&) {}

// The record classes, one slot each in a stream's kept records; kPlain is a
// type without a class of its own.
enum RecordKind : int {
  kTextRecord,
  kReplaceRecord,
  kMetaRecord,
  kContinueStepRecord,
  kImageRecord,
  kDeleteMsgRecord,
  kSecurityRecord,
  kStepRecord,
  kThinkRecord,
  kDeepSearchRecord,
  kSearchGuidRecord,
  kPlainRecord,
};
static_assert(kPlainRecord + 1 == kEntityRecordKinds);
// The slot of a stream's records that holds one of the JsonValue reading.
constexpr size_t kFallback = kEntityRecordKinds;

// The type text of the records of class T.
template <typename T>
constexpr std::string_view kTypeText = T::kEntityType;
template <>
constexpr std::string_view kTypeText<SearchGuidEntityObject> = "searchGuid";

// Whether `type` is T's type text: a compare of a size known here, which
// needs no call.
template <typename T>
bool IsTypeOf(std::string_view type) {
  constexpr std::string_view kType = kTypeText<T>;
  return type.size() == kType.size() &&
         std::memcmp(type.data(), kType.data(), kType.size()) == 0;
}

RecordKind KindOf(std::string_view type) {
  if (IsTypeOf<TextEntityObject>(type))
    return kTextRecord;
  if (IsTypeOf<ReplaceEntityObject>(type))
    return kReplaceRecord;
  if (IsTypeOf<MetaEntityObject>(type))
    return kMetaRecord;
  if (IsTypeOf<ContinueStepEntityObject>(type))
    return kContinueStepRecord;
  if (IsTypeOf<ImageEntityObject>(type))
    return kImageRecord;
  if (IsTypeOf<DeleteMsgEntityObject>(type))
    return kDeleteMsgRecord;
  if (IsTypeOf<SecurityEntityObject>(type))
    return kSecurityRecord;
  if (IsTypeOf<StepEntityObject>(type))
    return kStepRecord;
  if (IsTypeOf<ThinkEntityObject>(type))
    return kThinkRecord;
  if (IsTypeOf<DeepSearchEntityObject>(type))
    return kDeepSearchRecord;
  if (IsTypeOf<SearchGuidEntityObject>(type))
    return kSearchGuidRecord;
  return kPlainRecord;
}

// Calls `f` with the class of `kind` as a null pointer of its type.
template <typename F>
decltype(auto) WithClass(RecordKind kind, F&& f) {
  switch (kind) {
    case kTextRecord:
      return f(static_cast<TextEntityObject*>(nullptr));
    case kReplaceRecord:
      return f(static_cast<ReplaceEntityObject*>(nullptr));
    case kMetaRecord:
      return f(static_cast<MetaEntityObject*>(nullptr));
    case kContinueStepRecord:
      return f(static_cast<ContinueStepEntityObject*>(nullptr));
    case kImageRecord:
      return f(static_cast<ImageEntityObject*>(nullptr));
    case kDeleteMsgRecord:
      return f(static_cast<DeleteMsgEntityObject*>(nullptr));
    case kSecurityRecord:
      return f(static_cast<SecurityEntityObject*>(nullptr));
    case kStepRecord:
      return f(static_cast<StepEntityObject*>(nullptr));
    case kThinkRecord:
      return f(static_cast<ThinkEntityObject*>(nullptr));
    case kDeepSearchRecord:
      return f(static_cast<DeepSearchEntityObject*>(nullptr));
    case kSearchGuidRecord:
      return f(static_cast<SearchGuidEntityObject*>(nullptr));
    case kPlainRecord:
      break;
  }
  return f(static_cast<BaseEntityObject*>(nullptr));
}

std::string_view TypeOf(const Members& m) {
  return m.has_type ? m.type : std::string_view();
}

void LogUnknownType(std::string_view type) {
  // "tips" has no class of its own but is expected.
  if (type != "tips") {
    KLOG(4) << "Unsupported content object type: " << LogExcerpt(type);
  }
}

template <typename T>
[[gnu::noinline]] void MakeRecord(std::unique_ptr<BaseEntityObject>& slot) {
  slot = std::make_unique<T>();
}

// Fills the record of class T in `slot` (made when empty) with what one
// document's members gave. A record of a class with a type text of its own
// already holds that text unless it is new or was changed by a user, so
// the text is only compared.
template <typename T>
T& Refill(Members& m, std::unique_ptr<BaseEntityObject>& slot) {
  if (!slot) [[unlikely]]
    MakeRecord<T>(slot);
  T& record = static_cast<T&>(*slot);
  Fill(record, m);
  if constexpr (std::is_same_v<T, BaseEntityObject>) {
    CopyText(TypeOf(m), record.type);
  } else if (!IsTypeOf<T>(record.type)) [[unlikely]] {
    record.type.assign(kTypeText<T>);
  }
  return record;
}

// Refills the record of the type of one document in its class's slot,
// logged as the JsonValue reading logs it; `kind` and `record_class` are
// set to the slot's.
[[gnu::noinline]] BaseEntityObject& RefillRecord(
    Members& m,
    std::unique_ptr<BaseEntityObject>* slots,
    size_t& kind,
    const std::type_info*& record_class) {
  const std::string_view type = TypeOf(m);
  const RecordKind record_kind = KindOf(type);
  if (record_kind == kPlainRecord)
    LogUnknownType(type);
  kind = record_kind;
  return WithClass(record_kind, [&](auto* none) -> BaseEntityObject& {
    using T = std::remove_pointer_t<decltype(none)>;
    record_class = &typeid(T);
    return Refill<T>(m, slots[record_kind]);
  });
}

// A fresh record of what one document's members gave.
std::unique_ptr<BaseEntityObject> RecordOf(Members& m) {
  const std::string_view type = TypeOf(m);
  const RecordKind kind = KindOf(type);
  if (kind == kPlainRecord)
    LogUnknownType(type);
  std::unique_ptr<BaseEntityObject> record;
  WithClass(kind, [&](auto* none) {
    using T = std::remove_pointer_t<decltype(none)>;
    Refill<T>(m, record);
  });
  return record;
}

// Whether `record_class` is exactly the class of `kind`.
bool IsOfKind(const std::type_info& record_class, RecordKind kind) {
  return WithClass(kind, [&](auto* none) {
    using T = std::remove_pointer_t<decltype(none)>;
    return record_class == typeid(T);
  });
}

// The kind of the class of a record given back; kFallback for a class of no
// kind (one derived from a record class elsewhere).
size_t KindOfRecord(const BaseEntityObject& record) {
  const std::type_info& record_class = typeid(record);
  // Usually the type text names the class.
  const RecordKind named = KindOf(record.type);
  if (IsOfKind(record_class, named))
    return named;
  for (int kind = 0; kind < static_cast<int>(kEntityRecordKinds); ++kind) {
    if (IsOfKind(record_class, static_cast<RecordKind>(kind)))
      return static_cast<size_t>(kind);
  }
  return kFallback;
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

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// False when the document is left to the JsonValue reading; the members are
// then in `state.members`.
bool ReadOnDemand(ThreadState& state, std::string_view json) {
  // Only an object has members to read; any other root is rare and left
  // whole to the JsonValue reading.
  size_t start = 0;
  while (start < json.size() && IsJsonSpace(json[start]))
    ++start;
  if (start == json.size() || json[start] != '{')
    return false;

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
    return false;
  }
  Members& m = state.members;
  m.Reset();
  if (!state.reader.ReadRoot(root, m))
    return false;
  // Anything after the root object makes the text invalid.
  const char* trailing = nullptr;
  return document.current_location().get(trailing) != simdjson::SUCCESS;
}

// Runs `read` with this thread's state, which is dropped again after an
// unusually large document. Once the thread's objects are gone (a text read
// from an exit handler) the read gets a state of its own.
template <typename Read>
auto WithThreadState(Read read) {
  using ThreadStates = base::threading::ThreadCache<ThreadState>;
  ThreadState* state = ThreadStates::Get([] { return new ThreadState(); });
  if (state == nullptr) {
    auto own = std::make_unique<ThreadState>();
    return read(*own);
  }
  auto result = read(*state);
  if (state->parser.capacity() > kRetainedCapacity ||
      state->padded.size() > kRetainedCapacity) {
    ThreadStates::Drop();
  }
  return result;
}

}  // namespace

std::unique_ptr<BaseEntityObject> DecodeEntityOnDemand(std::string_view json) {
  return WithThreadState(
      [json](ThreadState& state) -> std::unique_ptr<BaseEntityObject> {
        if (!ReadOnDemand(state, json))
          return nullptr;
        return RecordOf(state.members);
      });
}

EntityRecordCache::EntityRecordCache() = default;

EntityRecordCache::~EntityRecordCache() = default;

BaseEntityObject& EntityRecordCache::Read(std::string_view json) {
  if (last_size_ > kKeptRecordBytes) [[unlikely]]
    DropLast();
  std::unique_ptr<BaseEntityObject>& fallback = slots_[kFallback];
  if (fallback) [[unlikely]]
    fallback.reset();
  last_size_ = json.size();
  BaseEntityObject* record = WithThreadState([&](ThreadState& state) {
    return ReadOnDemand(state, json)
               ? &RefillRecord(state.members, slots_, last_kind_, last_class_)
               : nullptr;
  });
  if (record == nullptr) {
    fallback = DecodeEntityFromJsonValue(json);
    record = fallback.get();
    last_kind_ = kFallback;
    last_class_ = nullptr;
  }
  last_ = record;
  return *last_;
}

void EntityRecordCache::DropLast() {
  // A record grown by one large event is not held on to.
  if (last_ != nullptr && slots_[last_kind_].get() == last_)
    slots_[last_kind_].reset();
}

std::unique_ptr<BaseEntityObject> EntityRecordCache::TakeOther() {
  std::unique_ptr<BaseEntityObject> taken;
  if (last_ == nullptr)
    return taken;
  last_ = nullptr;
  const size_t kind = last_kind_;
  taken = std::move(slots_[kind]);
  if (!spares_[kind].empty()) {
    slots_[kind] = std::move(spares_[kind].back());
    spares_[kind].pop_back();
  }
  if (last_size_ > kKeptRecordBytes)
    large_taken_ = taken.get();
  return taken;
}

void EntityRecordCache::Keep(std::unique_ptr<BaseEntityObject>& record) {
  if (!record || record.get() == large_taken_)
    return;
  // A slot holds only records of its kind's class, which a refill writes
  // whole, so the class alone decides.
  size_t kind = last_kind_;
  const BaseEntityObject& kept = *record;
  if (&typeid(kept) != last_class_) {
    kind = KindOfRecord(kept);
    if (kind == kFallback)
      return;
  }
  if (!slots_[kind])
    slots_[kind] = std::move(record);
  else if (spares_[kind].size() < kSparesPerKind)
    spares_[kind].push_back(std::move(record));
}

}  // namespace kevda
