/*
 * Implements JsonValue, a tagged union whose scalars sit in place while strings, arrays and
 * objects own a separately allocated node. Whole-tree work (freeing, copying, writing) is handed
 * to shared walks that reach the private storage through JsonTreeTraits, and JsonPolicy tells the
 * writer how to print scalars and which members to keep. Assignment detaches the new content
 * before it frees the old, so a value may be assigned a part of itself. Reads on the wrong kind
 * fall back to a shared null value or a shared empty member list, while the two building methods
 * turn the value into the needed container first.
 */
#include "base/json/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/internal/json_parse.h"
#include "base/json/internal/json_text.h"
#include "base/json/internal/json_value_access.h"
#include "base/json/internal/node_tree.h"
#include "base/json/internal/tree_writer.h"

namespace base::json {

// Storage access for the shared tree walks and the writer.
struct JsonTreeTraits {
  using Value = JsonValue;
  using Array = JsonValue::Elements;
  using Map = JsonValue::Members;
  static bool IsText(const JsonValue& v) { return v.type_ == kJsonString; }
  static size_t TextLength(const JsonValue& v) { return v.text_->size; }
  static Array* ArrayOf(const JsonValue& v) {
    return v.type_ == kJsonArray ? v.array_ : nullptr;
  }
  static Map* MapOf(const JsonValue& v) {
    return v.type_ == kJsonObject ? v.object_ : nullptr;
  }
  // Works only on a value that IsText accepts, because text_ shares its bytes with the other union
  // fields.
  static void FreeText(JsonValue& v, internal::NodeFreeBatch& batch) {
    batch.Free(v.text_);
  }
  static void CopyText(const JsonValue& from, JsonValue& to) {
    internal::JsonValueAccess::MakeString(to, from.text_->view(), nullptr);
  }
  // NodeAllocator makes every element storage a node.
  static bool HasNodeStorage(const Array&) { return true; }
  static bool HasNodeStorage(const Map&) { return true; }
  static bool FreeSealed(const JsonValue& v, internal::NodeFreeBatch& batch) {
    if (v.type_ == kJsonArray)
      return batch.FreeSealed(v.array_);
    return v.type_ == kJsonObject && batch.FreeSealed(v.object_);
  }
  // The type changes only after the allocation has succeeded, so a throwing NewNode does not leave
  // an array type over a pointer that was never set.
  static Array* AdoptNewArray(JsonValue& v, size_t size) {
    v.array_ = internal::NewNode<Array>(nullptr, size);
    v.type_ = kJsonArray;
    return v.array_;
  }
  static Map* AdoptNewMap(JsonValue& v) {
    return &internal::JsonValueAccess::MakeObject(v);
  }
  // Copying u64_ carries the bits of a boolean, integer or double alike. It must not be used for a
  // type that owns storage, as both values would then point at one node.
  static void CopyScalar(const JsonValue& from, JsonValue& to) {
    to.u64_ = from.u64_;
    to.type_ = from.type_;
  }
  // Once the type is null the destructor skips Release, so storage already taken over elsewhere is
  // not freed a second time.
  static void ForgetStorage(JsonValue& v) { v.type_ = kJsonNull; }
};

namespace {

// The constexpr constructor initialises this before any dynamic initialiser runs, so failed
// lookups work even during static start-up.
const JsonValue kNullJsonValue;

// Created on first use and never deleted, so its iterators stay valid during process exit. begin()
// and end() must both use this one vector, since iterators of different containers cannot be
// compared.
const JsonValue::Members& EmptyMembers() {
  static const JsonValue::Members* const empty = new JsonValue::Members();
  return *empty;
}

// `text` holds exactly one number of type T, nothing around it.
template <typename T>
bool ParseWholeNumber(std::string_view text, T* value) {
  // std::from_chars skips no white space and stops at the first character that does not fit, so
  // the end pointer must be checked too. Read as int64_t, "42 " stops before the space and "4.5"
  // before the point; both are refused.
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

// Converting an out-of-range double to an integer is undefined behaviour, so NaN and both limits
// are handled before the cast. The cast drops the fraction: 2.9 gives 2, -2.9 gives -2, and 1e300
// never reaches it.
int64_t ClampToInt64(double value) {
  if (std::isnan(value))
    return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (value >= 9223372036854775808.0)
    return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

uint64_t ClampToUint64(double value) {
  if (std::isnan(value) || value <= 0)
    return 0;
  // The bound is 2^64, because UINT64_MAX itself has no exact double.
  if (value >= 18446744073709551616.0)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// Scalars as JSON; members as the caller's filter says.
class JsonPolicy {
 public:
  explicit JsonPolicy(const JsonValue::MemberFilter* filter)
      : filter_(filter) {}

  internal::MemberAction Member(const std::string& key,
                                const JsonValue& value) const {
    // Two forms mean "no filter": the null pointer from ToCompactString and the empty
    // std::function from the default argument of ToStyledString. Calling an empty std::function
    // would throw, so both are tested first.
    if (filter_ && *filter_ && !(*filter_)(key, value))
      return internal::MemberAction::kSkip;
    return internal::MemberAction::kWrite;
  }

  void Scalar(const JsonValue& value, std::string* out) const {
    switch (value.GetType()) {
      case kJsonBoolean:
        out->append(value.AsBoolean() ? "true" : "false");
        return;
      case kJsonInteger:
        internal::AppendInt64(value.AsInteger(), out);
        return;
      case kJsonUnsigned:
        internal::AppendUint64(value.AsUInt64(), out);
        return;
      case kJsonReal:
        internal::AppendDouble(value.AsReal(), out);
        return;
      case kJsonString:
        internal::AppendQuoted(internal::JsonValueAccess::Text(value), out);
        return;
      default:
        out->append("null");
    }
  }

 private:
  const JsonValue::MemberFilter* filter_;
};

}  // namespace

// The union starts as all zero bits, which already makes false and the integer 0; only kinds with
// storage need an allocation.
JsonValue::JsonValue(JsonType type) : u64_(0), type_(type) {
  switch (type) {
    case kJsonObject:
      object_ = internal::NewNode<Members>(nullptr);
      break;
    case kJsonArray:
      array_ = internal::NewNode<Elements>(nullptr);
      break;
    case kJsonString:
      text_ = internal::JsonText::Make({}, nullptr);
      break;
    case kJsonReal:
      d_ = 0;
      break;
    case kJsonNull:
    case kJsonBoolean:
    case kJsonInteger:
    case kJsonUnsigned:
      break;
    // A number cast to JsonType may lie outside the enum, such as 9; it becomes null so that later
    // switches see a known type.
    default:
      type_ = kJsonNull;
  }
}

// Delegating first makes this a complete null value, which is the result for a null pointer; a
// string_view must not be built from one.
JsonValue::JsonValue(const char* text) : JsonValue() {
  if (text != nullptr)
    internal::JsonValueAccess::MakeString(*this, text, nullptr);
}

JsonValue::JsonValue(std::string_view text)
    : text_(internal::JsonText::Make(text, nullptr)), type_(kJsonString) {}

JsonValue::JsonValue(const std::string& text)
    : JsonValue(std::string_view(text)) {}

// The text passes through a view, so the caller's string keeps its content instead of being moved
// from.
JsonValue::JsonValue(std::string&& text) : JsonValue(std::string_view(text)) {}

JsonValue::JsonValue(const JsonValue& other) : JsonValue() {
  CopyFrom(other);
}

// Everything that can throw happens while the copy is built, so a failed allocation leaves the old
// value untouched.
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // Detach first: `other` may live inside this value.
    JsonValue taken(std::move(other));
    if (type_ == kJsonObject || type_ == kJsonArray || type_ == kJsonString) {
      Release();
    }
    u64_ = taken.u64_;
    type_ = taken.type_;
    // The storage now belongs to this value; without this line the destructor of `taken` would
    // free it.
    taken.type_ = kJsonNull;
  }
  return *this;
}

// Keeps the rule that kJsonUnsigned means above INT64_MAX: 5 is stored as kJsonInteger, 2^63 as
// kJsonUnsigned. AsInteger relies on it when it returns the maximum without looking at the number.
void JsonValue::SetUnsigned(uint64_t value) noexcept {
  u64_ = value;
  type_ = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
              ? kJsonUnsigned
              : kJsonInteger;
}

// Both callers first check that the type owns storage, and the move assignment overwrites both
// fields right after.
void JsonValue::Release() noexcept {
  internal::ReleaseTree<JsonTreeTraits>(*this);
}

// Expects a value that owns nothing; the copy constructor calls it on a fresh null.
void JsonValue::CopyFrom(const JsonValue& other) {
  internal::CopyTree<JsonTreeTraits>(other, *this);
}

int JsonValue::ParseFromJson(const char* text,
                             size_t length,
                             int /*options*/,
                             bool /*flag*/) {
  // A null pointer with a nonzero length would make a view over unreadable memory; as empty text
  // it yields kJsonParseEmpty.
  if (text == nullptr)
    length = 0;
  return internal::ParseJsonText(std::string_view(text, length), false, this);
}

int JsonValue::ParseFromJson(const std::string& text,
                             size_t length,
                             int /*options*/,
                             bool /*flag*/) {
  // A length beyond the string is cut to its size, and the padding check must see this shortened
  // length.
  length = std::min(length, text.size());
  return internal::ParseJsonText(std::string_view(text.data(), length),
                                 internal::HasReadPadding(text, length), this);
}

bool JsonValue::AsBoolean() const {
  switch (type_) {
    case kJsonBoolean:
      return b_;
    case kJsonInteger:
    case kJsonUnsigned:
      return u64_ != 0;
    case kJsonReal:
      return d_ != 0;
    default:
      return false;
  }
}

int64_t JsonValue::AsInteger() const {
  switch (type_) {
    case kJsonInteger:
      return i64_;
    case kJsonUnsigned:
      return std::numeric_limits<int64_t>::max();
    case kJsonReal:
      return ClampToInt64(d_);
    case kJsonBoolean:
      return b_ ? 1 : 0;
    case kJsonString: {
      int64_t value = 0;
      return ParseWholeNumber(text_->view(), &value) ? value : 0;
    }
    default:
      return 0;
  }
}

uint64_t JsonValue::AsUInt64() const {
  switch (type_) {
    case kJsonInteger:
      // A plain cast would wrap -1 to UINT64_MAX.
      return i64_ < 0 ? 0 : static_cast<uint64_t>(i64_);
    case kJsonUnsigned:
      return u64_;
    case kJsonReal:
      return ClampToUint64(d_);
    case kJsonBoolean:
      return b_ ? 1 : 0;
    case kJsonString: {
      uint64_t value = 0;
      return ParseWholeNumber(text_->view(), &value) ? value : 0;
    }
    default:
      return 0;
  }
}

double JsonValue::AsReal() const {
  switch (type_) {
    case kJsonReal:
      return d_;
    case kJsonInteger:
      return static_cast<double>(i64_);
    case kJsonUnsigned:
      // Large integers lose low digits here: UINT64_MAX becomes 2^64.
      return static_cast<double>(u64_);
    case kJsonBoolean:
      return b_ ? 1 : 0;
    case kJsonString: {
      double value = 0;
      return ParseWholeNumber(text_->view(), &value) ? value : 0;
    }
    default:
      return 0;
  }
}

std::string JsonValue::AsString() const {
  std::string text;
  switch (type_) {
    case kJsonString:
      return std::string(text_->view());
    case kJsonInteger:
      internal::AppendInt64(i64_, &text);
      break;
    case kJsonUnsigned:
      internal::AppendUint64(u64_, &text);
      break;
    case kJsonReal:
      internal::AppendDouble(d_, &text);
      break;
    case kJsonBoolean:
      text = b_ ? "true" : "false";
      break;
    default:
      break;
  }
  return text;
}

size_t JsonValue::Size() const {
  if (type_ == kJsonArray)
    return array_->size();
  if (type_ == kJsonObject)
    return object_->size();
  return 0;
}

// The pointer leads into the member vector, so adding a member may invalidate it.
const JsonValue* JsonValue::Find(std::string_view key) const {
  if (type_ != kJsonObject)
    return nullptr;
  for (const Member& member : *object_) {
    if (member.first == key)
      return &member.second;
  }
  return nullptr;
}

bool JsonValue::Contain(std::string_view key) const {
  return Find(key) != nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  const JsonValue* found = Find(key);
  return found ? *found : kNullJsonValue;
}

// The signed overload of operator[] passes a negative index as SIZE_MAX, which the bounds check
// turns into null.
const JsonValue& JsonValue::At(size_t index) const {
  if (type_ != kJsonArray || index >= array_->size())
    return kNullJsonValue;
  return (*array_)[index];
}

// `value` is a parameter of its own, so it survives when this value is reset or its vector grows,
// even if the caller passed a copy of one of its parts.
void JsonValue::SetJsonObject(std::string_view key, JsonValue value) {
  if (type_ != kJsonObject)
    *this = JsonValue(kJsonObject);
  internal::UnsealNode(object_);
  for (Member& member : *object_) {
    if (member.first == key) {
      // Assigning in place keeps the member's position in the written order.
      member.second = std::move(value);
      return;
    }
  }
  object_->emplace_back(std::string(key), std::move(value));
}

void JsonValue::AddaJsonObject(JsonValue value) {
  if (type_ != kJsonArray)
    *this = JsonValue(kJsonArray);
  internal::UnsealNode(array_);
  array_->push_back(std::move(value));
}

JsonValue::Members::const_iterator JsonValue::begin() const {
  return type_ == kJsonObject ? object_->cbegin() : EmptyMembers().cbegin();
}

JsonValue::Members::const_iterator JsonValue::end() const {
  return type_ == kJsonObject ? object_->cend() : EmptyMembers().cend();
}

std::string JsonValue::ToStyledString(const MemberFilter& filter,
                                      int /*flag*/) const {
  std::string text;
  // The policy keeps only a pointer to the filter, which outlives it because the walk ends within
  // this call.
  internal::WriteTree<JsonTreeTraits>(*this, true, JsonPolicy(&filter), &text);
  return text;
}

std::string JsonValue::ToCompactString() const {
  std::string text;
  internal::WriteTree<JsonTreeTraits>(*this, false, JsonPolicy(nullptr), &text);
  return text;
}

}  // namespace base::json
