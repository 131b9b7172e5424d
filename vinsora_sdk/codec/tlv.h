// The tag-length-value encoding that the analytics client speaks with its
// collection server: a message is a run of fields, each a head (tag and type)
// followed by a value in the type's form. Writers emit fields in ascending
// tag order and always narrow integers; readers seek a field by its tag,
// skip what they do not ask for and leave the destination alone when an
// optional field is absent.
//
// Every operation answers a status and nothing throws: the bytes read here
// come from the network, and a bad answer must only ever be a failed read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vinsora {

// Statuses of every codec operation.
inline constexpr int kTlvOk = 0;
inline constexpr int kTlvNotFound = -1;       // TlvMap::Find only
inline constexpr int kTlvDecodeError = -3;    // malformed or missing input
inline constexpr int kTlvArgumentError = -5;  // missing argument, memory
inline constexpr int kTlvAbsent = -6;         // inside the stream only

enum TlvType : uint8_t {
  TypeChar = 0,
  TypeShort = 1,
  TypeInt32 = 2,
  TypeInt64 = 3,
  TypeFixed4 = 4,
  TypeFixed8 = 5,
  TypeString1 = 6,
  TypeString4 = 7,
  TypeMap = 8,
  TypeList = 9,
  TypeStructBegin = 10,
  TypeStructEnd = 11,
  TypeZero = 12,
  TypeSimpleList = 13,
};

// The longest long-form string a reader accepts (100 MiB).
inline constexpr uint32_t kTlvMaxStringSize = 0x6400000;

// Growable bytes, always followed by one NUL so that a text field can be
// handed on as a zero-terminated text.
class TlvBuffer {
 public:
  TlvBuffer();

  int Reserve(uint32_t n);
  int Append(const void* bytes, uint32_t n);
  int Assign(const void* bytes, uint32_t n);
  void Clear();

  const char* data() const { return data_.data(); }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return static_cast<uint32_t>(data_.size()); }
  std::string_view view() const { return {data_.data(), length_}; }

 private:
  std::vector<char> data_;  // size() is the capacity, NUL included
  uint32_t length_ = 0;
};

// Byte strings back to back in one data area, with an offset table.
class TlvArray {
 public:
  explicit TlvArray(std::string_view element_type);

  int Append(const void* bytes, uint32_t n);
  // Element `i`, or an empty view outside 0 to count - 1.
  std::string_view At(uint32_t i) const;
  uint32_t count() const { return count_; }
  void Clear();
  const std::string& element_type() const { return element_type_; }

 private:
  std::string element_type_;
  uint32_t count_ = 0;
  std::vector<int32_t> offsets_;
  std::string data_;
};

// Entries as two parallel arrays, in insertion order; duplicates are kept.
class TlvMap {
 public:
  TlvMap(std::string_view key_type, std::string_view value_type);

  int Add(const void* key,
          uint32_t key_length,
          const void* value,
          uint32_t value_length);
  int Add(std::string_view key, std::string_view value) {
    return Add(key.data(), static_cast<uint32_t>(key.size()), value.data(),
               static_cast<uint32_t>(value.size()));
  }
  uint32_t Size() const { return keys_.count(); }
  void Clear();
  // kTlvOk with the first entry's value for `key`, else kTlvNotFound.
  int Find(std::string_view key, std::string_view* value) const;
  std::string_view KeyAt(uint32_t i) const { return keys_.At(i); }
  std::string_view ValueAt(uint32_t i) const { return values_.At(i); }

 private:
  TlvArray keys_;
  TlvArray values_;
};

class TlvStream;

// The common shape of every message: its class name, a writer that appends
// its fields in ascending tag order, and a reader.
class TlvStruct {
 public:
  explicit TlvStruct(const char* class_name) : class_name_(class_name) {}
  virtual ~TlvStruct() = default;
  virtual int Write(TlvStream& stream) const = 0;
  virtual int Read(TlvStream& stream) = 0;
  const char* class_name() const { return class_name_; }

