#include "kevda/services/biz/chat/src/protocols/entity_ondemand_decoder.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
#include "kevda/services/biz/chat/src/protocols/entity_json_readers.h"
#include "kevda/services/biz/chat/src/protocols/entity_json_value_decoder.h"
#include "kevda/services/biz/chat/src/protocols/entity_ondemand_decoder_testing.h"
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

// The same, on a little-endian machine, for a key that lies in a readable
// range of at least kKeyBytes that ends at `end`: one 16-byte load that
// holds the key, shifted and masked to it.
KeyWords WordsWithin(std::string_view key, const char* end) {
  const char* from = key.data();
  size_t shift = 0;
  if (end - from < static_cast<ptrdiff_t>(kKeyBytes)) {
    shift = static_cast<size_t>(from - (end - kKeyBytes));
    from = end - kKeyBytes;
  }
  KeyWords words;
  std::memcpy(&words.low, from, sizeof(words.low));
  std::memcpy(&words.high, from + sizeof(words.low), sizeof(words.high));
  if (shift >= 8) {
    words.low = words.high;
    words.high = 0;
    shift -= 8;
  }
  if (shift > 0) {
    words.low = (words.low >> (shift * 8)) | (words.high << (64 - shift * 8));
    words.high >>= shift * 8;
  }
  const auto mask = [](size_t bytes) {
    return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * 8)) - 1;
  };
  words.low &= mask(key.size());
  words.high &= key.size() > 8 ? mask(key.size() - 8) : 0;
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

// The words of `key`; [`begin`, `end`): readable bytes around the key, null
// when not known.
KeyWords KeyWordsOf(std::string_view key,
                    const char* begin = nullptr,
                    const char* end = nullptr) {
  return std::endian::native == std::endian::little && begin != nullptr &&
                 end - begin >= static_cast<ptrdiff_t>(kKeyBytes)
             ? WordsWithin(key, end)
             : WordsOf(key);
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
  // The strings of a flat document that hold escapes, unescaped.
  std::string unescaped;
};

std::atomic<bool> g_byte_shuffles_allowed{true};

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads a document that is one object whose values are strings without
// "\u" escapes, integers of at most 18 digits, booleans and nulls: nearly
// every event of an answer is one, and it is read here in one plain pass,
// without the On-Demand parser's set-up per document. Anything else (a
// container, another number, a member read as a container or as styled text,
// a fault anywhere) gives up and leaves the whole text to the On-Demand
// reading; so this never decides that a text is invalid, and what it accepts
// it reads exactly as the other readings do.
//
// Positions are passed and returned rather than kept in the reader, so that
// they stay in registers; null stands for giving up.
//
// `kInlineShuffles`: built into code for processors with byte shuffles, which
// then checks the UTF-8 of a plain string in line rather than in a call.
template <bool kInlineShuffles>
class FlatReader {
 public:
  explicit FlatReader(std::string& unescaped) : unescaped_(unescaped) {}

  bool Read(std::string_view json, Members& m) {
    const char* p = json.data();
    const char* const end = p + json.size();
    begin_ = p;
    size_ = json.size();
    size_t place = 0;
    const KeyEntry* entry = nullptr;
    bool at_value = false;
    if (HasPrefix(m.prefix)) {
      m.has_type = true;
      m.type = std::string_view(p + m.prefix.type_at, m.prefix.type_size);
      entry = m.prefix.entry;
      p += m.prefix.size;
      place = 2;
      at_value = true;
    } else {
      p = SkipSpace(p, end);
      if (p == end || *p != '{')
        return false;
      p = SkipSpace(p + 1, end);
      if (p != end && *p == '}')
        return SkipSpace(p + 1, end) == end;
    }
    for (;;) {
      if (!at_value) {
        KeyGuess* const guess =
            place < kGuessedKeys ? &m.guesses[place] : nullptr;
        ++place;
        if (guess != nullptr && Matches(*guess, p, end)) {
          entry = guess->entry;
          p += guess->span;
        } else {
          p = ReadKey(p, end, guess, entry);
          if (p == nullptr)
            return false;
        }
        if (place == 2)
          KeepPrefix(m, p);
      }
      const bool after_prefix = at_value;
      at_value = false;
      // The prefix's value is usually a string member's string, which the
      // prefix's own bytes showed to stand right after the colon.
      if (after_prefix && entry != nullptr && entry->kind == Kind::kString &&
          *p == '"') {
        const char* text = nullptr;
        size_t text_size = 0;
        p = ReadString(p + 1, end, text, text_size);
        if (p == nullptr)
          return false;
        m.has_string[entry->slot] = true;
        m.strings[entry->slot] = std::string_view(text, text_size);
      } else {
        p = ReadMember(SkipSpace(p, end), end, entry, m);
        if (p == nullptr)
          return false;
      }
      if (after_prefix && EndsAsUsual(p, end, m))
        return true;
      p = SkipSpace(p, end);
      if (p == end)
        return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',')
        return false;
      p = SkipSpace(p + 1, end);
    }
    return SkipSpace(p, end) == end;
  }

 private:
  // Whether the text begins with the kept prefix and goes on after it.
  bool HasPrefix(const Members::Prefix& prefix) const {
    const size_t size = prefix.size;
    if (size == 0 || size_ <= size)
      return false;
#if defined(__SSE2__)
    // Two overlapping steps of sixteen cover the 16 to 32 bytes.
    const auto load = [](const char* from) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    };
    const __m128i same =
        _mm_and_si128(_mm_cmpeq_epi8(load(begin_), load(prefix.bytes)),
                      _mm_cmpeq_epi8(load(begin_ + size - 16),
                                     load(prefix.bytes + size - 16)));
    return _mm_movemask_epi8(same) == 0xFFFF;
#else
    return std::memcmp(begin_, prefix.bytes, size) == 0;
