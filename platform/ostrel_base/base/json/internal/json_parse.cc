#include "base/json/internal/json_parse.h"

#include <simdjson.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "base/json/internal/json_value_access.h"
#include "base/json/json_value.h"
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

// How the tree builder makes values of each target type.
template <typename Value>
struct Tree;

template <>
struct Tree<JsonValue> {
  static void SetInt64(JsonValue& v, int64_t x) {
    v = JsonValue(static_cast<long long>(x));
  }
  static void SetUint64(JsonValue& v, uint64_t x) {
    v = JsonValue(static_cast<unsigned long long>(x));
  }
  static JsonValue::Elements& MakeArray(JsonValue& v) {
    return JsonValueAccess::MakeArray(v);
  }
  static JsonValue::Members& MakeObject(JsonValue& v) {
    return JsonValueAccess::MakeObject(v);
  }
};

template <>
struct Tree<Variant> {
  static void SetInt64(Variant& v, int64_t x) {
    v = Variant(static_cast<long long>(x));
  }
  static void SetUint64(Variant& v, uint64_t x) {
    v = Variant(static_cast<unsigned long long>(x));
  }
  static variant::VariantArray& MakeArray(Variant& v) {
    v = Variant(variant::kVariantTypeArray);
    return v.AsArray();
  }
  static variant::VariantMap& MakeObject(Variant& v) {
    v = Variant(variant::kVariantTypeMap);
    return v.AsMap();
  }
};

// Finds earlier members with the same key: by scanning in small objects, by
// hashing in large ones, so a hostile object cannot make reading quadratic.
// The keys point into the parser's string buffer, which outlives the build.
class KeyIndex {
 public:
  explicit KeyIndex(size_t member_count)
      : hashed_(member_count > kLinearKeyLookup) {}

  template <typename Members>
  size_t Find(const Members& members, std::string_view key) const {
    if (!hashed_) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key)
          return i;
      }
      return kNotFound;
    }
    auto found = positions_.find(key);
    return found == positions_.end() ? kNotFound : found->second;
  }

  void Add(std::string_view key, size_t position) {
    if (hashed_)
      positions_.emplace(key, position);
  }

 private:
  bool hashed_;
  std::unordered_map<std::string_view, size_t> positions_;
};

template <typename Value>
int Build(dom::element element, Value& out, int depth);

template <typename Value>
[[gnu::noinline]] int BuildArray(dom::array array, Value& out, int depth) {
  auto& items = Tree<Value>::MakeArray(out);
  items.reserve(array.size());
  for (dom::element child : array) {
    int result = Build(child, items.emplace_back(), depth + 1);
    if (result != kJsonParseOk)
      return result;
  }
  return kJsonParseOk;
}

template <typename Value>
[[gnu::noinline]] int BuildObject(dom::object object, Value& out, int depth) {
  auto& members = Tree<Value>::MakeObject(out);
  size_t count = object.size();
  members.reserve(count);
  KeyIndex index(count);
  for (dom::key_value_pair field : object) {
    size_t existing = index.Find(members, field.key);
    int result;
    if (existing == kNotFound) {
      index.Add(field.key, members.size());
      Value& slot =
          members.emplace_back(std::string(field.key), Value()).second;
      result = Build(field.value, slot, depth + 1);
    } else {
      // A repeated key keeps its first place and takes the last value.
      Value replacement;
      result = Build(field.value, replacement, depth + 1);
      members[existing].second = std::move(replacement);
    }
    if (result != kJsonParseOk)
      return result;
  }
  return kJsonParseOk;
}

// `depth` counts the containers around `element`.
template <typename Value>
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
      out = Value(element.get_double().value_unsafe());
      return kJsonParseOk;
    case dom::element_type::STRING:
      out = Value(element.get_string().value_unsafe());
      return kJsonParseOk;
    case dom::element_type::BOOL:
      out = Value(element.get_bool().value_unsafe());
      return kJsonParseOk;
    case dom::element_type::NULL_VALUE:
    default:
      out = Value();
      return kJsonParseOk;
  }
}

template <typename Value>
int Parse(std::string_view text, Value* out) {
  *out = Value();
  if (text.empty())
    return kJsonParseEmpty;
  dom::parser* parser = ThreadParser();
  if (parser == nullptr)
    return kJsonParseOutOfMemory;
  auto document = parser->parse(text.data(), text.size(), true);
  std::string marked;
  if (document.error() == simdjson::NUMBER_ERROR &&
      MarkHugeIntegersAsReal(text, &marked)) {
    document = parser->parse(marked.data(), marked.size(), true);
  }
  int result = ToParseResult(document.error());
  if (result == kJsonParseOk) {
    result = Build(document.value_unsafe(), *out, 0);
    if (result != kJsonParseOk)
      *out = Value();
  }
  TrimThreadParser();
  return result;
}

}  // namespace

int ParseJsonText(std::string_view text, JsonValue* out) {
  return Parse(text, out);
}

int ParseJsonText(std::string_view text, variant::Variant* out) {
  return Parse(text, out);
}

}  // namespace base::json::internal
