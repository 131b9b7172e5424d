#include "base/json/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/internal/json_parse.h"
#include "base/json/internal/json_text.h"
#include "base/json/internal/json_value_access.h"

namespace base::json {

namespace {

const JsonValue kNullJsonValue;

const JsonValue::Members& EmptyMembers() {
  static const JsonValue::Members* const empty = new JsonValue::Members();
  return *empty;
}

bool HasChildren(const JsonValue& value) {
  return (value.IsArray() || value.IsObject()) && value.Size() > 0;
}

// `text` holds exactly one number of type T, nothing around it.
template <typename T>
bool ParseWholeNumber(const std::string& text, T* value) {
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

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
  if (value >= 18446744073709551616.0)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// Roughly the length of the text, so that the output grows once: for large
// values, growing by doubling costs more than writing.
size_t EstimateLength(const JsonValue& value, bool styled, int depth) {
  switch (value.GetType()) {
    case kJsonString: {
      size_t size = internal::JsonValueAccess::Text(value).size();
      return size + size / 8 + 2;
    }
    case kJsonArray: {
      if (depth >= kJsonMaxDepth)
        return 4;
      size_t length = 2;
      for (const JsonValue& item : internal::JsonValueAccess::Elements(value)) {
        length += 1 + EstimateLength(item, styled, depth + 1) +
                  (styled ? 2 * depth + 3 : 0);
      }
      return length;
    }
    case kJsonObject: {
      if (depth >= kJsonMaxDepth)
        return 4;
      size_t length = 2;
      for (const JsonValue::Member& member : value) {
        length += member.first.size() + 4 +
                  EstimateLength(member.second, styled, depth + 1) +
                  (styled ? 2 * depth + 4 : 0);
      }
      return length;
    }
    default:
      return 8;
  }
}

class Writer {
 public:
  Writer(bool styled, const JsonValue::MemberFilter* filter, std::string* out)
      : styled_(styled), filter_(filter), out_(out) {}

  void WriteDocument(const JsonValue& value) {
    if (value.IsArray() || value.IsObject()) {
      out_->reserve(out_->size() + EstimateLength(value, styled_, 0));
    }
    Write(value, 0);
  }

 private:
  // `depth` counts the containers around `value`.
  void Write(const JsonValue& value, int depth) {
    switch (value.GetType()) {
      case kJsonBoolean:
        out_->append(value.AsBoolean() ? "true" : "false");
        return;
      case kJsonInteger:
        internal::AppendInt64(value.AsInteger(), out_);
        return;
      case kJsonUnsigned:
        internal::AppendUint64(value.AsUInt64(), out_);
        return;
      case kJsonReal:
        internal::AppendDouble(value.AsReal(), out_);
        return;
      case kJsonString:
        internal::AppendQuoted(internal::JsonValueAccess::Text(value), out_);
        return;
      case kJsonArray:
        if (depth >= kJsonMaxDepth)
          break;
        WriteArray(value, depth + 1);
        return;
      case kJsonObject:
        if (depth >= kJsonMaxDepth)
          break;
        WriteObject(value, depth + 1);
        return;
      case kJsonNull:
      default:
        break;
    }
    out_->append("null");
  }

  void WriteArray(const JsonValue& array, int depth) {
    const JsonValue::Elements& elements =
        internal::JsonValueAccess::Elements(array);
    if (elements.empty()) {
      out_->append("[]");
      return;
    }
    out_->push_back('[');
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0)
        out_->push_back(',');
      if (styled_)
        internal::AppendNewLineAndIndent(depth, out_);
      Write(elements[i], depth);
    }
    if (styled_)
      internal::AppendNewLineAndIndent(depth - 1, out_);
    out_->push_back(']');
  }

  void WriteObject(const JsonValue& object, int depth) {
    bool first = true;
    for (const JsonValue::Member& member : object) {
      if (filter_ && *filter_ && !(*filter_)(member.first, member.second)) {
        continue;
      }
      out_->push_back(first ? '{' : ',');
      first = false;
      if (styled_)
        internal::AppendNewLineAndIndent(depth, out_);
      internal::AppendQuoted(member.first, out_);
      out_->append(styled_ ? ": " : ":");
      Write(member.second, depth);
    }
    if (first) {
      out_->append("{}");
      return;
    }
    if (styled_)
      internal::AppendNewLineAndIndent(depth - 1, out_);
    out_->push_back('}');
  }

  bool styled_;
  const JsonValue::MemberFilter* filter_;
  std::string* out_;
};

}  // namespace

JsonValue::JsonValue(JsonType type) : u64_(0), type_(type) {
  switch (type) {
    case kJsonObject:
      object_ = new Members();
      break;
    case kJsonArray:
      array_ = new Elements();
      break;
    case kJsonString:
      str_ = new std::string();
      break;
    case kJsonReal:
      d_ = 0;
      break;
    case kJsonNull:
    case kJsonBoolean:
    case kJsonInteger:
    case kJsonUnsigned:
      break;
    default:
      type_ = kJsonNull;
  }
}

JsonValue::JsonValue(const char* text) : JsonValue() {
  if (text != nullptr) {
    str_ = new std::string(text);
    type_ = kJsonString;
  }
}

JsonValue::JsonValue(std::string_view text)
    : str_(new std::string(text)), type_(kJsonString) {}