#endif
  }

  // Keeps the text up to `p`, just after the second key's colon, as the
  // prefix when it is written without spaces and its first member is a
  // type read where it lies.
  void KeepPrefix(Members& m, const char* p) const {
    const KeyGuess& first = m.guesses[0];
    const KeyGuess& second = m.guesses[1];
    const auto size = static_cast<size_t>(p - begin_);
    // Spaces anywhere would make the text longer than its parts.
    if (first.span == 0 || second.span == 0 || first.entry == nullptr ||
        first.entry->kind != Kind::kType || !m.has_type ||
        m.type.data() != begin_ + 1 + first.span + 1 ||
        size != 1 + first.span + m.type.size() + 2 + 1 + second.span ||
        size < 16 || size > sizeof(m.prefix.bytes)) {
      return;
    }
    std::memcpy(m.prefix.bytes, begin_, size);
    m.prefix.size = size;
    m.prefix.type_at = 1 + first.span + 1;
    m.prefix.type_size = m.type.size();
    m.prefix.entry = second.entry;
  }

  // Whether the text ends at `p`, just after the value read with the
  // prefix, as most events do: one more member, whose key stands where the
  // last document had it and which takes an integer of one to eight digits,
  // then the end. That member is then set; otherwise nothing is (the
  // general reading takes any other ending).
  bool EndsAsUsual(const char* p, const char* end, Members& m) const {
    // The prefix holds the first two members; this is the third.
    const KeyGuess& guess = m.guesses[2];
    const size_t span = guess.span;
    // Everything is known from the text's end: the digits are what lies
    // between the key and the brace, all read from the eight bytes before
    // the brace (the prefix before `p` makes them readable).
    const auto rest = static_cast<size_t>(end - p);
    if (rest < span + 3 || rest > span + 10 || end[-1] != '}' || *p != ',' ||
        !Matches(guess, p + 1, end) || guess.entry == nullptr ||
        guess.entry->kind != Kind::kInt) {
      return false;
    }
    const size_t digits = rest - span - 2;
    // The bytes before the digits become zeros, as digits.
    const uint64_t kept = ~uint64_t{0} << (8 * (8 - digits));
    const uint64_t word = (Load8(end - 9) & kept) | (kDigitZeros & ~kept);
    // A leading zero, which some readers take for a real number.
    if (!AllDigits(word) || (digits > 1 && *(end - (digits + 1)) == '0'))
      return false;
    m.has_int[guess.entry->slot] = true;
    m.ints[guess.entry->slot] = static_cast<int64_t>(ValueOfDigits(word));
    return true;
  }

  // Eight ASCII digits in a little-endian word, the first one in its lowest
  // byte.
  static constexpr uint64_t kDigitZeros = 0x3030303030303030;

  // A byte is a digit when its high half is 3 and its low half at most 9.
  static uint64_t NotDigits(uint64_t word) {
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
    return ((word & kHigh) ^ kDigitZeros) |
           (((word & ~kHigh) + 0x0606060606060606) & kHigh);
  }

  static bool AllDigits(uint64_t word) {
    return NotDigits(word) == 0;
  }

  // The digits summed in pairs, fours and eights.
  static uint64_t ValueOfDigits(uint64_t word) {
    word -= kDigitZeros;
    word = word * 10 + (word >> 8);
    return (((word & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
  }

  static uint64_t Load8(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
  }

  static uint64_t Load4(const char* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
  }

  static bool Matches(const KeyGuess& guess, const char* p, const char* end) {
    const size_t span = guess.span;
    if (span == 0 || static_cast<size_t>(end - p) < span)
      return false;
    if (span >= 8)
      return Load8(p) == guess.head && Load8(p + span - 8) == guess.tail;
    return Load4(p) == guess.head && Load4(p + span - 4) == guess.tail;
  }

  // The key of a member at `p`, its entry (null for a key no record reads)
  // into `entry`; returns just after the colon. `guess`, when not null, is
  // made this key's.
  const char* ReadKey(const char* p,
                      const char* end,
                      KeyGuess* guess,
                      const KeyEntry*& entry) {
    const char* const quote = p;
    const char* key;
    size_t key_size;
    if (p == end || *p != '"' || !(p = ReadString(p + 1, end, key, key_size))) {
      return nullptr;
    }
    p = SkipSpace(p, end);
    if (p == end || *p != ':')
      return nullptr;
    ++p;
    entry = nullptr;
    // A key read where it lies is followed by the rest of the text.
    const bool in_text = key == quote + 1;
    if (key_size <= kKeyBytes) {
      const KeyWords words = KeyWordsOf(std::string_view(key, key_size),
                                        in_text ? begin_ : nullptr, end);
      if (guess != nullptr && guess->size == key_size &&
          guess->words.low == words.low && guess->words.high == words.high) {
        entry = guess->entry;
      } else {
        entry = FindKeyWords(words, key_size);
        if (guess != nullptr)
          *guess = KeyGuess{words, key_size, entry};
      }
    }
    if (guess != nullptr) {
      // Kept when written plainly, with nothing between key and colon.
      const size_t span = static_cast<size_t>(p - quote);
      guess->span = 0;
      if (in_text && span == key_size + 3 && span >= 4 && span <= 16) {
        guess->span = span;
        guess->head = span >= 8 ? Load8(quote) : Load4(quote);
        guess->tail = span >= 8 ? Load8(p - 8) : Load4(p - 4);
      }
    }
    return p;
  }

  static const char* SkipSpace(const char* p, const char* end) {
    // Events are written without spaces: one test settles most calls.
    if (p != end && static_cast<unsigned char>(*p) > ' ') [[likely]]
      return p;
    while (p != end && IsJsonSpace(*p))
      ++p;
    return p;
  }

  static bool IsDigit(char c) {
    return c >= '0' && c <= '9';
  }

  // As ReadRoot's readers of each kind: a value of another kind leaves the
  // member's `has` false.
  const char* ReadMember(const char* p,
                         const char* end,
                         const KeyEntry* entry,
                         Members& m) {
    if (p == end)
      return nullptr;
    // Pointer and size apart, not a view written through memory and read
    // back whole, which stalls.
    const char* text = nullptr;
    size_t text_size = 0;
    int64_t number = 0;
    bool is_string = false, is_number = false, is_bool = false, flag = false;
    switch (*p) {
      case '"':
        is_string = true;
        p = ReadString(p + 1, end, text, text_size);
        break;
      case 't':
        is_bool = flag = true;
        p = ReadWord(p, end, "true");
        break;
      case 'f':
        is_bool = true;
        p = ReadWord(p, end, "false");
        break;
      case 'n':
        p = ReadWord(p, end, "null");
        break;
      default:
        is_number = true;
        p = ReadInt(p, end, number);
        break;
    }
    if (p == nullptr || entry == nullptr)
      return p;
    switch (entry->kind) {
      case Kind::kType:
        m.has_type = is_string;
        m.type = std::string_view(text, text_size);
        return p;
      case Kind::kString:
        m.has_string[entry->slot] = is_string;
        m.strings[entry->slot] = std::string_view(text, text_size);
        return p;
      case Kind::kInt:
        m.has_int[entry->slot] = is_number;
        m.ints[entry->slot] = number;
        return p;
      case Kind::kBool:
        m.has_bool[entry->slot] = is_bool;
        m.bools[entry->slot] = flag;
        return p;
      default:
        // Read as a container or as styled text.
        return nullptr;
    }
  }

  // What follows the word is checked by the caller, as after any value.
  static const char* ReadWord(const char* p,
                              const char* end,
                              std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return nullptr;
    }
    return p + word.size();
  }

  // Integers of up to seven digits (every index and count of a stream) are
  // read from one eight-byte word, without a loop whose end depends on the
  // digits; longer ones a digit at a time.
  [[gnu::always_inline]] const char* ReadInt(const char* p,
                                             const char* end,
                                             int64_t& out) const {
    const bool negative = *p == '-';
    if (negative)
      ++p;
    if (p == end || !IsDigit(*p))
      return nullptr;
    const auto left = static_cast<size_t>(end - p);
    uint64_t word;
    if (left >= 8) {
      word = Load8(p);
    } else if (end - begin_ >= 8) {
      // The last eight bytes of the text, moved down to start at `p`; the
      // bytes shifted in are zero, which is no digit.
      word = Load8(end - 8) >> (8 * (8 - left));
    } else {
      return ReadIntSlowly(p, end, negative, out);
    }
    const uint64_t not_digit = NotDigits(word);
    if (not_digit == 0)
      return ReadIntSlowly(p, end, negative, out);
    const int digits = std::countr_zero(not_digit) / 8;
    // A leading zero, or "-0", which some readers take for a real number.
    if (*p == '0' && (digits > 1 || negative))
      return nullptr;
    p += digits;
    // A fraction or an exponent.
    if (p != end && (*p == '.' || *p == 'e' || *p == 'E'))
      return nullptr;
    // The digits moved to the word's top, zeros before them.
    const int pad = 8 * (8 - digits);
    word = ValueOfDigits((word << pad) | (kDigitZeros >> (64 - pad)));
    out = negative ? -static_cast<int64_t>(word) : static_cast<int64_t>(word);
    return p;
  }

  static const char* ReadIntSlowly(const char* p,
                                   const char* end,
                                   bool negative,
                                   int64_t& out) {
    uint64_t value = 0;
    if (*p == '0') {
      // Some readers take "-0" for a real number.
      if (negative)
        return nullptr;
      ++p;
    } else {
      const char* const first = p;
      for (; p != end && IsDigit(*p); ++p) {
        if (p - first == 18)
          return nullptr;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
      }
    }
    // A fraction, an exponent or a leading zero.
    if (p != end && (IsDigit(*p) || *p == '.' || *p == 'e' || *p == 'E'))
      return nullptr;
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return p;
  }

  // `p` is just after the opening quote; returns just after the closing one.
  // A string without escapes is viewed where it lies.
  const char* ReadString(const char* p,
                         const char* end,
                         const char*& data,
                         size_t& size) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kInlineShuffles) {
      // Nearly every string of an event ends within 32 bytes: one load of
      // them (or of the text's last 32, when it ends sooner) finds its
      // escapes and its end, and one check covers its UTF-8, with no loop
      // over blocks and no test for bytes beyond ASCII whose outcome the
      // text decides.
      if (size_ >= 32 && p != end) {
        const char* const window = end - p >= 32 ? p : end - 32;
        const auto skip = static_cast<unsigned>(p - window);
        const WindowMasks masks = ClassifyWindow(window, skip);
        if (masks.special != 0) {
          const auto stop =
              static_cast<unsigned>(std::countr_zero(masks.special));
          if (window[stop] == '"') {
            if (!WindowIsUtf8(window, skip, stop))
              return nullptr;
            data = p;
            size = stop - skip;
            return window + stop + 1;
          }
          if (window[stop] != '\\')
            return nullptr;  // a control character
          return ReadEscapedInWindow(window, skip, stop, masks, end, data,
                                     size);
        }
      }
    }
#endif
    const Run run = ScanPlain(p, end);
    if (run.stop == nullptr)
      return nullptr;
    if (*run.stop == '"') {
      if (run.high != nullptr &&
          !IsUtf8<kInlineShuffles>(run.high, run.stop, end)) {
        return nullptr;
      }
      data = p;
      size = static_cast<size_t>(run.stop - p);
      return run.stop + 1;
    }
    if (*run.stop != '\\')
      return nullptr;  // a control character
    // Built for byte shuffles, the reading has the registers to take the
    // escapes in line too.
    if constexpr (kInlineShuffles) {
      return ReadEscapedInLine(p, run.stop, end, run.high != nullptr, data,
                               size);
    } else {
      return ReadEscaped(p, run.stop, end, run.high != nullptr, data, size);
    }
  }

