// A JSON document in memory: read from text with ParseFromJson, built with
// SetJsonObject / AddaJsonObject, written with ToStyledString or
// ToCompactString.
//
// Reading never fails: a missing member or index reads as a shared null
// value (nothing is inserted), and the As* conversions give a value for
// every kind (see each). Objects keep their members in insertion order and
// look keys up linearly; the writers write them in that order.
//
// Text from outside is untrusted. ParseFromJson accepts exactly RFC 8259
// JSON in UTF-8: invalid UTF-8, escapes of lone surrogates, unescaped
// control characters, trailing commas, comments and trailing content are
// refused, and so is nesting deeper than kJsonMaxDepth. A duplicate key
// keeps its first position and takes the last value. Integers in the int64
// range read as integers, larger ones up to UINT64_MAX as unsigned integers,
// and integers outside [INT64_MIN, UINT64_MAX] as real numbers (the nearest
// double); a number beyond the double range is refused.
//
// The writers always write valid JSON: bytes of a string that are not UTF-8
// become U+FFFD, NaN and infinities null, and containers nested deeper than
// kJsonMaxDepth null. Copying and destroying do not recurse, so values built
// by hand may nest to any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/internal/node_allocator.h"

namespace base::json {

// Deepest nesting of arrays and objects that is read, written or converted.
inline constexpr int kJsonMaxDepth = 512;

// The numbers of the first two are fixed: callers make an object from the
// JSON type 0 and an array from the type 1. Pass the enum (kJsonArray or
// static_cast<JsonType>(1)): JsonValue(1) is the integer 1.
enum JsonType : int {
  kJsonObject = 0,
  kJsonArray = 1,
  kJsonNull = 2,
  kJsonBoolean = 3,
  kJsonInteger = 4,
  // An integer above INT64_MAX.
  kJsonUnsigned = 5,
  kJsonReal = 6,
  kJsonString = 7,
};

// Results of ParseFromJson; 0 is success.
enum JsonParseResult : int {
  kJsonParseOk = 0,
  kJsonParseEmpty = 1,
  kJsonParseSyntaxError = 2,
  kJsonParseInvalidUtf8 = 3,
  kJsonParseBadString = 4,
  kJsonParseBadNumber = 5,
  kJsonParseTooDeep = 6,
  kJsonParseTooLarge = 7,
  kJsonParseOutOfMemory = 8,
};

namespace internal {
struct JsonValueAccess;
struct JsonText;
}  // namespace internal

class JsonValue {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using Members = std::vector<Member, internal::NodeAllocator<Member>>;
  using Elements = std::vector<JsonValue, internal::NodeAllocator<JsonValue>>;
  // Decides whether ToStyledString writes a member: false leaves it out.
  using MemberFilter =
      std::function<bool(std::string_view key, const JsonValue& value)>;

  constexpr JsonValue() noexcept : u64_(0), type_(kJsonNull) {}
  // An empty value of the kind: {}, [], null, false, 0, 0.0 or "".
  JsonValue(JsonType type);
  JsonValue(std::nullptr_t) noexcept : JsonValue() {}
  JsonValue(bool value) noexcept : b_(value), type_(kJsonBoolean) {}
  JsonValue(int value) noexcept : i64_(value), type_(kJsonInteger) {}
  JsonValue(unsigned value) noexcept : i64_(value), type_(kJsonInteger) {}
  JsonValue(long value) noexcept : i64_(value), type_(kJsonInteger) {}
  JsonValue(long long value) noexcept : i64_(value), type_(kJsonInteger) {}
  JsonValue(unsigned long value) noexcept { SetUnsigned(value); }
  JsonValue(unsigned long long value) noexcept { SetUnsigned(value); }
  JsonValue(double value) noexcept : d_(value), type_(kJsonReal) {}
  // A null `text` gives a null value.
  JsonValue(const char* text);
  JsonValue(std::string_view text);
  JsonValue(const std::string& text);
  JsonValue(std::string&& text);
  // Other pointers would silently become booleans.
  template <
      typename T,
      typename = std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>>>
  JsonValue(T*) = delete;

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : u64_(other.u64_), type_(other.type_) {
    other.type_ = kJsonNull;
  }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (type_ == kJsonObject || type_ == kJsonArray || type_ == kJsonString) {
      Release();
    }
  }

