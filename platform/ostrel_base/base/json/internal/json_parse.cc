#include "base/json/internal/json_parse.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "base/json/internal/json_value_access.h"
#include "base/json/internal/node_memory.h"
#include "base/json/json_value.h"
#include "base/variant/internal/variant_tree.h"
#include "base/variant/variant.h"

namespace base::json::internal {

namespace {

namespace dom = simdjson::dom;
using variant::Variant;

// A parser keeps its buffers between documents, so each thread keeps one.
// After an unusually large document the thread drops it again, so that one
// big answer does not pin its memory for the life of the thread.
constexpr size_t kInitialCapacity = 16 * 1024;
constexpr size_t kRetainedCapacity = 1024 * 1024;
// simdjson counts depth a little differently from us (an empty innermost
// container is free); give it slack and enforce the exact limit below.
constexpr size_t kParserMaxDepth = kJsonMaxDepth + 2;
// Objects up to this size find duplicate keys by scanning.
constexpr size_t kLinearKeyLookup = 32;
constexpr size_t kNotFound = static_cast<size_t>(-1);

thread_local std::unique_ptr<dom::parser> t_parser;

dom::parser* ThreadParser() {
  if (!t_parser) {
    auto parser = std::make_unique<dom::parser>();
    if (parser->allocate(kInitialCapacity, kParserMaxDepth) !=
        simdjson::SUCCESS) {
      return nullptr;
    }
    t_parser = std::move(parser);
  }
  return t_parser.get();
}

void TrimThreadParser() {
  if (t_parser && t_parser->capacity() > kRetainedCapacity)
    t_parser.reset();
}

int ToParseResult(simdjson::error_code error) {
  switch (error) {
    case simdjson::SUCCESS:
      return kJsonParseOk;
    case simdjson::EMPTY:
      return kJsonParseEmpty;
    case simdjson::UTF8_ERROR:
      return kJsonParseInvalidUtf8;
    case simdjson::DEPTH_ERROR:
      return kJsonParseTooDeep;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return kJsonParseBadNumber;
    case simdjson::STRING_ERROR:
    case simdjson::UNESCAPED_CHARS:
    case simdjson::UNCLOSED_STRING:
      return kJsonParseBadString;
    case simdjson::CAPACITY:
      return kJsonParseTooLarge;
    case simdjson::MEMALLOC:
      return kJsonParseOutOfMemory;
    default:
      return kJsonParseSyntaxError;
  }
}

// A JSON integer token (no fraction, no exponent) outside
// [INT64_MIN, UINT64_MAX].
bool IsIntegerBeyond64Bits(std::string_view token) {
  bool negative = !token.empty() && token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  if (digits.empty() || digits.front() == '0')
    return false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
  }
  std::string_view limit =
      negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size())
    return digits.size() > limit.size();
  return digits > limit;
}

bool IsNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' ||
         c == 'e' || c == 'E';
}

// simdjson refuses integers beyond 64 bits. We read them as real numbers:
// such a token gets a ".0" and the text is read again. Returns false when
// the text holds no such token.
bool MarkHugeIntegersAsReal(std::string_view text, std::string* out) {
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"')
        in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && IsNumberCharacter(text[i]))
      ++i;
    if (IsIntegerBeyond64Bits(text.substr(start, i - start))) {
      out->append(text.substr(copied, i - copied));
      out->append(".0");
      copied = i;
      changed = true;
    }
  }
  if (changed)
    out->append(text.substr(copied));
  return changed;
}

// How the tree builder makes values of each target type. Each Make*
// expects a null value that owns nothing.
template <typename Value>
struct Tree;

template <>
struct Tree<JsonValue> {
  using Access = JsonValueAccess;
  static void SetInt64(JsonValue& v, int64_t x) { Access::SetInt64(v, x); }
  static void SetUint64(JsonValue& v, uint64_t x) { Access::SetUint64(v, x); }
  static void SetDouble(JsonValue& v, double x) { Access::SetDouble(v, x); }
  static void SetBool(JsonValue& v, bool x) { Access::SetBool(v, x); }
  static void MakeString(JsonValue& v, std::string_view x, NodeArena* arena) {
    Access::MakeString(v, x, arena);
  }
  static JsonValue::Elements& MakeArray(JsonValue& v, NodeArena* arena) {
    return Access::MakeArray(v, arena);
  }
  static JsonValue::Members& MakeObject(JsonValue& v, NodeArena* arena) {
    return Access::MakeObject(v, arena);
  }
};