#if defined(__x86_64__) && defined(__GNUC__)
  // Of the 32 bytes of a window, from the string's first on: the quotes,
  // backslashes and control characters, and the backslashes alone.
  struct WindowMasks {
    uint32_t special;
    uint32_t backslash;
  };

  // The wide scan's constants, loaded rather than made in registers, which
  // takes three instructions apiece; each row fills both lanes.
  struct alignas(32) WideConstants {
    char quote[32];
    char backslash[32];
    char control[32];
    char halves[32];
    char third[32];
    char fourth[32];
    char top_bit[32];
    char first_high[32];
    char first_low[32];
    char second_high[32];
    // 0 x 32, 0xFF x 32, 0 x 32: 32 bytes loaded from `32 - k` keep the
    // bytes from k on, loaded from `64 - k` those before k.
    char range[96];
  };

  static constexpr WideConstants MakeWideConstants() {
    WideConstants c{};
    const auto fill = [](char* row, int value) {
      for (int i = 0; i < 32; ++i)
        row[i] = static_cast<char>(value);
    };
    fill(c.quote, '"');
    fill(c.backslash, '\\');
    fill(c.control, 0x1F);
    fill(c.halves, 0x0F);
    fill(c.third, 0xE0 - 0x80);
    fill(c.fourth, 0xF0 - 0x80);
    fill(c.top_bit, 0x80);
    for (int i = 0; i < 32; ++i) {
      c.first_high[i] = kUtf8FirstHigh[i % 16];
      c.first_low[i] = kUtf8FirstLow[i % 16];
      c.second_high[i] = kUtf8SecondHigh[i % 16];
      c.range[32 + i] = static_cast<char>(0xFF);
    }
    return c;
  }

  static const WideConstants& Wide() {
    static constexpr WideConstants kConstants = MakeWideConstants();
    return kConstants;
  }

  // Through a volatile pointer: otherwise the compiler makes the constants
  // in registers after all.
  [[gnu::target("avx2,bmi,bmi2")]] static __m256i LoadWide(const char* row) {
    return *reinterpret_cast<const volatile __m256i*>(row);
  }

  [[gnu::target("avx2,bmi,bmi2")]] static WindowMasks ClassifyWindow(
      const char* window,
      unsigned skip) {
    const WideConstants& kWide = Wide();
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    const __m256i backslash = _mm256_cmpeq_epi8(v, LoadWide(kWide.backslash));
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, LoadWide(kWide.quote)), backslash),
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, LoadWide(kWide.control)), v));
    const uint32_t from = ~0u << skip;
    return {static_cast<uint32_t>(_mm256_movemask_epi8(special)) & from,
            static_cast<uint32_t>(_mm256_movemask_epi8(backslash)) & from};
  }

  // Whether bytes [`from`, `to`) of the 32 at `window` are UTF-8, checked as
  // Utf8ErrorsByLookup checks a block, on those bytes alone with zeros
  // around them: a sequence cut by either end meets an ASCII byte, which the
  // check finds.
  [[gnu::target("avx2,bmi,bmi2")]] static bool WindowIsUtf8(const char* window,
                                                            unsigned from,
                                                            unsigned to) {
    const WideConstants& kWide = Wide();
    const __m256i kept = _mm256_and_si256(
        _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(kWide.range + 32 - from)),
        _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(kWide.range + 64 - to)));
    const __m256i text = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window)), kept);
    const __m256i halves = LoadWide(kWide.halves);
    // Each lane's bytes with the 16 before them: zeros, then the low lane.
    const __m256i before = _mm256_permute2x128_si256(text, text, 0x08);
    const __m256i prev1 = _mm256_alignr_epi8(text, before, 15);
    const __m256i pairs = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(
                LoadWide(kWide.first_high),
                _mm256_and_si256(_mm256_srli_epi16(prev1, 4), halves)),
            _mm256_shuffle_epi8(LoadWide(kWide.first_low),
                                _mm256_and_si256(prev1, halves))),
        _mm256_shuffle_epi8(
            LoadWide(kWide.second_high),
            _mm256_and_si256(_mm256_srli_epi16(text, 4), halves)));
    const __m256i third = _mm256_subs_epu8(_mm256_alignr_epi8(text, before, 14),
                                           LoadWide(kWide.third));
    const __m256i fourth = _mm256_subs_epu8(
        _mm256_alignr_epi8(text, before, 13), LoadWide(kWide.fourth));
    const __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(third, fourth), LoadWide(kWide.top_bit));
    const __m256i errors = _mm256_xor_si256(must_continue, pairs);
    return _mm256_testz_si256(errors, errors) != 0;
  }

  // A string with escapes that ends in its window, from its first backslash
  // at `stop`: the runs between escapes are copied from the window as whole
  // blocks into the buffer, each escape's byte after them, and the UTF-8 of
  // the string's text is checked once, escapes and all (they are ASCII,
  // which neither ends nor continues a sequence, so the unescaped text is
  // UTF-8 exactly when the text is). A string that goes on past the window
  // is read by ReadEscapedInLine.
  [[gnu::target("avx2,bmi,bmi2")]] const char* ReadEscapedInWindow(
      const char* window,
      unsigned skip,
      unsigned stop,
      WindowMasks masks,
      const char* end,
      const char*& data,
      size_t& size) {
    if (buffer_ == nullptr)
      MakeBuffer(window + skip);
    // The window and zeros after it, so that a block loaded at any of its
    // places lies in bytes of ours.
    alignas(32) char bytes[64];
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(bytes),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes + 32),
                       _mm256_setzero_si256());
    char* const first = buffer_ + used_;
    char* out = first;
    unsigned run = skip;
    uint64_t specials = masks.special;
    for (unsigned at = stop;;) {
      // The run up to the special byte at `at`; the block's bytes past it
      // are overwritten next or lie past the string.
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(out),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + run)));
      out += at - run;
      if (((masks.backslash >> at) & 1) == 0) {
        if (bytes[at] != '"')
          return nullptr;  // a control character
        if (!WindowIsUtf8(window, skip, at))
          return nullptr;
        data = first;
        size = static_cast<size_t>(out - first);
        used_ += size;
        return window + at + 1;
      }
      if (at == 31)
        break;  // the escaped byte lies past the window
      // "\u" (surrogates, NUL) and faults give 0.
      const char c = kUnescaped[static_cast<unsigned char>(bytes[at + 1])];
      if (c == 0)
        return nullptr;
      *out++ = c;
      run = at + 2;
      specials &= ~uint64_t{0} << run;
      if (specials == 0)
        break;  // the string goes on past the window
      at = static_cast<unsigned>(std::countr_zero(specials));
    }
    // Whether bytes before the first backslash lie beyond ASCII is not kept:
    // the check of the whole string tells the same.
    return ReadEscapedInLine(window + skip, window + stop, end, true, data,
                             size);
  }