 private:
  const char* class_name_;
};

// One stream for writing (appending to its buffer) and reading (consuming
// from its position).
class TlvStream {
 public:
  struct Head {
    uint8_t type = 0;
    uint8_t tag = 0;
    uint8_t size = 0;
  };

  TlvStream() = default;

  int Load(const void* bytes, uint32_t n);
  int Load(std::string_view bytes) {
    return Load(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  void Rewind() { position_ = 0; }

  const TlvBuffer& buffer() const { return buffer_; }
  std::string_view bytes() const { return buffer_.view(); }
  uint32_t position() const { return position_; }
  const char* last_error() const { return last_error_; }
  Head head() const { return head_; }

  // Readers: seek `tag`; an absent optional field gives kTlvOk and leaves
  // the destination untouched.
  int ReadChar(int8_t* out, uint8_t tag, bool required);
  int ReadBool(int32_t* out, uint8_t tag, bool required);
  int ReadShort(int16_t* out, uint8_t tag, bool required);
  int ReadInt32(int32_t* out, uint8_t tag, bool required);
  int ReadInt64(int64_t* out, uint8_t tag, bool required);
  int ReadString(TlvBuffer* out, uint8_t tag, bool required);
  int ReadStringMap(TlvMap* out, uint8_t tag, bool required);
  int ReadBytesMap(TlvMap* out, uint8_t tag, bool required);
  int ReadList(TlvArray* out, uint8_t tag, bool required);
  int ReadBytes(TlvBuffer* out, uint8_t tag, bool required);
  int ReadStruct(TlvStruct* message, uint8_t tag, bool required);

  // Writers, each narrowing integers to the smallest form that holds them.
  int WriteChar(int8_t value, uint8_t tag);
  int WriteBool(bool value, uint8_t tag);
  int WriteShort(int16_t value, uint8_t tag);
  int WriteInt32(int32_t value, uint8_t tag);
  int WriteInt64(int64_t value, uint8_t tag);
  int WriteString(const void* bytes, uint32_t n, uint8_t tag);
  int WriteString(std::string_view text, uint8_t tag) {
    return WriteString(text.data(), static_cast<uint32_t>(text.size()), tag);
  }
  int WriteString(const TlvBuffer& text, uint8_t tag) {
    return WriteString(text.data(), text.length(), tag);
  }
  int WriteStringMap(const TlvMap& map, uint8_t tag);
  int WriteList(const TlvArray& array, uint8_t tag);
  int WriteBytes(const void* bytes, uint32_t n, uint8_t tag);
  int WriteBytes(const TlvBuffer& bytes, uint8_t tag) {
    return WriteBytes(bytes.data(), bytes.length(), tag);
  }
  int WriteStruct(const TlvStruct& message, uint8_t tag);

  // Lower level.
  int WriteHead(uint8_t type, uint8_t tag);
  int AppendRaw(const void* bytes, uint32_t n);
  int WriteLength(uint32_t n);
  int PeekHead(Head* head);
  int SkipToTag(uint8_t tag, bool required);
  int SkipField(uint8_t type);
  int SkipStruct();

 private:
  int SkipFieldAt(uint8_t type, int depth);
  int SkipStructAt(int depth);
  int SkipHeadAndValue(int depth);
  int TakeBytes(uint32_t n, const char** bytes);
  int ReadIntegerValue(int64_t* value,
                       uint8_t tag,
                       int widest,
                       const char* name);
  int ReadMapEntries(TlvMap* out, uint8_t tag, bool bytes_values);
  uint64_t Remaining() const {
    return static_cast<uint64_t>(buffer_.length()) - position_;
  }
  void Overflow();
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  TlvBuffer buffer_;
  uint32_t position_ = 0;
  char last_error_[32] = {};
  Head head_;
};

}  // namespace vinsora