  // Replaces this value with the document in `text[0, length)`. Returns 0
  // (kJsonParseOk) on success; otherwise a JsonParseResult and the value is
  // null. `options` and `flag` are accepted for the callers that pass them
  // (2 or 18, true) and change nothing: the reading is always the strict one
  // described at the top of this file.
  int ParseFromJson(const char* text,
                    size_t length,
                    int options = 0,
                    bool flag = false);
  int ParseFromJson(const std::string& text,
                    size_t length,
                    int options = 0,
                    bool flag = false);

  JsonType GetType() const { return type_; }
  bool IsNull() const { return type_ == kJsonNull; }
  bool IsBoolean() const { return type_ == kJsonBoolean; }
  // Signed or unsigned.
  bool IsInteger() const {
    return type_ == kJsonInteger || type_ == kJsonUnsigned;
  }
  bool IsReal() const { return type_ == kJsonReal; }
  bool IsString() const { return type_ == kJsonString; }
  bool IsArray() const { return type_ == kJsonArray; }
  bool IsObject() const { return type_ == kJsonObject; }

  // true/false; a number is true when not zero; anything else is false.
  bool AsBoolean() const;
  // An integer (an unsigned one above INT64_MAX gives INT64_MAX); a real
  // number truncated toward zero and clamped to the int64 range (NaN gives
  // 0); a boolean as 0/1; text holding exactly a decimal integer as that
  // integer; anything else 0.
  int64_t AsInteger() const;
  // As AsInteger, for the unsigned range (negative numbers give 0).
  uint64_t AsUInt64() const;
  // A number as a double; a boolean as 0/1; text holding exactly a number
  // as that number; anything else 0.
  double AsReal() const;
  // The text; a number or boolean in its JSON form; anything else "".
  std::string AsString() const;

  // Elements of an array or members of an object; 0 for anything else.
  size_t Size() const;
  bool Contain(std::string_view key) const;
  // The member or element, or a shared null value.
  const JsonValue& operator[](std::string_view key) const;
  template <typename Index,
            typename = std::enable_if_t<std::is_integral_v<Index>>>
  const JsonValue& operator[](Index index) const {
    if constexpr (std::is_signed_v<Index>) {
      if (index < 0)
        return At(static_cast<size_t>(-1));
    }
    return At(static_cast<size_t>(index));
  }

  // Sets a member, replacing the value of an existing key in place. A value
  // that is not an object becomes an empty object first.
  void SetJsonObject(std::string_view key, JsonValue value);
  // Appends an element. A value that is not an array becomes an empty array
  // first.
  void AddaJsonObject(JsonValue value);

  // The members of an object in insertion order; empty for anything else.
  Members::const_iterator begin() const;
  Members::const_iterator end() const;

  // Indented JSON text (two spaces per level, one member or element per
  // line). `filter` may leave object members out at any depth; `flag` is
  // accepted for the callers that pass one (0) and changes nothing.
  std::string ToStyledString(const MemberFilter& filter = nullptr,
                             int flag = 0) const;
  // JSON text without white space.
  std::string ToCompactString() const;

 private:
  friend struct internal::JsonValueAccess;
  friend struct JsonTreeTraits;

  void SetUnsigned(uint64_t value) noexcept;
  const JsonValue& At(size_t index) const;
  const JsonValue* Find(std::string_view key) const;
  void Release() noexcept;
  void CopyFrom(const JsonValue& other);

  union {
    bool b_;
    int64_t i64_;
    uint64_t u64_;
    double d_;
    internal::JsonText* text_;
    Elements* array_;
    Members* object_;
  };
  JsonType type_;
};

}  // namespace base::json