#endif

  // Where a run of string text that stands for itself stops (at a quote, a
  // backslash or a control character; null when the text ends first), and
  // the first byte beyond ASCII before that (null when none).
  struct Run {
    const char* stop;
    const char* high;
  };

  Run ScanPlain(const char* p, const char* end) const {
    const char* high = nullptr;
#if defined(__SSE2__)
    // Sixteen bytes a step. The last step of a text of sixteen bytes or
    // more loads its last sixteen and drops the bytes before `p`: nearly
    // every string of an event ends within sixteen bytes of its end.
    for (;;) {
      Classes classes;
      bool last = false;
      if (end - p >= 16) {
        classes = Classify(p);
      } else if (end - begin_ >= 16) {
        const auto skipped = static_cast<unsigned>(p - (end - 16));
        classes = Classify(end - 16);
        classes.special >>= skipped;
        classes.high >>= skipped;
        last = true;
      } else {
        break;
      }
      if (classes.special != 0) {
        const int used = std::countr_zero(classes.special);
        // Only the bytes before the special one count.
        classes.high &= (1u << used) - 1;
        if (high == nullptr && classes.high != 0)
          high = p + std::countr_zero(classes.high);
        return {p + used, high};
      }
      if (high == nullptr && classes.high != 0)
        high = p + std::countr_zero(classes.high);
      if (last)
        return {nullptr, high};
      p += 16;
    }
#endif
    for (; p != end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20)
        return {p, high};
      if (high == nullptr && c >= 0x80)
        high = p;
    }
    return {nullptr, high};
  }

