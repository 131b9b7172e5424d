#include "vinsora_sdk/codec/tlv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace vinsora {

namespace {

// Skipping a hostile answer recurses through nested maps and lists; beyond
// this depth the input is refused instead of exhausting the stack.
constexpr int kMaxSkipDepth = 64;

bool FitsSigned32(uint32_t n) {
  return n <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

// ---------------------------------------------------------------- TlvBuffer

TlvBuffer::TlvBuffer() : data_(1, '\0') {}

int TlvBuffer::Reserve(uint32_t n) {
  if (!FitsSigned32(n))
    return kTlvArgumentError;
  if (capacity() >= static_cast<uint64_t>(n) + 1)
    return kTlvOk;
  try {
    data_.resize(static_cast<size_t>(n) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return kTlvArgumentError;
  }
  return kTlvOk;
}

int TlvBuffer::Append(const void* bytes, uint32_t n) {
  if ((!bytes && n != 0) || !FitsSigned32(n))
    return kTlvArgumentError;
  const uint64_t needed = static_cast<uint64_t>(length_) + n + 1;
  if (needed > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return kTlvArgumentError;
  if (capacity() < needed) {
    uint64_t grown = 2 * (static_cast<uint64_t>(length_) + n);
    if (grown > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - 1)
      grown = needed - 1;
    const int status = Reserve(static_cast<uint32_t>(grown));
    if (status != kTlvOk)
      return status;
  }
  if (n != 0)
    std::memcpy(data_.data() + length_, bytes, n);
  length_ += n;
  data_[length_] = '\0';
  return kTlvOk;
}

int TlvBuffer::Assign(const void* bytes, uint32_t n) {
  if ((!bytes && n != 0) || !FitsSigned32(n))
    return kTlvArgumentError;
  Clear();
  const int status = Reserve(n);
  if (status != kTlvOk)
    return status;
  return Append(bytes, n);
}

void TlvBuffer::Clear() {
  length_ = 0;
  data_[0] = '\0';
}

// ----------------------------------------------------------------- TlvArray

TlvArray::TlvArray(std::string_view element_type)
    : element_type_(element_type), offsets_(1, 0) {}

int TlvArray::Append(const void* bytes, uint32_t n) {
  if ((!bytes && n != 0) || !FitsSigned32(n) ||
      data_.size() + n >
          static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return kTlvArgumentError;
  try {
    data_.append(static_cast<const char*>(bytes), n);
    offsets_.push_back(static_cast<int32_t>(data_.size()));
  } catch (const std::bad_alloc&) {
    data_.resize(static_cast<size_t>(offsets_.back()));
    return kTlvArgumentError;
  }
  ++count_;
  return kTlvOk;
}

std::string_view TlvArray::At(uint32_t i) const {
  if (i >= count_)
    return {};
  return std::string_view(data_).substr(
      static_cast<size_t>(offsets_[i]),
      static_cast<size_t>(offsets_[i + 1] - offsets_[i]));
}

void TlvArray::Clear() {
  count_ = 0;
  offsets_.assign(1, 0);
  data_.clear();
}

// ------------------------------------------------------------------- TlvMap

TlvMap::TlvMap(std::string_view key_type, std::string_view value_type)
    : keys_(key_type), values_(value_type) {}

int TlvMap::Add(const void* key,
                uint32_t key_length,
                const void* value,
                uint32_t value_length) {
  const int status = keys_.Append(key, key_length);
  if (status != kTlvOk)
    return status;
  return values_.Append(value, value_length);
}

void TlvMap::Clear() {
  keys_.Clear();
  values_.Clear();
}

int TlvMap::Find(std::string_view key, std::string_view* value) const {
  for (uint32_t i = 0; i < keys_.count(); ++i) {
    if (keys_.At(i) == key) {
      if (value)
        *value = values_.At(i);
      return kTlvOk;
    }
  }
  return kTlvNotFound;
}

// ---------------------------------------------------------------- TlvStream

int TlvStream::Load(const void* bytes, uint32_t n) {
  position_ = 0;
  return buffer_.Assign(bytes, n);
}

void TlvStream::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(last_error_, sizeof(last_error_), format, args);
  va_end(args);
}

void TlvStream::Overflow() {
  SetError("buffer overflow when peekBuf, over %u.", buffer_.length());
}

int TlvStream::TakeBytes(uint32_t n, const char** bytes) {
  // In 64 bits: a length near 2^32 from a hostile answer must not wrap the
  // end test around and send the position backwards.
  if (static_cast<uint64_t>(n) > Remaining()) {
    Overflow();
    return kTlvDecodeError;
  }
  if (bytes)
    *bytes = buffer_.data() + position_;
  position_ += n;
  return kTlvOk;
}

int TlvStream::PeekHead(Head* head) {
  if (Remaining() < 1) {
    Overflow();
    return kTlvDecodeError;
  }
  const auto first = static_cast<uint8_t>(buffer_.data()[position_]);
  Head h;
  h.type = first & 0x0F;
  if ((first >> 4) == 0x0F) {
    if (Remaining() < 2) {
      Overflow();
      return kTlvDecodeError;
    }
    h.tag = static_cast<uint8_t>(buffer_.data()[position_ + 1]);
    h.size = 2;
  } else {
    h.tag = first >> 4;
    h.size = 1;
  }
  if (head)
    *head = h;
  return kTlvOk;
}

int TlvStream::SkipToTag(uint8_t tag, bool required) {
  for (;;) {
    Head h;
    if (PeekHead(&h) != kTlvOk)
      break;
    if (h.tag < tag) {
      if (h.type == TypeStructEnd) {
        SetError("tag %d not found", h.tag);
        break;
      }
      position_ += h.size;
      if (SkipField(h.type) != kTlvOk)
        break;
      continue;
    }
    if (h.tag == tag) {
      position_ += h.size;
      head_ = h;
      return kTlvOk;
    }
    SetError("tag %d not found", h.tag);
    break;
  }
  if (!required)
    return kTlvAbsent;
  SetError("require field not exist, tag: %d", tag);
  return kTlvDecodeError;
}

int TlvStream::SkipField(uint8_t type) {
  return SkipFieldAt(type, 0);
}

int TlvStream::SkipStruct() {
  return SkipStructAt(0);
}

int TlvStream::SkipHeadAndValue(int depth) {
  Head h;
  if (PeekHead(&h) != kTlvOk)
    return kTlvDecodeError;
  position_ += h.size;
  return SkipFieldAt(h.type, depth);
}

int TlvStream::SkipStructAt(int depth) {
  int open = 1;
  while (open > 0) {
    Head h;
    if (PeekHead(&h) != kTlvOk)
      return kTlvDecodeError;
    position_ += h.size;
    if (h.type == TypeStructBegin) {
      ++open;
    } else if (h.type == TypeStructEnd) {
      --open;
    } else {
      const int status = SkipFieldAt(h.type, depth);
      if (status != kTlvOk)
        return status;
    }
  }
  return kTlvOk;
}

int TlvStream::SkipFieldAt(uint8_t type, int depth) {
  if (depth > kMaxSkipDepth) {
    SetError("skip nested too deep: %d", depth);
    return kTlvDecodeError;
  }
  switch (type) {
    case TypeChar:
      return TakeBytes(1, nullptr);
    case TypeShort:
      return TakeBytes(2, nullptr);
    case TypeInt32:
    case TypeFixed4:
      return TakeBytes(4, nullptr);
    case TypeInt64:
    case TypeFixed8:
      return TakeBytes(8, nullptr);
    case TypeString1: {
      const char* length = nullptr;
      if (TakeBytes(1, &length) != kTlvOk)
        return kTlvDecodeError;
      return TakeBytes(static_cast<uint8_t>(*length), nullptr);
    }
    case TypeString4: {
      const char* length = nullptr;
      if (TakeBytes(4, &length) != kTlvOk)
        return kTlvDecodeError;
      const auto* b = reinterpret_cast<const uint8_t*>(length);
      const uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                         (uint32_t{b[2]} << 8) | b[3];
      return TakeBytes(n, nullptr);
    }
    case TypeMap:
    case TypeList: {
      int32_t count = 0;
      const int status = ReadInt32(&count, 0, true);
      if (status != kTlvOk)
        return status;
      if (count <= 0)
        return kTlvOk;
      const uint64_t fields =
          static_cast<uint64_t>(count) * (type == TypeMap ? 2 : 1);
      // Every field takes at least its head byte.
      if (fields > Remaining()) {
        Overflow();
        return kTlvDecodeError;
      }
      for (uint64_t i = 0; i < fields; ++i) {
        const int skipped = SkipHeadAndValue(depth + 1);
        if (skipped != kTlvOk)
          return skipped;
      }
      return kTlvOk;
    }
    case TypeStructBegin:
      return SkipStructAt(depth + 1);
    case TypeStructEnd:
    case TypeZero:
      return kTlvOk;
    case TypeSimpleList: {
      Head inner;
      if (PeekHead(&inner) != kTlvOk)
        return kTlvDecodeError;
      position_ += inner.size;
      if (inner.type != TypeChar) {
        SetError("skipField with invalid type, type value: %d, %d.", type,
                 inner.type);
        return kTlvDecodeError;
      }
      int32_t length = 0;
      const int status = ReadInt32(&length, 0, true);
      if (status != kTlvOk)
        return status;
      if (length < 0) {
        SetError("invalid size, tag: %d, type: %d, %d, size: %d", 0, type,
                 inner.type, length);
        return kTlvDecodeError;
      }
      return TakeBytes(static_cast<uint32_t>(length), nullptr);
    }
    default:
      SetError("skipField with invalid type, type value:%d.", type);
      return kTlvDecodeError;
  }
}

int TlvStream::ReadIntegerValue(int64_t* value,
                                uint8_t tag,
                                int widest,
                                const char* name) {
  const uint8_t type = head_.type;
  const char* b = nullptr;
  if (type == TypeZero) {
    *value = 0;
    return kTlvOk;
  }
  auto byte = [&](int i) { return static_cast<uint8_t>(b[i]); };
  if (type == TypeChar) {
    if (TakeBytes(1, &b) != kTlvOk)
      return kTlvDecodeError;
    *value = static_cast<int8_t>(byte(0));
    return kTlvOk;
  }
  if (type == TypeShort && widest >= TypeShort) {
    if (TakeBytes(2, &b) != kTlvOk)
      return kTlvDecodeError;
    *value = static_cast<int16_t>((byte(0) << 8) | byte(1));
    return kTlvOk;
  }
  if (type == TypeInt32 && widest >= TypeInt32) {
    if (TakeBytes(4, &b) != kTlvOk)
      return kTlvDecodeError;
    *value = static_cast<int32_t>((uint32_t{byte(0)} << 24) |
                                  (uint32_t{byte(1)} << 16) |
                                  (uint32_t{byte(2)} << 8) | byte(3));
    return kTlvOk;
  }
  if (type == TypeInt64 && widest >= TypeInt64) {
    if (TakeBytes(8, &b) != kTlvOk)
      return kTlvDecodeError;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | byte(i);
    *value = static_cast<int64_t>(v);
    return kTlvOk;
  }
  SetError("read '%s' type mismatch, tag: %d, get type: %d.", name, tag, type);
  return kTlvDecodeError;
}

#define VINSORA_SEEK(tag, required)            \
  do {                                         \
    const int seek = SkipToTag(tag, required); \
    if (seek == kTlvAbsent)                    \
      return kTlvOk;                           \
    if (seek != kTlvOk)                        \
      return seek;                             \
  } while (false)

int TlvStream::ReadChar(int8_t* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  int64_t v = 0;
  const int status = ReadIntegerValue(&v, tag, TypeChar, "Char");
  if (status == kTlvOk)
    *out = static_cast<int8_t>(v);
  return status;
}

int TlvStream::ReadBool(int32_t* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  int8_t value = *out != 0 ? 1 : 0;
  const int status = ReadChar(&value, tag, required);
  *out = value != 0 ? 1 : 0;
  return status;
}

int TlvStream::ReadShort(int16_t* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  int64_t v = 0;
  const int status = ReadIntegerValue(&v, tag, TypeShort, "Short");
  if (status == kTlvOk)
    *out = static_cast<int16_t>(v);
  return status;
}

int TlvStream::ReadInt32(int32_t* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  int64_t v = 0;
  const int status = ReadIntegerValue(&v, tag, TypeInt32, "Int32");
  if (status == kTlvOk)
    *out = static_cast<int32_t>(v);
  return status;
}

int TlvStream::ReadInt64(int64_t* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  int64_t v = 0;
  const int status = ReadIntegerValue(&v, tag, TypeInt64, "Int64");
  if (status == kTlvOk)
    *out = v;
  return status;
}

int TlvStream::ReadString(TlvBuffer* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  const char* b = nullptr;
  uint32_t n = 0;
  if (head_.type == TypeString1) {
    if (TakeBytes(1, &b) != kTlvOk)
      return kTlvDecodeError;
    n = static_cast<uint8_t>(*b);
  } else if (head_.type == TypeString4) {
    if (TakeBytes(4, &b) != kTlvOk)
      return kTlvDecodeError;
    const auto* u = reinterpret_cast<const uint8_t*>(b);
    n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
        (uint32_t{u[2]} << 8) | u[3];
    if (n > kTlvMaxStringSize) {
      SetError("invalid string size, tag: %d, size: %d", tag,
               static_cast<int>(n));
      return kTlvDecodeError;
    }
  } else {
    SetError("read 'string' type mismatch, tag: %d, get type: %d.", tag,
             head_.type);
    return kTlvDecodeError;
  }
  if (TakeBytes(n, &b) != kTlvOk)
    return kTlvDecodeError;
  return out->Assign(b, n);
}

int TlvStream::ReadMapEntries(TlvMap* out, uint8_t tag, bool bytes_values) {
  if (head_.type != TypeMap) {
    SetError("read 'map' type mismatch, tag: %d, get type: %d.", tag,
             head_.type);
    return kTlvDecodeError;
  }
  int32_t count = 0;
  int status = ReadInt32(&count, 0, true);
  if (status != kTlvOk)
    return status;
  // An entry takes at least two head bytes: a larger count is refused
  // before any entry is read.
  if (count < 0 || 2 * static_cast<uint64_t>(count) > Remaining()) {
    SetError("invalid map, tag: %d, size: %d", tag, count);
    return kTlvDecodeError;
  }
  TlvBuffer key;
  TlvBuffer value;
  for (int32_t i = 0; i < count; ++i) {
    status = ReadString(&key, 0, true);
    if (status != kTlvOk)
      return status;
    status =
        bytes_values ? ReadBytes(&value, 1, true) : ReadString(&value, 1, true);
    if (status != kTlvOk)
      return status;
    status = out->Add(key.data(), key.length(), value.data(), value.length());
    if (status != kTlvOk)
      return status;
  }
  return kTlvOk;
}

int TlvStream::ReadStringMap(TlvMap* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  return ReadMapEntries(out, tag, false);
}

int TlvStream::ReadBytesMap(TlvMap* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  return ReadMapEntries(out, tag, true);
}

int TlvStream::ReadList(TlvArray* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  if (head_.type != TypeList) {
    SetError("read 'vector' type mismatch, tag: %d, get type: %d.", tag,
             head_.type);
    return kTlvDecodeError;
  }
  int32_t count = 0;
  int status = ReadInt32(&count, 0, true);
  if (status != kTlvOk)
    return status;
  if (count < 0 || static_cast<uint64_t>(count) > Remaining()) {
    SetError("invalid size, tag: %d, type: %d, size: %d", tag, TypeList, count);
    return kTlvDecodeError;
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t start = position_;
    status = SkipHeadAndValue(1);
    if (status != kTlvOk)
      return status;
    status = out->Append(buffer_.data() + start, position_ - start);
    if (status != kTlvOk)
      return status;
  }
  return kTlvOk;
}

int TlvStream::ReadBytes(TlvBuffer* out, uint8_t tag, bool required) {
  if (!out)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  const uint8_t outer = head_.type;
  if (outer != TypeSimpleList) {
    SetError("type mismatch, tag: %d, type: %d", tag, outer);
    return kTlvDecodeError;
  }
  Head inner;
  if (PeekHead(&inner) != kTlvOk)
    return kTlvDecodeError;
  position_ += inner.size;
  if (inner.type != TypeChar) {
    SetError("type mismatch, tag: %d, type: %d, %d", tag, outer, inner.type);
    return kTlvDecodeError;
  }
  int32_t length = 0;
  const int status = ReadInt32(&length, 0, true);
  if (status != kTlvOk)
    return status;
  if (length < 0) {
    SetError("invalid size, tag: %d, type: %d, %d, size: %d", tag, outer,
             inner.type, length);
    return kTlvDecodeError;
  }
  const char* b = nullptr;
  if (TakeBytes(static_cast<uint32_t>(length), &b) != kTlvOk)
    return kTlvDecodeError;
  return out->Assign(b, static_cast<uint32_t>(length));
}

int TlvStream::ReadStruct(TlvStruct* message, uint8_t tag, bool required) {
  if (!message)
    return kTlvArgumentError;
  VINSORA_SEEK(tag, required);
  if (head_.type != TypeStructBegin) {
    SetError("read 'struct' type mismatch, tag: %d, get type: %d.", tag,
             head_.type);
    return kTlvDecodeError;
  }
  const uint32_t start = position_;
  uint32_t end = start;
  int open = 1;
  while (open > 0) {
    Head h;
    if (PeekHead(&h) != kTlvOk)
      return kTlvDecodeError;
    position_ += h.size;
    if (h.type == TypeStructBegin) {
      ++open;
    } else if (h.type == TypeStructEnd) {
      if (--open == 0)
        end = position_ - h.size;
    } else {
      const int status = SkipFieldAt(h.type, 1);
      if (status != kTlvOk)
        return status;
    }
  }
  TlvStream inner;
  const int loaded = inner.Load(buffer_.data() + start, end - start);
  if (loaded != kTlvOk)
    return loaded;
  const int status = message->Read(inner);
  if (status != kTlvOk)
    std::memcpy(last_error_, inner.last_error_, sizeof(last_error_));
  return status;
}

#undef VINSORA_SEEK

int TlvStream::AppendRaw(const void* bytes, uint32_t n) {
  return buffer_.Append(bytes, n);
}

int TlvStream::WriteHead(uint8_t type, uint8_t tag) {
  if (tag >= 15) {
    const uint8_t two[2] = {static_cast<uint8_t>(0xF0 | type), tag};
    return AppendRaw(two, 2);
  }
  const uint8_t one = static_cast<uint8_t>((tag << 4) | type);
  return AppendRaw(&one, 1);
}

int TlvStream::WriteLength(uint32_t n) {
  if (n < 256) {
    const uint8_t one = static_cast<uint8_t>(n);
    return AppendRaw(&one, 1);
  }
  const uint8_t four[4] = {
      static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return AppendRaw(four, 4);
}

int TlvStream::WriteChar(int8_t value, uint8_t tag) {
  if (value == 0)
    return WriteHead(TypeZero, tag);
  const int status = WriteHead(TypeChar, tag);
  if (status != kTlvOk)
    return status;
  return AppendRaw(&value, 1);
}

int TlvStream::WriteBool(bool value, uint8_t tag) {
  return WriteChar(value ? 1 : 0, tag);
}

int TlvStream::WriteShort(int16_t value, uint8_t tag) {
  if (value >= -128 && value <= 127)
    return WriteChar(static_cast<int8_t>(value), tag);
  const int status = WriteHead(TypeShort, tag);
  if (status != kTlvOk)
    return status;
  const auto u = static_cast<uint16_t>(value);
  const uint8_t two[2] = {static_cast<uint8_t>(u >> 8),
                          static_cast<uint8_t>(u)};
  return AppendRaw(two, 2);
}

int TlvStream::WriteInt32(int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767)
    return WriteShort(static_cast<int16_t>(value), tag);
  const int status = WriteHead(TypeInt32, tag);
  if (status != kTlvOk)
    return status;
  const auto u = static_cast<uint32_t>(value);
  const uint8_t four[4] = {
      static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
      static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return AppendRaw(four, 4);
}

int TlvStream::WriteInt64(int64_t value, uint8_t tag) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max())
    return WriteInt32(static_cast<int32_t>(value), tag);
  const int status = WriteHead(TypeInt64, tag);
  if (status != kTlvOk)
    return status;
  const auto u = static_cast<uint64_t>(value);
  uint8_t eight[8];
  for (int i = 0; i < 8; ++i)
    eight[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return AppendRaw(eight, 8);
}

int TlvStream::WriteString(const void* bytes, uint32_t n, uint8_t tag) {
  if ((!bytes && n != 0) || !FitsSigned32(n))
    return kTlvArgumentError;
  int status = WriteHead(n < 256 ? TypeString1 : TypeString4, tag);
  if (status == kTlvOk)
    status = WriteLength(n);
  if (status == kTlvOk)
    status = AppendRaw(bytes, n);
  return status;
}

int TlvStream::WriteStringMap(const TlvMap& map, uint8_t tag) {
  int status = WriteHead(TypeMap, tag);
  if (status == kTlvOk)
    status = WriteInt32(static_cast<int32_t>(map.Size()), 0);
  for (uint32_t i = 0; status == kTlvOk && i < map.Size(); ++i) {
    status = WriteString(map.KeyAt(i), 0);
    if (status == kTlvOk)
      status = WriteString(map.ValueAt(i), 1);
  }
  return status;
}

int TlvStream::WriteList(const TlvArray& array, uint8_t tag) {
  int status = WriteHead(TypeList, tag);
  if (status == kTlvOk)
    status = WriteInt32(static_cast<int32_t>(array.count()), 0);
  for (uint32_t i = 0; status == kTlvOk && i < array.count(); ++i) {
    const std::string_view element = array.At(i);
    status = AppendRaw(element.data(), static_cast<uint32_t>(element.size()));
  }
  return status;
}

int TlvStream::WriteBytes(const void* bytes, uint32_t n, uint8_t tag) {
  if ((!bytes && n != 0) || !FitsSigned32(n))
    return kTlvArgumentError;
  int status = WriteHead(TypeSimpleList, tag);
  if (status == kTlvOk)
    status = WriteHead(TypeChar, 0);
  if (status == kTlvOk)
    status = WriteInt32(static_cast<int32_t>(n), 0);
  if (status == kTlvOk)
    status = AppendRaw(bytes, n);
  return status;
}

int TlvStream::WriteStruct(const TlvStruct& message, uint8_t tag) {
  TlvStream fresh;
  int status = message.Write(fresh);
  if (status != kTlvOk)
    return status;
  status = WriteHead(TypeStructBegin, tag);
  if (status == kTlvOk)
    status = AppendRaw(fresh.buffer_.data(), fresh.buffer_.length());
  if (status == kTlvOk)
    status = WriteHead(TypeStructEnd, 0);
  return status;
}

}  // namespace vinsora