template <>
struct Tree<Variant> {
  using Traits = variant::VariantTreeTraits;
  static void SetInt64(Variant& v, int64_t x) { Traits::SetInt64(v, x); }
  static void SetUint64(Variant& v, uint64_t x) { Traits::SetUint64(v, x); }
  static void SetDouble(Variant& v, double x) { Traits::SetDouble(v, x); }
  static void SetBool(Variant& v, bool x) { Traits::SetBool(v, x); }
  static void MakeString(Variant& v, std::string_view x, NodeArena* arena) {
    Traits::MakeString(v, x, arena);
  }
  static variant::VariantArray& MakeArray(Variant& v, NodeArena* arena) {
    return Traits::MakeArray(v, arena);
  }
  static variant::VariantMap& MakeObject(Variant& v, NodeArena* arena) {
    return Traits::MakeMap(v, arena);
  }
};

// Finds earlier members with the same key: by scanning in small objects, by
// hashing in large ones, so a hostile object cannot make reading quadratic.
// A small object first checks a 64-bit summary of the keys seen (length and
// last byte), so that the usual key, seen for the first time, costs no scan.
// The keys point into the parser's string buffer, which outlives the build.
class KeyIndex {
 public:
  explicit KeyIndex(size_t member_count)
      : hashed_(member_count > kLinearKeyLookup) {}

  template <typename Members>
  size_t Find(const Members& members, const char* key, size_t size) const {
    if (!hashed_) {
      if ((seen_ & Bit(key, size)) == 0)
        return kNotFound;
      for (size_t i = 0; i < members.size(); ++i) {
        const std::string& other = members[i].first;
        if (other.size() == size && std::memcmp(other.data(), key, size) == 0)
          return i;
      }
      return kNotFound;
    }
    auto found = positions_.find(std::string_view(key, size));
    return found == positions_.end() ? kNotFound : found->second;
  }

  void Add(const char* key, size_t size, size_t position) {
    if (hashed_)
      positions_.emplace(std::string_view(key, size), position);
    else
      seen_ |= Bit(key, size);
  }

 private:
  static uint64_t Bit(const char* key, size_t size) {
    const unsigned last =
        size == 0 ? 0 : static_cast<unsigned char>(key[size - 1]);
    return uint64_t{1} << ((size * 13 + last) & 63);
  }

  bool hashed_;
  uint64_t seen_ = 0;
  std::unordered_map<std::string_view, size_t> positions_;
};

// Builds the tree of one document. Every value it fills is null on entry.
template <typename Value>
class Builder {
 public:
  explicit Builder(NodeArena* arena) : arena_(arena) {}

  // `depth` counts the containers around `element`.
  int Build(dom::element element, Value& out, int depth) {
    switch (element.type()) {
      case dom::element_type::ARRAY:
        if (depth >= kJsonMaxDepth)
          return kJsonParseTooDeep;
        return BuildArray(element.get_array().value_unsafe(), out, depth);
      case dom::element_type::OBJECT:
        if (depth >= kJsonMaxDepth)
          return kJsonParseTooDeep;
        return BuildObject(element.get_object().value_unsafe(), out, depth);
      case dom::element_type::INT64:
        Tree<Value>::SetInt64(out, element.get_int64().value_unsafe());
        return kJsonParseOk;
      case dom::element_type::UINT64:
        Tree<Value>::SetUint64(out, element.get_uint64().value_unsafe());
        return kJsonParseOk;
      case dom::element_type::DOUBLE:
        Tree<Value>::SetDouble(out, element.get_double().value_unsafe());
        return kJsonParseOk;
      case dom::element_type::STRING:
        Tree<Value>::MakeString(out, element.get_string().value_unsafe(),
                                arena_);
        return kJsonParseOk;
      case dom::element_type::BOOL:
        Tree<Value>::SetBool(out, element.get_bool().value_unsafe());
        return kJsonParseOk;
      case dom::element_type::NULL_VALUE:
      default:
        return kJsonParseOk;
    }
  }