#if defined(__SSE2__)
  // Bit i of `special`: byte i is a quote, a backslash or a control
  // character; of `high`: byte i lies beyond ASCII.
  struct Classes {
    unsigned special;
    unsigned high;
  };

  static Classes Classify(const char* p) {
    return Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }

  static Classes Classify(__m128i v) {
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    return {static_cast<unsigned>(_mm_movemask_epi8(special)),
            static_cast<unsigned>(_mm_movemask_epi8(v))};
  }
#endif

  // Whether [`text`, `text_end`) is UTF-8 (no overlong form, no surrogate,
  // nothing above U+10FFFF); the bytes up to `readable_end` may be loaded.
  // The strings of an event are short: the vector check of a long one sets
  // up more than a short one costs.
  template <bool kByLookupInLine = false>
  static bool IsUtf8(const char* text,
                     const char* text_end,
                     const char* readable_end) {
    const size_t size = static_cast<size_t>(text_end - text);
    if (size > 64)
      return simdjson::validate_utf8(text, size);
#if defined(__SSE2__)
    // Blocks of sixteen loaded from `text` on, the last one masked to the
    // text's end; they must all lie in readable bytes.
    if (static_cast<size_t>(readable_end - text) >= (size + 15) / 16 * 16) {
      if constexpr (kByLookupInLine)
        return BlocksAreUtf8<true>(text, text_end);
      return HasByteShuffles() ? BlocksAreUtf8ByLookup(text, text_end)
                               : BlocksAreUtf8<false>(text, text_end);
    }
#else
    (void)readable_end;
#endif
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = p + size;
    const auto continues = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p != end) {
      const unsigned char c = *p;
      if (c < 0x80) {
        ++p;
        continue;
      }
      const ptrdiff_t left = end - p;
      if (c < 0xC2) {
        return false;  // a continuation byte, or an overlong two-byte form
      } else if (c < 0xE0) {
        if (left < 2 || !continues(p[1]))
          return false;
        p += 2;
      } else if (c < 0xF0) {
        // No overlong form (E0 80..9F) and no surrogate (ED A0..BF).
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char top = c == 0xED ? 0x9F : 0xBF;
        if (left < 3 || p[1] < low || p[1] > top || !continues(p[2]))
          return false;
        p += 3;
      } else if (c < 0xF5) {
        // No overlong form (F0 80..8F) and nothing above U+10FFFF (F4 90..).
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char top = c == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || p[1] < low || p[1] > top || !continues(p[2]) ||
            !continues(p[3])) {
          return false;
        }
        p += 4;
      } else {
        return false;
      }
    }
    return true;
  }

