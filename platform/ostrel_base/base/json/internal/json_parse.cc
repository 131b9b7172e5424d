#include "base/json/internal/json_parse.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/json/internal/json_value_access.h"
#include "base/json/internal/node_memory.h"
#include "base/json/json_value.h"
#include "base/threading/thread_cache.h"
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

std::unique_ptr<dom::parser> MakeParser() {
  auto parser = std::make_unique<dom::parser>();
  if (parser->allocate(kInitialCapacity, kParserMaxDepth) != simdjson::SUCCESS)
    return nullptr;
  return parser;
}

using ThreadParser = threading::ThreadCache<dom::parser>;

// The parser for one read: the thread's, or `own` when the thread has none
// (its objects are already gone).
dom::parser* ParserForRead(std::unique_ptr<dom::parser>& own) {
  dom::parser* parser =
      ThreadParser::Get([] { return MakeParser().release(); });
  if (parser == nullptr) {
    own = MakeParser();
    parser = own.get();
  }
  return parser;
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

// How the tree builder makes values of each target type: each Make*
// expects a null value that owns nothing.
template <typename Value>
struct TreeOf;
template <>
struct TreeOf<JsonValue> {
  using type = JsonValueAccess;
};
template <>
struct TreeOf<Variant> {
  using type = variant::VariantTreeTraits;
};
template <typename Value>
using Tree = typename TreeOf<Value>::type;

// Finds an earlier member with the same key, or notes the key as seen. A
// small object scans, after checking a 64-bit summary of the keys seen
// (length, first and last byte), so that the usual key, seen for the first
// time, costs no scan.
class ScannedKeys {
 public:
  template <typename Members>
  size_t FindOrAdd(const Members& members,
                   const char* key,
                   size_t size,
                   size_t /*position*/) {
    const uint64_t bit = Bit(key, size);
    if ((seen_ & bit) == 0) {
      seen_ |= bit;
      return kNotFound;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string& other = members[i].first;
      if (other.size() == size && std::memcmp(other.data(), key, size) == 0)
        return i;
    }
    return kNotFound;
  }

 private:
  static uint64_t Bit(const char* key, size_t size) {
    if (size == 0)
      return 1;
    const unsigned first = static_cast<unsigned char>(key[0]);
    const unsigned last = static_cast<unsigned char>(key[size - 1]);
    return uint64_t{1} << ((size * 13 + first * 7 + last) & 63);
  }

  uint64_t seen_ = 0;
};

// A large object hashes its keys, so that a hostile object cannot make
// reading quadratic. The keys point into the parser's string buffer, which
// outlives the build.
class HashedKeys {
 public:
  template <typename Members>
  size_t FindOrAdd(const Members&,
                   const char* key,
                   size_t size,
                   size_t position) {
    const auto [at, added] =
        positions_.try_emplace(std::string_view(key, size), position);
    return added ? kNotFound : at->second;
  }

 private:
  std::unordered_map<std::string_view, size_t> positions_;
};

// Builds the tree of one document straight from the parser's tape, the
// array of 64-bit words that simdjson's DOM is a view of: each word carries
// its kind in the top byte; a container's first word holds the index past
// its end and (saturated) its count, a string's word the offset of its
// length and bytes in the string buffer, and a number's value is the next
// word. Reading the words directly skips the checks and copies of the DOM's
// accessors on every value. Every value it fills is null on entry.
template <typename Value>
class Builder {
 public:
  Builder(const dom::document& document, NodeArena* arena)
      : tape_(document.tape.get()),
        strings_(document.string_buf.get()),
        arena_(arena) {}

  int BuildRoot(Value& out) {
    // Word 0 is the root word; the document's value starts at word 1.
    int result = kJsonParseOk;
    Put(1, tape_[1], out, 0, result);
    return result;
  }

 private:
  static constexpr int kTypeShift = 56;
  static constexpr uint64_t kPayloadMask = simdjson::internal::JSON_VALUE_MASK;

  static char Kind(uint64_t word) {
    return static_cast<char>(word >> kTypeShift);
  }
  // The word after the container's closing word.
  static size_t After(uint64_t word) { return static_cast<uint32_t>(word); }
  static size_t Count(uint64_t word) {
    return (word >> 32) & simdjson::internal::JSON_COUNT_MASK;
  }

  std::string_view Text(uint64_t word) const {
    const uint8_t* at = strings_ + (word & kPayloadMask);
    uint32_t size;
    std::memcpy(&size, at, sizeof(size));
    return {reinterpret_cast<const char*>(at + sizeof(size)), size};
  }

  // Fills `out` with the value at word `index` (`word`) and returns the
  // index of the word after it; `result` is set only on failure. `depth`
  // counts the containers around the value. Most values are scalars: they
  // are made right in the loop over their container, and only a nested
  // container costs a call.
  [[gnu::always_inline]] size_t Put(size_t index,
                                    uint64_t word,
                                    Value& out,
                                    int depth,
                                    int& result) {
    switch (Kind(word)) {
      case '[':
      case '{':
        return PutContainer(index, word, out, depth, result);
      case '"':
        Tree<Value>::MakeString(out, Text(word), arena_);
        return index + 1;
      case 'l':
        Tree<Value>::SetInt64(out, static_cast<int64_t>(tape_[index + 1]));
        return index + 2;
      case 'u':
        Tree<Value>::SetUint64(out, tape_[index + 1]);
        return index + 2;
      case 'd': {
        double number;
        std::memcpy(&number, &tape_[index + 1], sizeof(number));
        Tree<Value>::SetDouble(out, number);
        return index + 2;
      }
      case 't':
        Tree<Value>::SetBool(out, true);
        return index + 1;
      case 'f':
        Tree<Value>::SetBool(out, false);
        return index + 1;
      default:  // 'n'
        return index + 1;
    }
  }

  [[gnu::noinline]] size_t PutContainer(size_t index,
                                        uint64_t word,
                                        Value& out,
                                        int depth,
                                        int& result) {
    if (depth >= kJsonMaxDepth)
      result = kJsonParseTooDeep;
    else if (Kind(word) == '[')
      BuildArray(index, word, out, depth, result);
    else
      BuildObject(index, word, out, depth, result);
    return After(word);
  }

  void BuildArray(size_t index,
                  uint64_t start,
                  Value& out,
                  int depth,
                  int& result) {
    const SealScope seal = OpenSeal();
    auto& items = Tree<Value>::MakeArray(out, arena_);
    // The count saturates for huge arrays; growing past it is still right.
    const size_t count = Count(start);
    if (count == simdjson::internal::JSON_COUNT_MASK)
      Unsealable();
    items.reserve(count);
    const size_t end = After(start) - 1;
    for (size_t i = index + 1; i < end && result == kJsonParseOk;)
      i = Put(i, tape_[i], items.emplace_back(), depth + 1, result);
    CloseSeal(seal, &items, result);
  }

  void BuildObject(size_t index,
                   uint64_t start,
                   Value& out,
                   int depth,
                   int& result) {
    const SealScope seal = OpenSeal();
    auto& members = Tree<Value>::MakeObject(out, arena_);
    const size_t count = Count(start);
    if (count == simdjson::internal::JSON_COUNT_MASK)
      Unsealable();
    members.reserve(count);
    const size_t end = After(start) - 1;
    if (count > kLinearKeyLookup) {
      FillLargeObject(index + 1, end, members, depth, result);
    } else {
      ScannedKeys keys;
      FillObject(index + 1, end, members, keys, depth, result);
    }
    CloseSeal(seal, &members, result);
  }

  template <typename Members>
  [[gnu::noinline]] void FillLargeObject(size_t first,
                                         size_t end,
                                         Members& members,
                                         int depth,
                                         int& result) {
    HashedKeys keys;
    FillObject(first, end, members, keys, depth, result);
  }

  // Keys and values alternate in [first, end); a key is always a string
  // word.
  template <typename Members, typename Keys>
  void FillObject(size_t first,
                  size_t end,
                  Members& members,
                  Keys& keys,
                  int depth,
                  int& result) {
    for (size_t i = first; i < end && result == kJsonParseOk;) {
      const std::string_view key = Text(tape_[i]);
      const char* const key_data = key.data();
      const size_t key_size = key.size();
      const size_t existing =
          keys.FindOrAdd(members, key_data, key_size, members.size());
      if (existing == kNotFound) {
        auto& member = members.emplace_back(
            std::piecewise_construct, std::forward_as_tuple(key_data, key_size),
            std::forward_as_tuple());
        if (OwnsHeapText(member.first))
          Unsealable();
        i = Put(i + 1, tape_[i + 1], member.second, depth + 1, result);
      } else {
        // A repeated key keeps its first place and takes the last value.
        Unsealable();
        Value replacement;
        i = Put(i + 1, tape_[i + 1], replacement, depth + 1, result);
        members[existing].second = std::move(replacement);
      }
    }
  }

  // A JsonValue changes only through its own members, never through a
  // reference into it, so a container read into one stays as read until
  // they unseal it: it is sealed (see SealNode) unless something under it
  // came from the heap (a key too long for the string object) or was freed
  // while reading (a replaced duplicate, storage outgrown).
  static constexpr bool kSeals = std::is_same_v<Value, JsonValue>;
  struct SealScope {
    size_t first_part;
    bool outer_unsealable;
  };

  static bool OwnsHeapText(const std::string& text) {
    const auto* object = reinterpret_cast<const char*>(&text);
    return text.data() < object || text.data() >= object + sizeof(text);
  }

  void Unsealable() {
    if constexpr (kSeals)
      unsealable_ = true;
  }

  SealScope OpenSeal() {
    if constexpr (!kSeals)
      return {};
    const SealScope scope{arena_->handed_out(), unsealable_};
    unsealable_ = false;
    return scope;
  }

  void CloseSeal(const SealScope& scope, void* container, int result) {
    if constexpr (kSeals) {
      if (!unsealable_ && result == kJsonParseOk)
        SealNode(container, arena_->handed_out() - scope.first_part);
      unsealable_ |= scope.outer_unsealable;
    }
  }

  const uint64_t* const tape_;
  const uint8_t* const strings_;
  NodeArena* const arena_;
  bool unsealable_ = false;
};

// What the parts of a document's tree take, roughly, for a first arena
// block. A JsonValue's strings live there too, so its parts follow the
// text; a Variant's long strings live on the heap, so its parts follow the
// number of tape words (a member, a string or a container takes a string
// object or an element of some 32 to 48 bytes and spans one to three
// words). A guess too small costs another block, one too large memory that
// the document keeps.
template <typename Value>
size_t ExpectedTreeBytes(size_t text_length, size_t tape_words) {
  if constexpr (std::is_same_v<Value, JsonValue>)
    return text_length + text_length / 2;
  return tape_words * 32;
}

// simdjson's whole DOM parse, then the tree from its tape.
template <typename Value>
int ReadFromTape(dom::parser& parser,
                 std::string_view text,
                 bool padded,
                 Value* out) {
  auto document = parser.parse(text.data(), text.size(), !padded);
  std::string marked;
  if (document.error() == simdjson::NUMBER_ERROR &&
      MarkHugeIntegersAsReal(text, &marked)) {
    document = parser.parse(marked.data(), marked.size(), true);
  }
  int result = ToParseResult(document.error());
  if (result == kJsonParseOk) {
    dom::element root = document.value_unsafe();
    // A lone number, boolean or null needs no storage.
    const bool needs_storage =
        root.is_array() || root.is_object() || root.is_string();
    // The root word holds the index of the tape's last word.
    const size_t tape_words = static_cast<size_t>(
        parser.doc.tape[0] & simdjson::internal::JSON_VALUE_MASK);
    NodeArena* arena = needs_storage
                           ? NodeArena::Create(ExpectedTreeBytes<Value>(
                                 text.size(), tape_words))
                           : nullptr;
    {
      const ReadingInto reading(arena);
      result = Builder<Value>(parser.doc, arena).BuildRoot(*out);
      if (result != kJsonParseOk)
        *out = Value();
    }
    if (arena)
      arena->Finish();
  }
  return result;
}

template <typename Value>
int Parse(std::string_view text, bool padded, Value* out) {
  *out = Value();
  if (text.empty())
    return kJsonParseEmpty;
  std::unique_ptr<dom::parser> own;
  dom::parser* parser = ParserForRead(own);
  if (parser == nullptr)
    return kJsonParseOutOfMemory;
  const int result = ReadFromTape(*parser, text, padded, out);
  if (parser->capacity() > kRetainedCapacity && !own)
    ThreadParser::Drop();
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