 private:
  [[gnu::noinline]] int BuildArray(dom::array array, Value& out, int depth) {
    auto& items = Tree<Value>::MakeArray(out, arena_);
    // The count saturates for huge arrays; growing past it is still right.
    items.reserve(array.size());
    for (dom::element child : array) {
      int result = Build(child, items.emplace_back(), depth + 1);
      if (result != kJsonParseOk)
        return result;
    }
    return kJsonParseOk;
  }

  [[gnu::noinline]] int BuildObject(dom::object object, Value& out, int depth) {
    auto& members = Tree<Value>::MakeObject(out, arena_);
    size_t count = object.size();
    members.reserve(count);
    KeyIndex index(count);
    // The iterator's own accessors: a key_value_pair per member costs a
    // copy through memory.
    for (auto field = object.begin(), end = object.end(); field != end;
         ++field) {
      // The key's two halves stay in registers: as a string_view copied
      // through the stack it would stall on every member.
      const std::string_view key = field.key();
      const char* const key_data = key.data();
      const size_t key_size = key.size();
      size_t existing = index.Find(members, key_data, key_size);
      int result;
      if (existing == kNotFound) {
        index.Add(key_data, key_size, members.size());
        auto& member = members.emplace_back();
        member.first.assign(key_data, key_size);
        result = Build(field.value(), member.second, depth + 1);
      } else {
        // A repeated key keeps its first place and takes the last value.
        Value replacement;
        result = Build(field.value(), replacement, depth + 1);
        members[existing].second = std::move(replacement);
      }
      if (result != kJsonParseOk)
        return result;
    }
    return kJsonParseOk;
  }

  NodeArena* const arena_;
};

// What the parts of a document's tree take, roughly, for a first arena
// block: a JsonValue's strings live there too, a Variant's long strings on
// the heap. A guess too small costs another block, one too large memory
// that the document keeps.
template <typename Value>
size_t ExpectedTreeBytes(size_t text_length) {
  if constexpr (std::is_same_v<Value, JsonValue>)
    return text_length + text_length / 2;
  return text_length / 2;
}

template <typename Value>
int Parse(std::string_view text, bool padded, Value* out) {
  *out = Value();
  if (text.empty())
    return kJsonParseEmpty;
  dom::parser* parser = ThreadParser();
  if (parser == nullptr)
    return kJsonParseOutOfMemory;
  auto document = parser->parse(text.data(), text.size(), !padded);
  std::string marked;
  if (document.error() == simdjson::NUMBER_ERROR &&
      MarkHugeIntegersAsReal(text, &marked)) {
    document = parser->parse(marked.data(), marked.size(), true);
  }
  int result = ToParseResult(document.error());
  if (result == kJsonParseOk) {
    dom::element root = document.value_unsafe();
    // A lone number, boolean or null needs no storage.
    const bool needs_storage =
        root.is_array() || root.is_object() || root.is_string();
    NodeArena* arena =
        needs_storage ? NodeArena::Create(ExpectedTreeBytes<Value>(text.size()))
                      : nullptr;
    result = Builder<Value>(arena).Build(root, *out, 0);
    if (result != kJsonParseOk)
      *out = Value();
    if (arena)
      arena->Finish();
  }
  TrimThreadParser();
  return result;
}

}  // namespace

int ParseJsonText(std::string_view text, bool padded, JsonValue* out) {
  return Parse(text, padded, out);
}

int ParseJsonText(std::string_view text, bool padded, variant::Variant* out) {
  return Parse(text, padded, out);
}

bool HasReadPadding(const std::string& text, size_t length) {
  // The allocation holds capacity() + 1 bytes (the terminator included).
  return length <= text.size() &&
         text.capacity() - length >= simdjson::SIMDJSON_PADDING;
}

}  // namespace base::json::internal