#if defined(__SSE2__)
  // Byte shuffles (SSSE3) check a block with three table look-ups instead
  // of a compare for every rule; every x86-64 processor of the last fifteen
  // years has them, but the build does not assume them.
  static bool HasByteShuffles() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has && g_byte_shuffles_allowed.load(std::memory_order_relaxed);
  }

  // IsUtf8 for a text whose blocks of sixteen may all be loaded, each block
  // checked by table look-ups or by compares.
  template <bool kByLookup>
  [[gnu::always_inline]] static bool BlocksAreUtf8(const char* text,
                                                   const char* text_end) {
    __m128i prev = _mm_setzero_si128();
    __m128i errors = _mm_setzero_si128();
    for (const char* p = text; p < text_end; p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (text_end - p < 16) {
        v = _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                 kLeadingBytes + 16 - (text_end - p))));
      }
      if constexpr (kByLookup)
        errors = _mm_or_si128(errors, Utf8ErrorsByLookup(v, prev));
      else
        errors = _mm_or_si128(errors, Utf8Errors(v, prev));
      prev = v;
    }
    // A sequence cut by the end: the zeros after a text that ends within
    // its last block already showed one; a text that fills that block has
    // its last three bytes looked at here.
    const size_t size = static_cast<size_t>(text_end - text);
    if (size != 0 && size % 16 == 0) {
      const auto* last = reinterpret_cast<const unsigned char*>(text_end);
      if (last[-1] >= 0xC0 || last[-2] >= 0xE0 || last[-3] >= 0xF0)
        return false;
    }
    // Any bit set in a byte marks an error there.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) ==
           0xFFFF;
  }

  [[gnu::target("ssse3"), gnu::noinline]] static bool BlocksAreUtf8ByLookup(
      const char* text,
      const char* text_end) {
    return BlocksAreUtf8<true>(text, text_end);
  }

  // The three tables of Utf8ErrorsByLookup (its bits are told there),
  // shared by the wide scan.
  static constexpr char kTooShort = 1 << 0;
  static constexpr char kTooLong = 1 << 1;
  static constexpr char kOverlong3 = 1 << 2;
  static constexpr char kTooLarge = 1 << 3;
  static constexpr char kSurrogate = 1 << 4;
  static constexpr char kOverlong2 = 1 << 5;
  static constexpr char kTooLarge1000 = 1 << 6;
  static constexpr char kOverlong4 = 1 << 6;
  static constexpr char kTwoConts = static_cast<char>(1 << 7);
  static constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  static constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  static constexpr char kContinuation = kTooLong | kOverlong2 | kTwoConts;
  static constexpr char kUtf8FirstHigh[16] = {
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTwoConts,
      kTwoConts,
      kTwoConts,
      kTwoConts,
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr char kUtf8FirstLow[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      kCarry | kOverlong2,
      kCarry,
      kCarry,
      kCarry | kTooLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge | kSurrogate,
      kLarge,
      kLarge};
  static constexpr char kUtf8SecondHigh[16] = {
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kContinuation | kOverlong3 | kTooLarge1000 | kOverlong4,
      kContinuation | kOverlong3 | kTooLarge,
      kContinuation | kSurrogate | kTooLarge,
      kContinuation | kSurrogate | kTooLarge,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort};

  // The bytes of block `v` that break UTF-8, given the block before it, as
  // Utf8Errors finds them: each pair of a byte and the one before it is
  // classified by three tables (the high and low half of the first, the
  // high half of the second) whose bits stand for the ways a pair can be
  // wrong; a pair is wrong where all three agree on a bit. Continuation
  // bytes two and three places after a lead of three or four bytes are
  // matched up separately.
  [[gnu::target("ssse3")]] static __m128i Utf8ErrorsByLookup(__m128i v,
                                                             __m128i prev) {
    const auto load = [](const char* table) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
    };
    const __m128i first_high = load(kUtf8FirstHigh);
    const __m128i first_low = load(kUtf8FirstLow);
    const __m128i second_high = load(kUtf8SecondHigh);
    const __m128i halves = _mm_set1_epi8(0x0F);
    const __m128i prev1 = _mm_alignr_epi8(v, prev, 15);
    const __m128i special = _mm_and_si128(
        _mm_and_si128(
            _mm_shuffle_epi8(first_high,
                             _mm_and_si128(_mm_srli_epi16(prev1, 4), halves)),
            _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, halves))),
        _mm_shuffle_epi8(second_high,
                         _mm_and_si128(_mm_srli_epi16(v, 4), halves)));
    // 0x80 and up only after E0..FF two places back or F0..FF three.
    const __m128i third =
        _mm_subs_epu8(_mm_alignr_epi8(v, prev, 14), _mm_set1_epi8(0xE0 - 0x80));
    const __m128i fourth =
        _mm_subs_epu8(_mm_alignr_epi8(v, prev, 13), _mm_set1_epi8(0xF0 - 0x80));
    const __m128i must_continue = _mm_and_si128(
        _mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, special);
  }
#endif