JsonValue::JsonValue(const std::string& text)
    : str_(new std::string(text)), type_(kJsonString) {}

JsonValue::JsonValue(std::string&& text)
    : str_(new std::string(std::move(text))), type_(kJsonString) {}

JsonValue::JsonValue(const JsonValue& other) : JsonValue() {
  CopyFrom(other);
}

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
    taken.type_ = kJsonNull;
  }
  return *this;
}

void JsonValue::SetUnsigned(uint64_t value) noexcept {
  u64_ = value;
  type_ = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
              ? kJsonUnsigned
              : kJsonInteger;
}

void JsonValue::Release() noexcept {
  if (type_ == kJsonString) {
    delete str_;
    type_ = kJsonNull;
    return;
  }
  // Children with children of their own move to `pending` before their
  // parent is freed, so the stack stays flat however deep the tree is.
  std::vector<JsonValue> pending;
  JsonValue current(std::move(*this));
  for (;;) {
    if (current.type_ == kJsonArray) {
      for (JsonValue& child : *current.array_) {
        if (HasChildren(child))
          pending.push_back(std::move(child));
      }
      delete current.array_;
    } else if (current.type_ == kJsonObject) {
      for (Member& member : *current.object_) {
        if (HasChildren(member.second))
          pending.push_back(std::move(member.second));
      }
      delete current.object_;
    }
    current.type_ = kJsonNull;
    if (pending.empty())
      break;
    current = std::move(pending.back());
    pending.pop_back();
  }
}

void JsonValue::CopyFrom(const JsonValue& other) {
  // Containers are sized before their children are copied, so the targets
  // in `pending` stay put; the copy walks the tree without recursion.
  struct Step {
    const JsonValue* from;
    JsonValue* to;
  };
  std::vector<Step> pending;
  auto copy_one = [&pending](const JsonValue& from, JsonValue& to) {
    switch (from.type_) {
      case kJsonString:
        to.str_ = new std::string(*from.str_);
        to.type_ = kJsonString;
        break;
      case kJsonArray:
      case kJsonObject:
        pending.push_back({&from, &to});
        break;
      default:
        to.u64_ = from.u64_;
        to.type_ = from.type_;
    }
  };
  copy_one(other, *this);
  while (!pending.empty()) {
    Step step = pending.back();
    pending.pop_back();
    const JsonValue& from = *step.from;
    JsonValue& to = *step.to;
    if (from.type_ == kJsonArray) {
      to.array_ = new Elements(from.array_->size());
      to.type_ = kJsonArray;
      for (size_t i = 0; i < from.array_->size(); ++i) {
        copy_one((*from.array_)[i], (*to.array_)[i]);
      }
    } else {
      to.object_ = new Members();
      to.type_ = kJsonObject;
      to.object_->reserve(from.object_->size());
      for (const Member& member : *from.object_) {
        copy_one(member.second,
                 to.object_->emplace_back(member.first, JsonValue()).second);
      }
    }
  }
}

int JsonValue::ParseFromJson(const char* text,
                             size_t length,
                             int /*options*/,
                             bool /*flag*/) {
  if (text == nullptr)
    length = 0;
  return internal::ParseJsonText(std::string_view(text, length), this);
}

int JsonValue::ParseFromJson(const std::string& text,
                             size_t length,
                             int options,
                             bool flag) {
  return ParseFromJson(text.data(), std::min(length, text.size()), options,
                       flag);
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
      return ParseWholeNumber(*str_, &value) ? value : 0;
    }
    default:
      return 0;
  }
}

uint64_t JsonValue::AsUInt64() const {
  switch (type_) {
    case kJsonInteger:
      return i64_ < 0 ? 0 : static_cast<uint64_t>(i64_);
    case kJsonUnsigned:
      return u64_;
    case kJsonReal:
      return ClampToUint64(d_);
    case kJsonBoolean:
      return b_ ? 1 : 0;
    case kJsonString: {
      uint64_t value = 0;
      return ParseWholeNumber(*str_, &value) ? value : 0;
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
      return static_cast<double>(u64_);
    case kJsonBoolean:
      return b_ ? 1 : 0;
    case kJsonString: {
      double value = 0;
      return ParseWholeNumber(*str_, &value) ? value : 0;
    }
    default:
      return 0;
  }
}

std::string JsonValue::AsString() const {
  std::string text;
  switch (type_) {
    case kJsonString:
      return *str_;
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

const JsonValue& JsonValue::At(size_t index) const {
  if (type_ != kJsonArray || index >= array_->size())
    return kNullJsonValue;
  return (*array_)[index];
}

void JsonValue::SetJsonObject(std::string_view key, JsonValue value) {
  if (type_ != kJsonObject)
    *this = JsonValue(kJsonObject);
  for (Member& member : *object_) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  object_->emplace_back(std::string(key), std::move(value));
}

void JsonValue::AddaJsonObject(JsonValue value) {
  if (type_ != kJsonArray)
    *this = JsonValue(kJsonArray);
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
  Writer(true, &filter, &text).WriteDocument(*this);
  return text;
}

std::string JsonValue::ToCompactString() const {
  std::string text;
  Writer(false, nullptr, &text).WriteDocument(*this);
  return text;
}

}  // namespace base::json