#if defined(__SSE2__)
  // 0xFF in the first sixteen, 0 in the last: sixteen bytes loaded from
  // `16 - n` keep the first n bytes of a block.
  static constexpr char kLeadingBytes[32] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1};

  // The bytes of block `v` that break UTF-8, given the block before it
  // (zero before the first, and a zero block after the last, which finds a
  // sequence cut short). Without byte shuffles: each byte is checked against
  // what the three before it ask of it.
  static __m128i Utf8Errors(__m128i v, __m128i prev) {
    const auto at_least = [](__m128i a, int k) {
      return _mm_cmpeq_epi8(
          _mm_max_epu8(a, _mm_set1_epi8(static_cast<char>(k))), a);
    };
    const auto at_most = [](__m128i a, int k) {
      return _mm_cmpeq_epi8(
          _mm_min_epu8(a, _mm_set1_epi8(static_cast<char>(k))), a);
    };
    const auto is = [](__m128i a, int k) {
      return _mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(k)));
    };
    const __m128i prev1 =
        _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(prev, 15));
    const __m128i prev2 =
        _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(prev, 14));
    const __m128i prev3 =
        _mm_or_si128(_mm_slli_si128(v, 3), _mm_srli_si128(prev, 13));
    // 0x80..0xBF, as signed bytes below -64.
    const __m128i continuation =
        _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC0)));
    // A lead byte asks for one, two or three continuation bytes after it.
    const __m128i wanted = _mm_or_si128(
        at_least(prev1, 0xC0),
        _mm_or_si128(at_least(prev2, 0xE0), at_least(prev3, 0xF0)));
    // Never in UTF-8: C0 and C1 (overlong), F5..FF (beyond U+10FFFF).
    const __m128i never = _mm_or_si128(
        is(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))), 0xC0),
        at_least(v, 0xF5));
    // The second byte after E0 (overlong), ED (surrogate), F0 (overlong),
    // F4 (beyond U+10FFFF).
    const __m128i second = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(is(prev1, 0xE0), at_most(v, 0x9F)),
                     _mm_and_si128(is(prev1, 0xED), at_least(v, 0xA0))),
        _mm_or_si128(_mm_and_si128(is(prev1, 0xF0), at_most(v, 0x8F)),
                     _mm_and_si128(is(prev1, 0xF4), at_least(v, 0x90))));
    return _mm_or_si128(_mm_xor_si128(continuation, wanted),
                        _mm_or_si128(never, second));
  }
#endif

  // What each short escape stands for, by the byte after the backslash; 0
  // for any other byte.
  static constexpr auto kUnescaped = [] {
    std::array<char, 256> table = {};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
  }();

  // Out of line where it would crowd the plain path's registers.
  [[gnu::noinline]] const char* ReadEscaped(const char* start,
                                            const char* p,
                                            const char* end,
                                            bool high,
                                            const char*& data,
                                            size_t& size) {
    return ReadEscapedInLine(start, p, end, high, data, size);
  }

  // The rest of a string from its first backslash `p`, unescaped into the
  // buffer; `high`: the text before `p` has bytes beyond ASCII.
  [[gnu::always_inline]] const char* ReadEscapedInLine(const char* start,
                                                       const char* p,
                                                       const char* end,
                                                       bool high,
                                                       const char*& data,
                                                       size_t& size) {
    if (buffer_ == nullptr)
      MakeBuffer(start);
    if (copy_from_ != nullptr)
      MakeCopy();
    // Read from the copy, where whole blocks of sixteen may be loaded
    // anywhere up to the end, so that the run after each escape is copied
    // and scanned in the same steps, the text's last bytes included.
    const ptrdiff_t to_copy = to_copy_;
    const char* in = start + to_copy;
    char* const first = buffer_ + used_;
    char* out = first;
#if defined(__SSE2__)
    for (const char* const stop = p + to_copy; in < stop; in += 16, out += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Load16(in));
    out -= in - (p + to_copy);
#else
    std::memcpy(out, in, static_cast<size_t>(p - start));
    out += p - start;
#endif
    in = p + to_copy;
    const char* const in_end = end + to_copy;
    for (;;) {
      // At a backslash.
      if (in_end - in < 2)
        return nullptr;
      // "\u" (surrogates, NUL) and faults give 0.
      const char c = kUnescaped[static_cast<unsigned char>(in[1])];
      if (c == 0)
        return nullptr;
      *out++ = c;
      in += 2;
      // The run up to the next quote, backslash or control character, which
      // the quotes past the copy's end bound; a step's bytes past the run
      // are overwritten later or lie past the string.
#if defined(__SSE2__)
      for (;;) {
        const __m128i v = Load16(in);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        const Classes classes = Classify(v);
        if (classes.special != 0) {
          const int used = std::countr_zero(classes.special);
          high = high || (classes.high & ((1u << used) - 1)) != 0;
          in += used;
          out += used;
          break;
        }
        high = high || classes.high != 0;
        in += 16;
        out += 16;
      }
#else
      for (; in != in_end; ++in) {
        const auto b = static_cast<unsigned char>(*in);
        if (b == '"' || b == '\\' || b < 0x20)
          break;
        high = high || b >= 0x80;
        *out++ = static_cast<char>(b);
      }
#endif
      if (in >= in_end || static_cast<unsigned char>(*in) < 0x20)
        return nullptr;
      if (*in == '"')
        break;
    }
    // The escapes give ASCII, which neither ends nor continues a sequence,
    // so the unescaped text is UTF-8 exactly when each run between them is.
    if (high &&
        !IsUtf8<kInlineShuffles>(first, out, buffer_ + copied_ + kSlack))
      return nullptr;
    data = first;
    size = static_cast<size_t>(out - first);
    used_ += size;
    return in - to_copy + 1;
  }

#if defined(__SSE2__)
  static __m128i Load16(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
#endif

  // Made once per document at its first escape, in the string at `from`,
  // before any view into the buffer is handed out. The buffer has room for
  // a copy of the text from there on (reading never goes back), followed by
  // quotes, then room for the unescaped strings: an unescaped string is
  // never longer than its text, so the strings of the rest of the document
  // fit in the copy's size. Every byte stands at or before the place of the
  // text it was read from, and a store of a block reaches less than a block
  // past that, into the slack. The copy itself is made by the first string
  // read from it (most are read from their window instead).
  void MakeBuffer(const char* from) {
    copied_ = static_cast<size_t>(begin_ + size_ - from);
    const size_t half = copied_ + kSlack;
    if (unescaped_.size() < 2 * half)
      unescaped_.resize(2 * half);
    copy_from_ = from;
    to_copy_ = unescaped_.data() - from;
    buffer_ = unescaped_.data() + half;
  }

  void MakeCopy() {
    char* const copy = unescaped_.data();
    std::memcpy(copy, copy_from_, copied_);
    std::memset(copy + copied_, '"', kSlack);
    copy_from_ = nullptr;
  }

  // Past the text's copy and past the unescaped strings, so that whole
  // blocks (of up to 32 bytes) may be loaded and stored.
  static constexpr size_t kSlack = 32;

  std::string& unescaped_;
  const char* begin_ = nullptr;
  size_t size_ = 0;
  // The text's copy, `copied_` bytes that stand `to_copy_` bytes away from
  // the text, and after it the unescaped strings of the document, `used_`
  // bytes so far; `buffer_` is null until the first escape.
  ptrdiff_t to_copy_ = 0;
  size_t copied_ = 0;
  // Where the copy begins in the text while it is still to be made.
  const char* copy_from_ = nullptr;
  char* buffer_ = nullptr;
  size_t used_ = 0;
};

#if defined(__x86_64__) && defined(__GNUC__)
// The flat reading built for processors with byte shuffles, 32-byte compares
// and the bit instructions that came with them, all it calls in line: the
// build itself targets processors without.
[[gnu::target("avx2,bmi,bmi2"), gnu::flatten, gnu::noinline]] bool
ReadFlatWide(std::string& unescaped, Members& m, std::string_view json) {
  m.Reset();
  FlatReader<true> reader(unescaped);
  return reader.Read(json, m);
}

// Told once, when the library is loaded, rather than behind a guard on
// every event (a reading before then takes the other one, which reads the
// same).
const bool g_has_wide_flat_reading = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}();

bool HasWideFlatReading() {
  return g_has_wide_flat_reading &&
         g_byte_shuffles_allowed.load(std::memory_order_relaxed);
}
#endif

// Out of line as the other is, so that the choice between them costs no
// saving of registers.
[[gnu::noinline]] bool ReadFlatNarrow(std::string& unescaped,
                                      Members& m,
                                      std::string_view json) {
  m.Reset();
  FlatReader<false> reader(unescaped);
  return reader.Read(json, m);
}

// False when the document is left to the On-Demand reading.
inline bool ReadFlat(std::string& unescaped,
                     Members& m,
                     std::string_view json) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasWideFlatReading())
    return ReadFlatWide(unescaped, m, json);
#endif
  return ReadFlatNarrow(unescaped, m, json);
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
      state->padded.size() > kRetainedCapacity ||
      state->unescaped.capacity() > kRetainedCapacity) {
    ThreadStates::Drop();
  }
  return result;
}

}  // namespace

std::unique_ptr<BaseEntityObject> DecodeEntityFlat(std::string_view json) {
  return WithThreadState(
      [json](ThreadState& state) -> std::unique_ptr<BaseEntityObject> {
        if (!ReadFlat(state.unescaped, state.members, json))
          return nullptr;
        return RecordOf(state.members);
      });
}

std::unique_ptr<BaseEntityObject> DecodeEntityOnDemand(std::string_view json) {
  return WithThreadState(
      [json](ThreadState& state) -> std::unique_ptr<BaseEntityObject> {
        if (!ReadOnDemand(state, json))
          return nullptr;
        return RecordOf(state.members);
      });
}

// The flat pass runs on the cache's own members and buffer, which saves a
// look-up of the thread's state for nearly every event.
struct EntityRecordCache::State {
  Members members;
  std::string unescaped;
};

EntityRecordCache::EntityRecordCache() : state_(std::make_unique<State>()) {}

EntityRecordCache::~EntityRecordCache() = default;

BaseEntityObject& EntityRecordCache::Read(std::string_view json) {
  if (last_size_ > kKeptRecordBytes) [[unlikely]]
    DropLast();
  std::unique_ptr<BaseEntityObject>& fallback = slots_[kFallback];
  if (fallback) [[unlikely]]
    fallback.reset();
  last_size_ = json.size();
  State& state = *state_;
  if (!ReadFlat(state.unescaped, state.members, json)) [[unlikely]]
    return ReadOther(json);
  Members& m = state.members;
  // Nearly every event is a text piece: its record is refilled here, the
  // others in a call.
  std::unique_ptr<BaseEntityObject>& text_slot = slots_[kTextRecord];
  if (m.has_type && IsTypeOf<TextEntityObject>(m.type) && text_slot &&
      IsTypeOf<TextEntityObject>(text_slot->type)) [[likely]] {
    auto& record = static_cast<TextEntityObject&>(*text_slot);
    Fill(record, m);
    last_kind_ = kTextRecord;
    last_class_ = &typeid(TextEntityObject);
    last_ = &record;
  } else {
    last_ = &RefillRecord(m, slots_, last_kind_, last_class_);
  }
  // Only now: the members' strings may lie in the buffer.
  if (state.unescaped.capacity() > kRetainedCapacity) [[unlikely]]
    std::string().swap(state.unescaped);
  return *last_;
}

void EntityRecordCache::DropLast() {
  // A record grown by one large event is not held on to.
  if (last_ != nullptr && slots_[last_kind_].get() == last_)
    slots_[last_kind_].reset();
}

BaseEntityObject& EntityRecordCache::ReadOther(std::string_view json) {
  BaseEntityObject* record = WithThreadState([&](ThreadState& state) {
    return ReadOnDemand(state, json)
               ? &RefillRecord(state.members, slots_, last_kind_, last_class_)
               : nullptr;
  });
  if (record == nullptr) {
    slots_[kFallback] = DecodeEntityFromJsonValue(json);
    record = slots_[kFallback].get();
    last_kind_ = kFallback;
    last_class_ = nullptr;
  }
  last_ = record;
  return *last_;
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

namespace internal {

bool AllowByteShufflesForTesting(bool allow) {
  return g_byte_shuffles_allowed.exchange(allow);
}

}  // namespace internal

}  // namespace kevda
